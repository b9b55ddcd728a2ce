// The weight gradient of 3x3 layers at batch 8 through the packed multiply (before) and through one of its special
// paths (after): Winograd's transforms for deep layers on small maps, filter lanes in registers for layers of few
// channels. Interleaved in one process, each the minimum of its repetitions: the backward pass of a linear layer
// without batch normalization and without an input gradient, so that the weight gradient is nearly all of it.
// Shapes a path does not take by default are listed too, with the path forced on, to show where it stops paying.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <random>
#include <vector>

#include "layers/convolutional_backward.h"
#include "layers/convolutional_layer.h"
#include "layers/convolutional_weight_gradient_lanes.h"
#include "layers/convolutional_weight_gradient_winograd.h"
#include "layers/convolutional_weight_gradient_winograd_lanes.h"
#include "network/layer.h"
#include "network/network.h"
#include "bench_interleaved.h"

namespace {

struct GradientPath {
    void (*set)(bool enabled);
    bool (*applies)(const layer &l);
    void (*run)(const layer &l, const float *input);
};

const GradientPath kWinograd = {set_convolution_winograd_weight_gradient, weight_gradient_winograd_applies,
                                weight_gradient_winograd};
// The transforms with channels in the vector lanes against a channel at a time (on the shapes the transforms do
// not take by default, the lanes forced on against the default path).
const GradientPath kWinogradLanes = {set_convolution_winograd_weight_gradient_lanes,
                                     weight_gradient_winograd_applies, weight_gradient_winograd};
const GradientPath kLanes = {set_convolution_lanes_weight_gradient, weight_gradient_lanes_applies,
                             weight_gradient_lanes};

struct GradientShape {
    int c, n, hw, stride;
    const char *what;
};

const GradientShape kWinogradShapes[] = {
    {128, 128, 26, 1, "128->128 @26"},           {192, 128, 26, 1, "192->128 @26"},
    {256, 256, 13, 1, "256->256 @13"},           {128, 256, 13, 1, "128->256 @13"},
    {64, 64, 26, 1, "64->64 @26 (not taken)"},   {64, 64, 52, 1, "64->64 @52 (not taken)"},
    {128, 256, 26, 1, "128->256 @26"},           {256, 512, 13, 1, "256->512 @13"},
    {64, 128, 26, 1, "64->128 @26 (not taken)"},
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
void weight_gradient_before_after(benchmark::State &state, const GradientPath &path, const GradientShape &s) {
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
    bool forced = false;
    const qx_bench::BeforeAfter best = qx_bench::interleaved(
        state, 10,
        [&](bool after) {
            path.set(after);
            forced = after && !path.applies(l);
            std::copy(delta.begin(), delta.end(), l.delta);
        },
        [&] {
            // Forced on for the shapes the switch alone would leave on the multiply (the weight gradient alone,
            // without the bias gradient's short pass).
            if (forced) path.run(l, x.data());
            else backward_convolutional_layer(l, st);
        });
    path.set(true);
    qx_bench::report(state, best);
    state.SetLabel(s.what);
    free_layer(l);
}

void BM_ConvWeightGradientWinograd(benchmark::State &state) {
    weight_gradient_before_after(state, kWinograd, kWinogradShapes[state.range(0)]);
}

void BM_ConvWeightGradientWinogradLanes(benchmark::State &state) {
    weight_gradient_before_after(state, kWinogradLanes, kWinogradShapes[state.range(0)]);
}

void BM_ConvWeightGradientLanes(benchmark::State &state) {
    weight_gradient_before_after(state, kLanes, kLanesShapes[state.range(0)]);
}

constexpr int kWinogradCount = static_cast<int>(sizeof kWinogradShapes / sizeof kWinogradShapes[0]);
constexpr int kLanesCount = static_cast<int>(sizeof kLanesShapes / sizeof kLanesShapes[0]);

BENCHMARK(BM_ConvWeightGradientWinograd)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kWinogradCount - 1, 1), {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK(BM_ConvWeightGradientWinogradLanes)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kWinogradCount - 1, 1), {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK(BM_ConvWeightGradientLanes)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kLanesCount - 1, 1), {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
