// Forward pass of a convolution-heavy 416x416 network (bench/conv416.cfg, batch normalization folded), in
// milliseconds per image, on one thread and on every core.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <random>
#include <vector>

#include "layers/convolutional/convolutional_layer.h"
#include "network/network.h"
#include "network/parser.h"
#include "bench_machine.h"
#include "bench_quiet.h"

namespace {

network &bench_network() {
    // Built on the first call and kept for the rest of the process, so the 1-thread and every-core
    // runs time the same network and parsing stays out of the timed loop. Callers get a reference
    // to this shared object, so a change one of them makes to it is seen by the next.
    static network net = [] {
        QuietBuild quiet;
        network n = parse_network_cfg_custom(QX_BENCH_DATA_DIR "/conv416.cfg", 1, 0);
        fuse_conv_batchnorm(n);
        return n;
    }();
    return net;
}

void BM_NetworkForward416(benchmark::State &state) {
    const int threads = qx_bench::thread_count(state);
    omp_set_num_threads(threads);
    network &net = bench_network();
    std::vector<float> input(static_cast<size_t>(net.inputs));
    // The fixed seed gives both thread counts the same input.
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    for (float &v : input) v = dist(gen);
    double total_ms = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(network_predict(net, input.data()));
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    // Mean over the iterations from the loop's own clock, so a single slow pass raises it.
    state.counters["ms_per_image"] = total_ms / static_cast<double>(state.iterations());
    state.counters["threads"] = threads;
    qx_bench::label_with_load(state, true);
}

// One 3x3 stride-1 layer of the detectors (filters, channels, size) through the layer's forward (Winograd's
// transforms where they pay) and through the reference (exported multiply, separate passes); milliseconds each.
void BM_Conv3x3(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0)), c = static_cast<int>(state.range(1));
    const int hw = static_cast<int>(state.range(2));
    omp_set_num_threads(qx_bench::thread_count(state, 3));
    layer l = [&] {
        QuietStderr quiet;
        return make_convolutional_layer(1, 1, hw, hw, c, n, 1, 3, 1, 1, 1, 1, LEAKY, 0, 0, 0, 0, 0, 0, 0, nullptr, 0,
                                        0, 0);
    }();
    // The workspace size is divided down to whole floats, and the extra one covers a remainder: 10
    // bytes give 2 + 1 = 3 floats. It also keeps the buffer from being empty when the size is 0.
    std::vector<float> input(static_cast<size_t>(l.inputs)), workspace(l.workspace_size / sizeof(float) + 1);
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float &v : input) v = dist(gen);
    network_state st{};
    st.input = input.data();
    st.workspace = workspace.data();
    // Mean milliseconds of five calls, after one untimed call that takes the first-use costs such
    // as page faults and cold caches.
    auto time_ms = [&](auto &&run) {
        run();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 5; ++i) run();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / 5;
    };
    double forward = 0, reference = 0;
    for (auto _ : state) {
        forward += time_ms([&] { forward_convolutional_layer(l, st); });
        reference += time_ms([&] { forward_convolutional_layer_reference(l, st); });
    }
    const double iters = static_cast<double>(state.iterations());
    state.counters["forward_ms"] = forward / iters;
    state.counters["reference_ms"] = reference / iters;
    // Milliseconds become seconds through the 1e3: a bflops of 0.5 at 10 ms gives 0.5 / 0.01 = 50.
    // Only the forward's time enters, not the reference's.
    state.counters["direct_GFLOPs"] = l.bflops / (forward / iters / 1e3);
    free_layer(l);
}

// Arguments are filters, channels, size and threads; the last row repeats the 256-filter layer on
// every core. Two iterations make 2 * (1 + 5) = 12 calls of each path, ten of them timed.
BENCHMARK(BM_Conv3x3)
    ->Args({32, 32, 104, 1})
    ->Args({128, 64, 52, 1})
    ->Args({256, 128, 26, 1})
    ->Args({512, 256, 13, 1})
    ->Args({256, 128, 26, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// 1 thread, then 0 = every core.
BENCHMARK(BM_NetworkForward416)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
