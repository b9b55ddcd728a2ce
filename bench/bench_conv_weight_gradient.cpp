// The weight gradient of the small detector's 3x3 stride-1 layers at batch 8 through the packed multiply (before)
// and through Winograd's transforms (after), interleaved in one process, each the minimum of its repetitions: the
// backward pass of a linear layer without batch normalization and without an input gradient, so that the weight
// gradient is nearly all of it. Shapes the transforms do not take by default (more filters than channels, 64
// channels, 52x52 maps) are listed too, with the path forced on, to show where it stops paying.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "layers/convolutional_backward.h"
#include "layers/convolutional_layer.h"
#include "layers/convolutional_weight_gradient_winograd.h"
#include "network/layer.h"
#include "network/network.h"
#include "bench_interleaved.h"

namespace {

struct GradientShape {
    int c, n, hw;
    const char *what;
};

const GradientShape kGradientShapes[] = {
    {128, 128, 26, "128->128 @26"}, {192, 128, 26, "192->128 @26"}, {256, 256, 13, "256->256 @13"},
    {128, 256, 13, "128->256 @13 (not taken)"}, {64, 64, 26, "64->64 @26 (not taken)"}, {64, 64, 52, "64->64 @52 (not taken)"},
};

// range(0): index into kGradientShapes; range(1): threads (0: every core).
void BM_ConvWeightGradientWinograd(benchmark::State &state) {
    const GradientShape &s = kGradientShapes[state.range(0)];
    const int threads = static_cast<int>(state.range(1));
    omp_set_num_threads(threads > 0 ? threads : omp_get_num_procs());
    constexpr int kBatch = 8;
    layer l = make_convolutional_layer(kBatch, 1, s.hw, s.hw, s.c, s.n, 1, 3, 1, 1, 1, 1, LINEAR, 0, 0, 0, 0, 0, 0, 0,
                                       nullptr, 0, 0, 1);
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
            set_convolution_winograd_weight_gradient(after);
            forced = after && !weight_gradient_winograd_applies(l);
            std::copy(delta.begin(), delta.end(), l.delta);
        },
        [&] {
            // Forced on for the shapes the switch alone would leave on the multiply (the weight gradient alone,
            // without the bias gradient's short pass).
            if (forced) weight_gradient_winograd(l, x.data());
            else backward_convolutional_layer(l, st);
        });
    set_convolution_winograd_weight_gradient(true);
    qx_bench::report(state, best);
    state.SetLabel(s.what);
    free_layer(l);
}

BENCHMARK(BM_ConvWeightGradientWinograd)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 5, 1), {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
