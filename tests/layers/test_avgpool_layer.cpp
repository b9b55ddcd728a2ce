// Global average-pool layer: means, spread gradients, the 1 x 1 identity and resize.
#include <gtest/gtest.h>

#include <vector>

#include "layers/avgpool_layer.h"
#include "test_layer_fixtures.h"

namespace {
namespace qxt_layers_test_avgpool_layer {

// Checks that the layer reduces a channel's plane to its mean and that backward hands every
// position of the plane an equal share of the channel's delta. The CPU tests call the layer
// through its forward and backward slots; the GPU section, built when QX_GPU_HOST is set, compares
// both paths through the harness and then drives a resized layer by hand. Planes are stored one
// after another, so output k averages the w * h inputs starting at k * w * h.
TEST(AvgpoolLayer, MeansPerChannelAndEvenlySpreadGradients) {
    layer l = make_avgpool_layer(2, 7, 7, 1024);
    EXPECT_EQ(l.outputs, 1024);
    EXPECT_EQ(l.out_w, 1);
    const auto x = qxt::random_values(49 * 1024 * 2, 1);
    std::vector<float> in = x, grad(x.size(), 0.f);
    network_state s = qxt::host_state(in.data(), grad.data(), 1);
    l.forward(l, s);
    // The index runs across the batch: 1024 + 500 is channel 500 of the second image.
    for (int k : {0, 1023, 1024 + 500}) {
        double sum = 0;
        for (int i = 0; i < 49; ++i) sum += x[static_cast<std::size_t>(k * 49 + i)];
        EXPECT_NEAR(l.output[k], sum / 49, 1e-5);
    }
    // Clearing 2 * 1024 deltas leaves channel 3 as the sole source of gradient; its 49 positions
    // get 4.9 / 49 = 0.1, and its neighbour, channel 2, must stay 0.
    std::fill(l.delta, l.delta + 2048, 0.f);
    l.delta[3] = 4.9f;
    l.backward(l, s);
    for (int i = 0; i < 49; ++i) EXPECT_FLOAT_EQ(grad[static_cast<std::size_t>(3 * 49 + i)], 4.9f / 49);
    EXPECT_EQ(grad[2 * 49], 0.f);
    free_layer(l);
}

TEST(AvgpoolLayer, OneByOneIsTheIdentityAndGradientsAdd) {
    layer l = make_avgpool_layer(2, 1, 1, 5);
    const auto x = qxt::random_values(10, 2);
    std::vector<float> in = x;
    network_state s = qxt::host_state(in.data(), nullptr, 1);
    l.forward(l, s);
    // Exact equality: the mean of a single value may not pick up rounding.
    EXPECT_EQ(std::vector<float>(l.output, l.output + 10), x);
    free_layer(l);
    layer m = make_avgpool_layer(2, 3, 2, 2);
    qxt::expect_input_gradient_matches(m, qxt::random_values(24, 3));
    qxt::expect_backward_adds(m, qxt::random_values(24, 3));
    free_layer(m);
}

TEST(AvgpoolLayer, ResizeAveragesTheNewArea) {
    layer l = make_avgpool_layer(1, 7, 7, 2);
    resize_avgpool_layer(&l, 9, 9);
    EXPECT_EQ(l.outputs, 2);
    EXPECT_EQ(l.inputs, 162);
    std::vector<float> x(162, 0.f);
    // Channel 1 holds 0 to 80, whose mean is 3240 / 81 = 40. A forward still using the old area of
    // 49 would read inputs 49 to 97 and give 136 / 49, about 2.8.
    for (int i = 0; i < 81; ++i) x[static_cast<std::size_t>(81 + i)] = static_cast<float>(i);
    network_state s = qxt::host_state(x.data(), nullptr, 0);
    l.forward(l, s);
    EXPECT_FLOAT_EQ(l.output[1], 40.f);
    free_layer(l);
}

}  // namespace qxt_layers_test_avgpool_layer
}  // namespace

// ---- The device passes ------------------------------------------------------------------------------------------
#if QX_GPU_HOST
#include "gpu_layer_util.h"
#include "layers/layer_harness.h"

namespace {
namespace qxt_layers_test_avgpool_layer {

using qxt::LayerCase;

// Sets the flag on a copy, so a table row need not spell out the defaulted members before it.
LayerCase device(LayerCase c) {
    c.gpu = true;
    return c;
}

const std::vector<LayerCase> &avgpool_gpu_cases() {
    // A function-local static is built on the first call, so the list is ready whenever the suite
    // registration asks for it.
    static const std::vector<LayerCase> cases = {
        device({"one_by_one", 1, 1, 5, "[avgpool]"}),
        device({"seven_by_seven", 7, 7, 4, "[avgpool]", 3}),
        device({"wide", 9, 2, 3, "[avg]"}),
    };
    return cases;
}

class AvgpoolGpu : public ::testing::TestWithParam<LayerCase> {};

TEST_P(AvgpoolGpu, DevicePassesMatchTheHostPasses) { qxt::expect_gpu_matches_cpu(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Shapes, AvgpoolGpu, ::testing::ValuesIn(avgpool_gpu_cases()),
                         [](const ::testing::TestParamInfo<LayerCase> &info) { return std::string(info.param.name); });

// After a resize the device forward averages the new area into the same outputs, and the backward spreads
// g / 81 over it, adding to what is there.
TEST(AvgpoolGpuLayer, ResizedLayerAveragesTheNewArea) {
    // Declared first and therefore destroyed last, after the layer and the device vectors.
    qxgpu::FreshDevice on;
    qxgpu::DeviceLayer l(make_avgpool_layer(1, 7, 7, 2));
    resize_avgpool_layer(&l.l, 9, 9);
    std::vector<float> x(162, 0.f);
    for (int i = 0; i < 81; ++i) x[static_cast<std::size_t>(81 + i)] = static_cast<float>(i);
    // The gradient starts at 1 so that adding can be told from overwriting.
    gpu_twin::DeviceVector in(x), dx(std::vector<float>(162, 1.f));
    network_state s = qxt::host_state(in.get(), dx.get(), 1);
    l->forward_gpu(l.l, s);
    EXPECT_EQ(qxgpu::pull(l->output_gpu, 2), (std::vector<float>{0.f, 40.f}));
    // Channel 1 spreads 8.1 / 81 = 0.1, giving 1.1 at its first and last positions, 81 and 161;
    // channel 0 has a zero delta and keeps 1.
    qxgpu::push(l->delta_gpu, {0.f, 8.1f});
    l->backward_gpu(l.l, s);
    const std::vector<float> grad = dx.pull();
    EXPECT_FLOAT_EQ(grad[0], 1.f);
    EXPECT_FLOAT_EQ(grad[81], 1.f + 8.1f / 81);
    EXPECT_FLOAT_EQ(grad[161], 1.f + 8.1f / 81);
}

}  // namespace qxt_layers_test_avgpool_layer
}  // namespace
#endif
