// The worker pool's own cost: what one loop handed to the workers costs when it has no work, and how many such
// loops a forward pass of the benchmark detectors starts (layer by layer).
//
// BM_ParallelRound/<threads>/<gap_us>/<items>/<new>/<item_ns>: back-to-back loops of `items` items that each
// keep their thread busy for item_ns nanoseconds (0: empty), the caller busy for gap_us microseconds before each
// loop (0: none), the pool's new way (1) or old way (0); counter ns_per_round (the loop alone, the gap not counted).
// An empty loop measures only the caller's side: it runs every item itself when the workers are slow to come.
// BM_ParallelRoundsPerForward/<threads>/<net>: 0 small, 1 large detector; counters rounds and sleeps (workers
// that stopped polling) per forward pass and, with a label, both of each layer.
// BM_ForwardPoolBeforeAfter/<threads>/<net>/<passes>: forward passes with the pool's old and new way in turn.
// BM_ForwardRoundTrace/<threads>/<net>/<passes>/<idle threads yielding 1|0>: where a forward pass's time goes
// between and around its loops (printed: the gaps between loops, the wake-ups, the idle tails, and the layers
// with the most time outside loops).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/parallel.h"
#include "network/network.h"
#include "network/parser.h"
#include "quillax/network.h"
#include "bench_interleaved.h"
#include "bench_quiet.h"

namespace {

using clock_type = std::chrono::steady_clock;

int threads_arg(const benchmark::State &state) {
    const int t = static_cast<int>(state.range(0));
    return t > 0 ? t : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void busy_for(double us) {
    const auto until = clock_type::now() + std::chrono::duration<double, std::micro>(us);
    while (clock_type::now() < until) {
    }
}

// The pool's new way (fourth argument 1) or old way (0: set_parallel_lean_rounds off). Not interleaved round by
// round: a worker keeps the way it started waiting in, so alternate whole runs instead.
void BM_ParallelRound(benchmark::State &state) {
    omp_set_num_threads(threads_arg(state));
    set_parallel_lean_rounds(state.range(3) == 1);
    const double gap = static_cast<double>(state.range(1));
    const long items = state.range(2);
    const double item_us = static_cast<double>(state.range(4)) / 1000;
    double in_loops = 0;
    long rounds = 0;
    for (auto _ : state) {
        busy_for(gap);
        const auto t = clock_type::now();
        parallel_for(items, [&](long) { busy_for(item_us); });
        in_loops += std::chrono::duration<double, std::nano>(clock_type::now() - t).count();
        ++rounds;
    }
    set_parallel_lean_rounds(true);
    state.counters["ns_per_round"] = in_loops / static_cast<double>(std::max(1L, rounds));
}
BENCHMARK(BM_ParallelRound)
    ->ArgsProduct({{8}, {0, 10, 20, 50, 90, 200}, {8, 64, 256}, {0, 1}, {0, 500, 2000}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);


network &net_arg(const benchmark::State &state) {
    static network nets[2];
    static bool built[2] = {};
    const int which = state.range(1) == 1 ? 1 : 0;
    if (!built[which]) {
        QuietStderr quiet;
        nets[which] = parse_network_cfg_custom(which ? QX_BENCH_DATA_DIR "/side_by_side/detect512_mish_spp.cfg"
                                                     : QX_BENCH_DATA_DIR "/side_by_side/detect416_groups.cfg",
                                               1, 0);
        built[which] = true;
    }
    return nets[which];
}

void BM_ParallelRoundsPerForward(benchmark::State &state) {
    omp_set_num_threads(threads_arg(state));
    network &net = net_arg(state);
    std::vector<float> input(static_cast<size_t>(net.w) * net.h * net.c, 0.5f);
    std::vector<long> per_layer(static_cast<size_t>(net.n)), slept(static_cast<size_t>(net.n));
    long total = 0, sleeps = 0, passes = 0;
    for (auto _ : state) {
        network_state st{};
        st.net = net;
        st.input = input.data();
        st.workspace = net.workspace;
        const long start = parallel_rounds(), start_sleeps = parallel_worker_sleeps();
        for (int i = 0; i < net.n; ++i) {
            st.index = i;
            layer l = net.layers[i];
            const long before = parallel_rounds(), before_sleeps = parallel_worker_sleeps();
            l.forward(l, st);
            per_layer[static_cast<size_t>(i)] = parallel_rounds() - before;
            slept[static_cast<size_t>(i)] += parallel_worker_sleeps() - before_sleeps;
            st.input = l.output;
        }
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

// Whole forward passes with the pool's old and new way in turn (set_parallel_lean_rounds), `passes` of each:
// counters before_min_ms / after_min_ms and before_median_ms / after_median_ms. On a machine shared with other
// work the medians say how each way copes with it, the minima what it costs when it gets the cores.
void BM_ForwardPoolBeforeAfter(benchmark::State &state) {
    omp_set_num_threads(threads_arg(state));
    network &net = net_arg(state);
    const int passes = static_cast<int>(state.range(2));
    std::vector<float> input(static_cast<size_t>(net.w) * net.h * net.c, 0.5f);
    std::vector<double> ms[2];
    auto forward = [&] {
        network_state st{};
        st.net = net;
        st.input = input.data();
        st.workspace = net.workspace;
        for (int i = 0; i < net.n; ++i) {
            st.index = i;
            layer l = net.layers[i];
            l.forward(l, st);
            st.input = l.output;
        }
    };
    for (auto _ : state) {
        for (int p = 0; p < passes; ++p)
            for (int lean = 0; lean < 2; ++lean) {
                set_parallel_lean_rounds(lean == 1);
                const auto t = clock_type::now();
                forward();
                ms[lean].push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t).count());
            }
    }
    set_parallel_lean_rounds(true);
    const char *names[2] = {"before", "after"};
    for (int lean = 0; lean < 2; ++lean) {
        std::vector<double> &v = ms[lean];
        std::sort(v.begin(), v.end());
        state.counters[std::string(names[lean]) + "_min_ms"] = v.front();
        state.counters[std::string(names[lean]) + "_median_ms"] = v[v.size() / 2];
    }
}
BENCHMARK(BM_ForwardPoolBeforeAfter)
    ->ArgsProduct({{1, 8}, {0, 1}, {40}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

struct LayerTimes {
    long long begin_ns = 0, end_ns = 0;
    long first_round = 0, rounds = 0;
};

double quantile_of(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

long long steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

// Every loop of `passes` forward passes recorded (parallel_trace_start) and summed up per pass: the time inside
// loops and outside them (serial work between), the gaps between one loop's return and the next call, the loops
// that found workers asleep and how long after the call the last worker started in those and in the others, and
// the idle tails (first thread out of items to the last). Counters per pass in microseconds; the layers with the
// most time outside loops are printed.
void BM_ForwardRoundTrace(benchmark::State &state) {
    omp_set_num_threads(threads_arg(state));
    network &net = net_arg(state);
    const int passes = static_cast<int>(state.range(2));
    std::vector<float> input(static_cast<size_t>(net.w) * net.h * net.c, 0.5f);
    set_parallel_yield_polling(state.range(3) != 0);
    std::vector<ParallelRoundTrace> trace(static_cast<size_t>(passes) * 4096);
    std::vector<std::vector<LayerTimes>> layers(static_cast<size_t>(passes),
                                                std::vector<LayerTimes>(static_cast<size_t>(net.n)));
    std::vector<long long> pass_begin(static_cast<size_t>(passes)), pass_end(static_cast<size_t>(passes));
    long recorded = 0;
    for (auto _ : state) {
        parallel_trace_start(trace.data(), static_cast<long>(trace.size()));
        for (int p = 0; p < passes; ++p) {
            network_state st{};
            st.net = net;
            st.input = input.data();
            st.workspace = net.workspace;
            pass_begin[static_cast<size_t>(p)] = steady_ns();
            for (int i = 0; i < net.n; ++i) {
                LayerTimes &lt = layers[static_cast<size_t>(p)][static_cast<size_t>(i)];
                st.index = i;
                layer l = net.layers[i];
                lt.first_round = parallel_rounds();
                lt.begin_ns = steady_ns();
                l.forward(l, st);
                lt.end_ns = steady_ns();
                lt.rounds = parallel_rounds() - lt.first_round;
                st.input = l.output;
            }
            pass_end[static_cast<size_t>(p)] = steady_ns();
        }
        recorded = parallel_trace_stop();
    }
    set_parallel_yield_polling(true);
    // Rounds are numbered from the first of the first pass.
    const long base = layers[0][0].first_round;
    std::vector<double> pass_us, in_rounds_us, gaps_us, wake_asleep_us, wake_awake_us, tails_us, caller_wait_us;
    std::vector<std::vector<double>> outside(static_cast<size_t>(net.n)), tails(static_cast<size_t>(net.n)),
        inside_of(static_cast<size_t>(net.n));
    long asleep_rounds = 0, rounds = 0, long_gaps = 0, asleep_workers = 0, joined = 0;
    double wake_sum = 0, caller_late_sum = 0;
    long caller_late = 0;
    for (int p = 0; p < passes; ++p) {
        double inside = 0;
        const ParallelRoundTrace *previous = nullptr;
        for (int i = 0; i < net.n; ++i) {
            const LayerTimes &lt = layers[static_cast<size_t>(p)][static_cast<size_t>(i)];
            double layer_inside = 0, layer_tail = 0;
            for (long r = lt.first_round - base; r < lt.first_round - base + lt.rounds && r < recorded; ++r) {
                const ParallelRoundTrace &t = trace[static_cast<size_t>(r)];
                layer_inside += static_cast<double>(t.end_ns - t.call_ns) / 1e3;
                if (previous) {
                    const double gap = static_cast<double>(t.call_ns - previous->end_ns) / 1e3;
                    gaps_us.push_back(gap);
                    long_gaps += gap > 30;
                }
                previous = &t;
                ++rounds;
                if (t.joined > 0) {
                    const double wake = static_cast<double>(t.last_start_ns - t.call_ns) / 1e3;
                    (t.asleep > 0 ? wake_asleep_us : wake_awake_us).push_back(wake);
                    if (t.asleep > 0) wake_sum += wake;
                    // From the last worker's finish to the caller's return: a caller that slept waiting for it
                    // pays a wake-up here.
                    const long long finished = std::max(t.last_done_ns, t.caller_done_ns);
                    const double late = static_cast<double>(t.end_ns - finished) / 1e3;
                    caller_late_sum += late;
                    caller_late += late > 20;
                    const long long first_out = std::min(t.caller_done_ns, t.first_done_ns);
                    const long long last_out = std::max(t.caller_done_ns, t.last_done_ns);
                    tails_us.push_back(static_cast<double>(last_out - first_out) / 1e3);
                    layer_tail += tails_us.back();
                }
                caller_wait_us.push_back(static_cast<double>(t.end_ns - t.caller_done_ns) / 1e3);
                asleep_rounds += t.asleep > 0;
                asleep_workers += t.asleep;
                joined += t.joined;
            }
            inside += layer_inside;
            tails[static_cast<size_t>(i)].push_back(layer_tail);
            inside_of[static_cast<size_t>(i)].push_back(layer_inside);
            outside[static_cast<size_t>(i)].push_back(static_cast<double>(lt.end_ns - lt.begin_ns) / 1e3 -
                                                      layer_inside);
        }
        pass_us.push_back(static_cast<double>(pass_end[static_cast<size_t>(p)] - pass_begin[static_cast<size_t>(p)]) /
                          1e3);
        in_rounds_us.push_back(inside);
    }
    const double np = passes;
    double gap_sum = 0;
    for (double g : gaps_us) gap_sum += g;
    state.counters["pass_us_median"] = qx_bench::median(pass_us);
    state.counters["in_rounds_us_median"] = qx_bench::median(in_rounds_us);
    state.counters["rounds_per_pass"] = static_cast<double>(rounds) / np;
    state.counters["asleep_rounds_per_pass"] = static_cast<double>(asleep_rounds) / np;
    state.counters["asleep_workers_per_round"] = static_cast<double>(asleep_workers) / static_cast<double>(rounds);
    state.counters["joined_per_round"] = static_cast<double>(joined) / static_cast<double>(rounds);
    state.counters["wake_us_per_pass_asleep"] = wake_sum / np;
    state.counters["caller_late_us_per_pass"] = caller_late_sum / np;
    state.counters["caller_late_over_20us_per_pass"] = static_cast<double>(caller_late) / np;
    state.counters["gap_us_median"] = qx_bench::median(gaps_us);
    state.counters["gap_us_p90"] = quantile_of(gaps_us, 0.9);
    state.counters["gaps_over_30us_per_pass"] = static_cast<double>(long_gaps) / np;
    state.counters["gap_us_per_pass"] = gap_sum / np;
    state.counters["wake_us_median_asleep"] = qx_bench::median(wake_asleep_us);
    state.counters["wake_us_median_awake"] = qx_bench::median(wake_awake_us);
    state.counters["tail_us_median"] = qx_bench::median(tails_us);
    state.counters["caller_wait_us_median"] = qx_bench::median(caller_wait_us);
    double tail_sum = 0, wait_sum = 0;
    for (double t : tails_us) tail_sum += t;
    for (double t : caller_wait_us) wait_sum += t;
    state.counters["tail_us_per_pass"] = tail_sum / np;
    state.counters["caller_wait_us_per_pass"] = wait_sum / np;
    // The layers with the most serial time (outside their loops), median per pass, and their loops per pass.
    std::vector<double> outside_per_layer(static_cast<size_t>(net.n));
    for (size_t i = 0; i < outside.size(); ++i) outside_per_layer[i] = qx_bench::median(outside[i]);
    std::vector<int> order(static_cast<size_t>(net.n));
    for (int i = 0; i < net.n; ++i) order[static_cast<size_t>(i)] = i;
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return outside_per_layer[static_cast<size_t>(a)] > outside_per_layer[static_cast<size_t>(b)];
    });
    double outside_sum = 0;
    for (double o : outside_per_layer) outside_sum += o;
    state.counters["outside_us_sum_of_layer_medians"] = outside_sum;
    std::string label = "outside loops (us, median; layer(type,loops)):";
    for (int k = 0; k < std::min(net.n, 12); ++k) {
        char one[48];
        const int i = order[static_cast<size_t>(k)];
        std::snprintf(one, sizeof one, " L%d(t%d,%ld):%.1f", i, static_cast<int>(net.layers[i].type),
                      layers[0][static_cast<size_t>(i)].rounds, outside_per_layer[static_cast<size_t>(i)]);
        label += one;
    }
    // And the layers whose loops leave threads idle the longest (first thread out of items to the last).
    std::vector<double> tail_per_layer(static_cast<size_t>(net.n));
    for (size_t i = 0; i < tails.size(); ++i) tail_per_layer[i] = qx_bench::median(tails[i]);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return tail_per_layer[static_cast<size_t>(a)] > tail_per_layer[static_cast<size_t>(b)];
    });
    // Each with the layer's time in its loops and the items of its loops (first pass).
    label += "; idle tails (us, median; of the layer's us in loops; items:tail/time/joined per loop of the last pass):";
    for (int k = 0; k < std::min(net.n, 12); ++k) {
        char one[96];
        const int i = order[static_cast<size_t>(k)];
        const LayerTimes &lt = layers[static_cast<size_t>(passes - 1)][static_cast<size_t>(i)];
        std::snprintf(one, sizeof one, " L%d(t%d,%ld):%.1f/%.1f[", i, static_cast<int>(net.layers[i].type), lt.rounds,
                      tail_per_layer[static_cast<size_t>(i)], qx_bench::median(inside_of[static_cast<size_t>(i)]));
        label += one;
        for (long r = lt.first_round - base; r < lt.first_round - base + lt.rounds && r < recorded; ++r) {
            const ParallelRoundTrace &t = trace[static_cast<size_t>(r)];
            std::snprintf(one, sizeof one, "%s%ld:%.0f/%.0f/j%d", r > lt.first_round - base ? "," : "", t.items,
                          static_cast<double>(std::max(t.caller_done_ns, t.last_done_ns) -
                                              std::min(t.caller_done_ns, t.first_done_ns)) / 1e3,
                          static_cast<double>(t.end_ns - t.call_ns) / 1e3, t.joined);
            label += one;
        }
        label += "]";
    }
    state.SetLabel(label);
}
BENCHMARK(BM_ForwardRoundTrace)
    ->ArgsProduct({{8}, {0, 1}, {40}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
