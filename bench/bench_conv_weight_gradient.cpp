// The weight gradient of 3x3 layers at batch 8: the backward pass as it runs (before) against one of the special
// paths called on its own (after): Winograd's transforms for deep layers on small maps, filter lanes in registers
// for layers of few channels. Interleaved in one process, each the minimum of its repetitions: the backward pass of
// a linear layer without batch normalization and without an input gradient, so that the weight gradient is nearly
// all of it. Shapes a path does not take are listed too, to show where it stops paying against the path taken.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <random>
#include <vector>

#include "layers/convolutional/convolutional_backward.h"
#include "layers/convolutional/convolutional_layer.h"
#include "layers/convolutional/convolutional_weight_gradient_lanes.h"
#include "layers/convolutional/convolutional_weight_gradient_winograd.h"
#include "network/layer.h"
#include "network/network.h"
#include "bench_interleaved.h"

namespace {

using GradientPath = void (*)(const layer &l, const float *input);

struct GradientShape {
    int c, n, hw, stride;
    const char *what;
};

const GradientShape kWinogradShapes[] = {
    {128, 128, 26, 1, "128->128 @26"},           {192, 128, 26, 1, "192->128 @26"},
    {256, 256, 13, 1, "256->256 @13"},           {128, 256, 13, 1, "128->256 @13"},
    {64, 64, 26, 1, "64->64 @26 (not taken)"},   {64, 64, 52, 1, "64->64 @52 (not taken)"},
    {128, 256, 26, 1, "128->256 @26"},           {256, 512, 13, 1, "256->512 @13"},
    {64, 128, 26, 1, "64->128 @26"},
    {32, 32, 104, 1, "32->32 @104 (not taken)"},
    {32, 32, 52, 1, "32->32 @52 (not taken)"},
    {16, 16, 104, 1, "16->16 @104 (not taken)"},
};

const GradientShape kLanesShapes[] = {
    {16, 32, 208, 2, "16->32 @208 stride 2"}, {32, 32, 104, 1, "32->32 @104"},
    {16, 16, 104, 1, "16->16 @104"},          {32, 32, 52, 1, "32->32 @52"},
    {64, 64, 52, 1, "64->64 @52"},            {64, 64, 26, 1, "64->64 @26"},
    {64, 128, 26, 1, "64->128 @26 (not taken)"},
};

// range(0): index into the shapes; range(1): threads (0: every core).
void weight_gradient_before_after(benchmark::State &state, GradientPath path, const GradientShape &s) {
    const int threads = static_cast<int>(state.range(1));
    omp_set_num_threads(threads > 0 ? threads : omp_get_num_procs());
    constexpr int kBatch = 8;
    layer l = make_convolutional_layer(kBatch, 1, s.hw, s.hw, s.c, s.n, 1, 3, s.stride, s.stride, 1, 1, LINEAR, 0, 0,
                                       0, 0, 0, 0, 0, nullptr, 0, 0, 1);
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> dist(-1.f, 1.f);
    std::vector<float> x(static_cast<size_t>(l.inputs) * kBatch), delta(static_cast<size_t>(l.outputs) * kBatch);
    for (float &v : x) v = dist(gen);
    for (float &v : delta) v = dist(gen);
    std::vector<float> ws(l.workspace_size / sizeof(float) + 1);
    network_state st{};
    st.input = x.data();
    st.workspace = ws.data();
    st.train = 1;
    bool alone = false;
    const qx_bench::BeforeAfter best = qx_bench::interleaved(
        state, 10,
        [&](bool after) {
            alone = after;
            std::copy(delta.begin(), delta.end(), l.delta);
        },
        [&] {
            // The path alone: the weight gradient without the bias gradient's short pass.
            if (alone) path(l, x.data());
            else backward_convolutional_layer(l, st);
        });
    qx_bench::report(state, best);
    state.SetLabel(s.what);
    free_layer(l);
}

void BM_ConvWeightGradientWinograd(benchmark::State &state) {
    weight_gradient_before_after(state, weight_gradient_winograd, kWinogradShapes[state.range(0)]);
}

void BM_ConvWeightGradientLanes(benchmark::State &state) {
    weight_gradient_before_after(state, weight_gradient_lanes, kLanesShapes[state.range(0)]);
}

constexpr int kWinogradCount = static_cast<int>(sizeof kWinogradShapes / sizeof kWinogradShapes[0]);
constexpr int kLanesCount = static_cast<int>(sizeof kLanesShapes / sizeof kLanesShapes[0]);

BENCHMARK(BM_ConvWeightGradientWinograd)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kWinogradCount - 1, 1), {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK(BM_ConvWeightGradientLanes)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kLanesCount - 1, 1), {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
