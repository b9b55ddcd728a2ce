// Winograd F(4x4, 3x3) against the convolution's fused-multiply forward, side by side in one run, on the 3x3
// stride-1 layer shapes of the side-by-side detectors (bench/side_by_side/detect416_groups.cfg and
// detect512_mish_spp.cfg), on one thread and on every core. Repetitions of the paths (direct; Winograd with
// filters transformed on the call or prepared) are interleaved and the fastest of each is reported, so that the
// machine's other work weighs on all of them alike. GFLOP/s are counted as the direct convolution's
// 2 * M * C * 9 * H * W.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <random>
#include <vector>

#include "layers/convolutional/convolutional_layer.h"
#include "math/conv/winograd.h"
#include "network/network.h"
#include "bench_machine.h"
#include "bench_quiet.h"

namespace {

// Filters, channels, height = width; the layers' own order, duplicates left out.
const int kShapes[][3] = {
    // detect416_groups
    {32, 32, 104}, {16, 16, 104}, {64, 64, 52}, {32, 32, 52}, {128, 128, 26}, {64, 64, 26}, {128, 192, 26},
    {256, 256, 13}, {256, 128, 13},
    // detect512_mish_spp
    {32, 3, 512}, {64, 32, 256}, {128, 64, 128}, {256, 128, 64}, {512, 256, 32}, {1024, 512, 16},
};

layer quiet_layer(int n, int c, int hw) {
    QuietStderr quiet;
    layer l = make_convolutional_layer(1, 1, hw, hw, c, n, 1, 3, 1, 1, 1, 1, LEAKY, 0, 0, 0, 0, 0, 0, 0, nullptr, 0,
                                       0, 0);
    return l;
}

template <class F>
double seconds(F &&f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// range(0): index into kShapes; range(1): threads (0: every core).
void BM_Winograd(benchmark::State &state) {
    const int *shape = kShapes[state.range(0)];
    const int M = shape[0], C = shape[1], hw = shape[2];
    const int threads = qx_bench::thread_count(state, 1);
    omp_set_num_threads(threads);
    layer l = quiet_layer(M, C, hw);
    std::mt19937 gen(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (int i = 0; i < l.nweights; ++i) l.weights[i] = normal(gen) * std::sqrt(2.0f / (9.0f * C));
    std::vector<float> input(static_cast<size_t>(l.inputs)), out(static_cast<size_t>(l.outputs));
    for (float &v : input) v = std::max(normal(gen), 0.0f);
    std::vector<float> workspace(l.workspace_size / sizeof(float) + 1);
    network_state st{};
    st.input = input.data();
    st.workspace = workspace.data();
    FusedEpilogue ep;
    ep.bias = l.biases;
    ep.activation = FusedActivation::kLeaky;
    WinogradFilters filters;
    winograd_prepare_filters(l.weights, M, C, filters);

    // The layer's forward as it runs (through Winograd's transforms where they pay).
    auto direct = [&] { forward_convolutional_layer(l, st); };
    auto winograd = [&] { winograd_convolve(l.weights, M, C, hw, hw, input.data(), out.data(), &ep); };
    auto prepared = [&] { winograd_convolve_prepared(filters, hw, hw, input.data(), out.data(), &ep); };
    direct();
    winograd();
    prepared();
    // Repetitions enough for about a tenth of a second of each path.
    const double once = seconds(direct);
    const int reps = std::clamp(static_cast<int>(0.1 / std::max(once, 1e-6)), 3, 200);
    double best_direct = 1e30, best_winograd = 1e30, best_prepared = 1e30;
    for (auto _ : state) {
        for (int r = 0; r < reps; ++r) {
            best_direct = std::min(best_direct, seconds(direct));
            best_winograd = std::min(best_winograd, seconds(winograd));
            best_prepared = std::min(best_prepared, seconds(prepared));
        }
    }
    const double flops = 2.0 * M * C * 9.0 * hw * hw;
    state.counters["direct_ms"] = best_direct * 1e3;
    state.counters["wino_ms"] = best_winograd * 1e3;
    state.counters["wino_prep_ms"] = best_prepared * 1e3;
    state.counters["direct_GFLOPs"] = flops / best_direct * 1e-9;
    state.counters["wino_GFLOPs"] = flops / best_winograd * 1e-9;
    state.counters["wino_prep_GFLOPs"] = flops / best_prepared * 1e-9;
    state.counters["speedup"] = best_direct / best_winograd;
    state.counters["speedup_prep"] = best_direct / best_prepared;
    state.counters["pays"] = winograd_pays(M, C, hw, hw);
    state.counters["prep_pays"] = winograd_prepared_pays(M, C, hw, hw);
    char label[64];
    std::snprintf(label, sizeof label, "M=%d C=%d %dx%d threads=%d", M, C, hw, hw, threads);
    state.SetLabel(label);
    free_layer(l);
}

void shapes_and_threads(benchmark::internal::Benchmark *b) {
    for (long s = 0; s < static_cast<long>(std::size(kShapes)); ++s)
        for (long threads : {1L, 0L}) b->Args({s, threads});
}

BENCHMARK(BM_Winograd)->Apply(shapes_and_threads)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
