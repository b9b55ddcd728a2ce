// Input gradients of the convolution as they run, call after call: the median and the fastest. The small
// detector's 3x3 stride-2 layer (16 -> 32 at 208x208, batch 8) and a few wider shapes in bands of rows (gathered
// pixel by pixel and summed by output phase where the gather takes the layer); the Winograd input gradient of its
// 104x104 layers. A change is compared by building two commits side by side.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <random>
#include <vector>

#include "layers/convolutional/convolutional_input_gradient.h"
#include "layers/convolutional/convolutional_layer.h"
#include "network/layer.h"
#include "network/network.h"
#include "bench_interleaved.h"

namespace {

// `rounds` timed calls of `run` per iteration of the state: their median and fastest.
template <class Run>
void time_calls(benchmark::State &state, int rounds, Run &&run) {
    std::vector<double> times;
    for (auto _ : state)
        for (int r = 0; r < rounds; ++r) {
            const auto t = std::chrono::steady_clock::now();
            run();
            times.push_back(qx_bench::ms_since(t));
        }
    state.counters["median_ms"] = qx_bench::median(times);
    state.counters["fastest_ms"] = times.empty() ? 0 : *std::min_element(times.begin(), times.end());
}

struct Shape {
    int c, n, hw;
    const char *what;
};

const Shape kShapes[] = {
    {16, 32, 208, "16->32 @208"},
    {32, 32, 208, "32->32 @208"},
    // Not taken by the gather (measured 1.15x-1.3x slower when they were): the multiply and col2im.
    {16, 64, 208, "16->64 @208 (not taken)"},
    {32, 64, 208, "32->64 @208 (not taken)"},
    {32, 64, 104, "32->64 @104 (not taken)"},
};

// Random deltas and weights for a linear layer at batch `batch`, and a state whose previous-layer gradient is
// `prev`.
network_state random_backward(layer &l, int batch, std::vector<float> &prev) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> dist(-1.f, 1.f);
    prev.assign(static_cast<size_t>(l.inputs) * batch, 0.f);
    for (int i = 0; i < l.outputs * batch; ++i) l.delta[i] = dist(gen);
    for (int i = 0; i < l.nweights; ++i) l.weights[i] = dist(gen);
    network_state st{};
    st.delta = prev.data();
    st.train = 1;
    return st;
}

// range(0): index into kShapes; range(1): threads (0: every core).
void BM_ConvInputGradientStride2(benchmark::State &state) {
    const Shape &s = kShapes[state.range(0)];
    const int threads = static_cast<int>(state.range(1));
    omp_set_num_threads(threads > 0 ? threads : omp_get_num_procs());
    constexpr int kBatch = 8;
    layer l = make_convolutional_layer(kBatch, 1, s.hw, s.hw, s.c, s.n, 1, 3, 2, 2, 1, 1, LINEAR, 0, 0, 0, 0, 0, 0,
                                       0, nullptr, 0, 0, 1);
    std::vector<float> prev, transposed(l.nweights);
    const network_state st = random_backward(l, kBatch, prev);
    const int k = 9 * s.c;
    for (int f = 0; f < s.n; ++f)
        for (int q = 0; q < k; ++q) transposed[(size_t)q * s.n + f] = l.weights[(size_t)f * k + q];
    time_calls(state, 15, [&] { convolution_input_gradient_banded(l, transposed.data(), st, true); });
    state.SetLabel(s.what);
    free_layer(l);
}

// range(0): channels and filters; range(1): threads (0: every core); range(2): 1 storing, 0 adding.
void BM_ConvInputGradientWinogradWide(benchmark::State &state) {
    const int c = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
    omp_set_num_threads(threads > 0 ? threads : omp_get_num_procs());
    constexpr int kBatch = 8;
    layer l = make_convolutional_layer(kBatch, 1, 104, 104, c, c, 1, 3, 1, 1, 1, 1, LINEAR, 0, 0, 0, 0, 0, 0, 0,
                                       nullptr, 0, 0, 1);
    std::vector<float> prev;
    const network_state st = random_backward(l, kBatch, prev);
    time_calls(state, 15, [&] { convolution_input_gradient_winograd(l, st, state.range(2) != 0); });
    free_layer(l);
}

BENCHMARK(BM_ConvInputGradientWinogradWide)
    ->ArgsProduct({{16, 32}, {1, 3, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK(BM_ConvInputGradientStride2)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 4, 1), {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
