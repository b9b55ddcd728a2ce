// The weight gradient of the small detector's 3x3 layers of few channels at batch 8 through the packed multiply
// (before) and in registers of filter lanes (after), interleaved in one process, each the minimum of its
// repetitions: the backward pass of a linear layer without batch normalization and without an input gradient, so
// that the weight gradient is nearly all of it. Shapes the lanes do not take by default are listed with the path
// forced on, to show where it stops paying.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "layers/convolutional_backward.h"
#include "layers/convolutional_layer.h"
#include "layers/convolutional_weight_gradient_lanes.h"
#include "network/layer.h"
#include "network/network.h"
#include "bench_interleaved.h"

namespace {

struct LanesShape {
    int c, n, hw, stride;
    const char *what;
};

const LanesShape kLanesShapes[] = {
    {16, 32, 208, 2, "16->32 @208 stride 2"}, {32, 32, 104, 1, "32->32 @104"},
    {16, 16, 104, 1, "16->16 @104"},          {32, 32, 52, 1, "32->32 @52"},
    {64, 64, 52, 1, "64->64 @52"}, {64, 64, 26, 1, "64->64 @26"},
    {64, 128, 26, 1, "64->128 @26 (not taken)"},
};

// range(0): index into kLanesShapes; range(1): threads (0: every core).
void BM_ConvWeightGradientLanes(benchmark::State &state) {
    const LanesShape &s = kLanesShapes[state.range(0)];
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
            set_convolution_lanes_weight_gradient(after);
            forced = after && !weight_gradient_lanes_applies(l);
            std::copy(delta.begin(), delta.end(), l.delta);
        },
        [&] {
            if (forced) weight_gradient_lanes(l, x.data());
            else backward_convolutional_layer(l, st);
        });
    set_convolution_lanes_weight_gradient(true);
    qx_bench::report(state, best);
    state.SetLabel(s.what);
    free_layer(l);
}

BENCHMARK(BM_ConvWeightGradientLanes)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 6, 1), {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
