// The worker pool's own cost: what one loop handed to the workers costs when it has no work, and how many such
// loops a forward pass of the benchmark detectors starts (layer by layer).
//
// BM_ParallelRound/<threads>/<gap_us>/<items>/<item_ns>: back-to-back loops of `items` items that each keep their
// thread busy for item_ns nanoseconds (0: empty), the caller busy for gap_us microseconds before each loop (0:
// none); counter ns_per_round (the loop alone, the gap not counted).
// An empty loop measures only the caller's side: it runs every item itself when the workers are slow to come.
// BM_ParallelRoundsPerForward/<threads>/<net>: 0 small, 1 large detector; counters rounds and sleeps (workers
// that stopped polling) per forward pass and, with a label, both of each layer.
// BM_ForwardPool/<threads>/<net>/<passes>: forward passes, their fastest and median.
// BM_ForwardRoundTrace/<threads>/<net>/<passes>: where a forward pass's time goes
// between and around its loops (printed: the gaps between loops, the wake-ups, the idle tails, and the layers
// with the most time outside loops).
// BM_TrainStepTrace/<threads>/<steps>: the same for training steps of the small detector.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "network/network.h"
#include "network/parser.h"
#include "quillax/network.h"
#include "bench_interleaved.h"
#include "bench_machine.h"
#include "forward_by_layers.h"
#include "bench_quiet.h"
#include "bench_round_trace.h"
#include "training_step_timing.h"

namespace {

using clock_type = std::chrono::steady_clock;


void busy_for(double us) {
    const auto until = clock_type::now() + std::chrono::duration<double, std::micro>(us);
    while (clock_type::now() < until) {
    }
}

void BM_ParallelRound(benchmark::State &state) {
    omp_set_num_threads(qx_bench::thread_count(state));
    const double gap = static_cast<double>(state.range(1));
    const long items = state.range(2);
    const double item_us = static_cast<double>(state.range(3)) / 1000;
    double in_loops = 0;
    long rounds = 0;
    for (auto _ : state) {
        busy_for(gap);
        const auto t = clock_type::now();
        parallel_for(items, [&](long) { busy_for(item_us); });
        in_loops += std::chrono::duration<double, std::nano>(clock_type::now() - t).count();
        ++rounds;
    }
    state.counters["ns_per_round"] = in_loops / static_cast<double>(std::max(1L, rounds));
}
BENCHMARK(BM_ParallelRound)
    ->ArgsProduct({{8}, {0, 10, 20, 50, 90, 200}, {8, 64, 256}, {0, 500, 2000}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);


network &net_arg(const benchmark::State &state) {
    static network nets[2];
    static bool built[2] = {};
    const int which = state.range(1) == 1 ? 1 : 0;
    if (!built[which]) {
        QuietBuild quiet;
        nets[which] = parse_network_cfg_custom(which ? QX_BENCH_DATA_DIR "/side_by_side/detect512_mish_spp.cfg"
                                                     : QX_BENCH_DATA_DIR "/side_by_side/detect416_groups.cfg",
                                               1, 0);
        built[which] = true;
    }
    return nets[which];
}

void BM_ParallelRoundsPerForward(benchmark::State &state) {
    omp_set_num_threads(qx_bench::thread_count(state));
    network &net = net_arg(state);
    std::vector<float> input(static_cast<size_t>(net.w) * net.h * net.c, 0.5f);
    std::vector<long> per_layer(static_cast<size_t>(net.n)), slept(static_cast<size_t>(net.n));
    long total = 0, sleeps = 0, passes = 0;
    for (auto _ : state) {
        const long start = parallel_rounds(), start_sleeps = parallel_worker_sleeps();
        qx_bench::forward_by_layers(net, input.data(), [&](int i, auto &&work) {
            const long before = parallel_rounds(), before_sleeps = parallel_worker_sleeps();
            work();
            per_layer[static_cast<size_t>(i)] = parallel_rounds() - before;
            slept[static_cast<size_t>(i)] += parallel_worker_sleeps() - before_sleeps;
        });
        total = parallel_rounds() - start;
        sleeps += parallel_worker_sleeps() - start_sleeps;
        ++passes;
    }
    // Per layer: its loops per pass, and (after a slash) how often a worker fell asleep during it, per pass.
    std::string label;
    for (int i = 0; i < net.n; ++i) {
        char one[48];
        std::snprintf(one, sizeof one, "L%d:%ld/%.1f ", i, per_layer[static_cast<size_t>(i)],
                      static_cast<double>(slept[static_cast<size_t>(i)]) / static_cast<double>(passes));
        label += one;
    }
    state.SetLabel(label);
    state.counters["rounds"] = static_cast<double>(total);
    state.counters["sleeps"] = static_cast<double>(sleeps) / static_cast<double>(passes);
}
BENCHMARK(BM_ParallelRoundsPerForward)->ArgsProduct({{8}, {0, 1}})->Iterations(30)->Unit(benchmark::kMillisecond);

// `passes` whole forward passes: counters min_ms and median_ms. On a machine shared with other work the median says
// how the pool copes with it, the minimum what a pass costs when it gets the cores.
void BM_ForwardPool(benchmark::State &state) {
    omp_set_num_threads(qx_bench::thread_count(state));
    network &net = net_arg(state);
    const int passes = static_cast<int>(state.range(2));
    std::vector<float> input(static_cast<size_t>(net.w) * net.h * net.c, 0.5f);
    std::vector<double> ms;
    auto forward = [&] { qx_bench::forward_by_layers(net, input.data(), [](int, auto &&work) { work(); }); };
    for (auto _ : state)
        for (int p = 0; p < passes; ++p) {
            const auto t = clock_type::now();
            forward();
            ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t).count());
        }
    std::sort(ms.begin(), ms.end());
    state.counters["min_ms"] = ms.front();
    state.counters["median_ms"] = ms[ms.size() / 2];
}
BENCHMARK(BM_ForwardPool)
    ->ArgsProduct({{1, 8}, {0, 1}, {40}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Every loop of `passes` forward passes recorded (parallel_trace_start) and summed up per pass (report_round_trace):
// the time inside loops and outside them (serial work between), the gaps between one loop's return and the next
// call, the loops that found workers asleep and how long after the call the last worker started in those and in
// the others, and the idle tails (first thread out of items to the last). Counters per pass in microseconds; the
// layers with the most time outside loops and with the longest tails are printed.
void BM_ForwardRoundTrace(benchmark::State &state) {
    omp_set_num_threads(qx_bench::thread_count(state));
    network &net = net_arg(state);
    const int passes = static_cast<int>(state.range(2));
    std::vector<float> input(static_cast<size_t>(net.w) * net.h * net.c, 0.5f);
    qx_bench::trace_passes(state, passes, 4096, [&](qx_bench::TracedPass &pass) {
        qx_bench::forward_by_layers(net, input.data(), [&](int i, auto &&work) {
            qx_bench::traced_span(pass, 'L', i, static_cast<int>(net.layers[i].type), work);
        });
    });
}
BENCHMARK(BM_ForwardRoundTrace)
    ->ArgsProduct({{8}, {0, 1}, {40}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// BM_TrainStepTrace/<threads>/<steps>: the same for training steps of the small detector at its [net] batch (the
// heads an L2 loss on their inputs, as bench/train_step_time.cpp times them), after three untraced steps (the
// first steps pay page faults): each layer's forward (L), backward (B) and the update (U) are listed apart.
void BM_TrainStepTrace(benchmark::State &state) {
    omp_set_num_threads(qx_bench::thread_count(state));
    static network net = [] {
        QuietBuild quiet;
        network n = parse_network_cfg_custom(QX_BENCH_DATA_DIR "/side_by_side/detect416_groups.cfg", 0, 0);
        for (int i = 0; i < n.n; ++i)
            if (n.layers[i].type == LAYER_VORN) n.layers[i].forward = bench_step::l2_head_forward;
        return n;
    }();
    const int steps = static_cast<int>(state.range(1));
    std::vector<float> input(static_cast<size_t>(net.inputs) * net.batch);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;
    auto untimed = [](char, int, auto &&work) { work(); };
    for (int s = 0; s < 3; ++s) bench_step::step_by_layers(net, input.data(), untimed);
    qx_bench::trace_passes(state, steps, 16384, [&](qx_bench::TracedPass &pass) {
        bench_step::step_by_layers(net, input.data(), [&](char kind, int i, auto &&work) {
            qx_bench::traced_span(pass, kind, i, i < 0 ? -1 : static_cast<int>(net.layers[i].type), work);
        });
    });
}
BENCHMARK(BM_TrainStepTrace)->ArgsProduct({{8, 1}, {20}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
