// Local response normalization: the worked normalizers of the running window, few channels, the fallback for a
// normalizer at or below zero, beta 0, the added backward and resize.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "layers/gpu_layer_util.h"
#include "layers/layer_harness.h"
#include "layers/normalization_layer.h"
#include "test_layer_fixtures.h"

namespace {
namespace qxt_layers_test_normalization_layer {

// Runs one forward pass and returns the normalizers of the whole batch, l.outputs per image times
// l.batch. x is taken by value because host_state needs a mutable pointer, and the copy lives
// until the pass has finished.
std::vector<float> norms_of(layer &l, std::vector<float> x) {
    network_state s = qxt::host_state(x.data(), nullptr, 1);
    l.forward(l, s);
    return std::vector<float>(l.norms, l.norms + l.outputs * l.batch);
}

TEST(NormalizationLayer, RunningWindowNormalizers) {
    layer l = make_normalization_layer(1, 1, 1, 5, 5, 1, 0.75f, 1);
    const std::vector<float> x = {1, 2, 3, 4, 5};
    const float s0 = 1, s1 = 4, s3 = 16, s4 = 25;
    // The squares are 1, 4, 9, 16 and 25, so the expected normalizers are 6, 22, 47, 46 and 42.
    // These are the sums of the running update, and the square of channel 2 is in none of them.
    // Small whole numbers are exact in float, which allows EXPECT_EQ.
    EXPECT_EQ(norms_of(l, x), (std::vector<float>{1 + (s0 + s1), 1 + (s0 + s1 + s3), 1 + (s0 + s1 + s3 + s4),
                                                 1 + (s1 + s3 + s4), 1 + (s3 + s4)}));
    free_layer(l);
    // size 1: kappa + alpha (s_ch - s0), and kappa where that would not be positive
    layer one = make_normalization_layer(1, 1, 1, 3, 1, 1, 0.75f, 1);
    const auto n = norms_of(one, {2, 3, 0.5f});
    EXPECT_EQ(n, (std::vector<float>{1, 1 + 9 - 4, 1}));  // 1 + 0.25 - 4 falls back to kappa
    // A negative base raised to the power -0.75 gives NaN, so the third channel would show it if
    // its normalizer stayed at -2.75.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(std::isnan(one.output[i]));
    free_layer(one);
    // fewer channels than half the window: only the channels that exist are summed
    layer few = make_normalization_layer(2, 1, 1, 2, 7, 1, 0.75f, 1);
    // Two images of one pixel and two channels: 1 + 1 + 4 = 6 for the first and 1 + 9 + 1 = 11 for
    // the second, so the sum must start afresh for each image.
    EXPECT_EQ(norms_of(few, {1, 2, 3, 1}), (std::vector<float>{6, 6, 11, 11}));
    free_layer(few);
}

TEST(NormalizationLayer, OutputAndAddedGradient) {
    layer l = make_normalization_layer(2, 3, 2, 4, 3, 0.5f, 0.75f, 1.5f);
    const auto x = qxt::random_values(48, 1);
    std::vector<float> in = x;
    network_state s = qxt::host_state(in.data(), nullptr, 1);
    l.forward(l, s);
    for (int i = 0; i < 48; ++i)
        EXPECT_NEAR(l.output[i], x[static_cast<std::size_t>(i)] * std::pow(l.norms[i], -0.75f), 1e-6f);
    // The gradient starts at 2, not 0, so that a backward pass which overwrites it instead of
    // adding is caught.
    std::vector<float> grad(48, 2.f);
    std::fill(l.delta, l.delta + 48, 1.f);
    s.delta = grad.data();
    l.backward(l, s);
    for (int i = 0; i < 48; ++i) EXPECT_NEAR(grad[static_cast<std::size_t>(i)], 2 + std::pow(l.norms[i], -0.75f), 1e-6f);
    l.beta = 0;
    l.forward(l, s);
    // With beta 0 the factor is norm^0 = 1, so the output must equal the input exactly, without a
    // tolerance.
    EXPECT_EQ(std::vector<float>(l.output, l.output + 48), x);
    free_layer(l);
}

// Growing from 2 x 2 x 3 to 4 x 4 x 3 raises the outputs from 12 to 48, so arrays kept at their
// old length would be too short for the forward pass.
TEST(NormalizationLayer, ResizeThenForwardEqualsFreshBuild) {
    layer l = make_normalization_layer(1, 2, 2, 3, 5, 0.1f, 0.75f, 1);
    resize_normalization_layer(&l, 4, 4);
    EXPECT_EQ(l.outputs, 48);
    layer fresh = make_normalization_layer(1, 4, 4, 3, 5, 0.1f, 0.75f, 1);
    qxt::expect_same_forward(l, fresh, qxt::random_values(48, 4));
    free_layer(l);
    free_layer(fresh);
}

TEST(NormalizationLayerDeath, RefusesAnEmptyWindowOrInput) {
    // EXPECT_EXIT runs the statement in a child process and matches its standard error, so no
    // layer is left here to free.
    EXPECT_EXIT(make_normalization_layer(1, 2, 2, 3, 0, 1, 0.75f, 1), ::testing::ExitedWithCode(1), "size = 0");
    EXPECT_EXIT(make_normalization_layer(1, 0, 2, 3, 5, 1, 0.75f, 1), ::testing::ExitedWithCode(1),
                "Layer before normalization layer must output image");
}

// ---- Device passes against the host passes ---------------------------------------------------------------------

// The backward pass does not differentiate the normalizer, so the rows are compared with the host, not with
// central differences.
qxt::LayerCase lrn(const char *name, int c, const char *keys) {
    qxt::LayerCase k{name, 3, 2, c, std::string("[normalization]\n") + keys};
    k.differentiable = false;
    k.gpu = true;
    return k;
}

class NormalizationLayerGpu : public ::testing::TestWithParam<qxt::LayerCase> {};

TEST_P(NormalizationLayerGpu, ForwardAndAddedGradientMatchTheHost) { qxt::expect_gpu_matches_cpu(GetParam()); }

// The rows vary the window against the channel count, for example 7 over 2 channels, and include
// the case where the output is the input. Each row's name becomes part of a test name, so it must
// be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Windows, NormalizationLayerGpu,
    ::testing::Values(lrn("size_5", 5, "size=5\nalpha=1\nbeta=0.75\nkappa=1"),
                      lrn("size_3_small_alpha", 6, "size=3\nalpha=0.0001\nbeta=0.75\nkappa=2"),
                      lrn("size_1_kappa_fallback", 3, "size=1\nalpha=1\nbeta=0.75\nkappa=1"),
                      lrn("window_wider_than_channels", 2, "size=7\nalpha=1\nbeta=0.5\nkappa=1"),
                      lrn("beta_0", 4, "size=5\nalpha=1\nbeta=0\nkappa=1")),
    [](const ::testing::TestParamInfo<qxt::LayerCase> &info) { return std::string(info.param.name); });

#if QX_GPU_HOST
class NormalizationLayerGpuResize : public qxgpu::GpuLayerTest {};

TEST_F(NormalizationLayerGpuResize, ResizeRemakesTheDeviceArrays) {
    // The resized layer runs on the device and the fresh one on the host, over the same 48 inputs,
    // so a device array left at its old size or contents shows up as a difference.
    layer l = qxgpu::build(true, [] { return make_normalization_layer(1, 2, 2, 3, 5, 0.1f, 0.75f, 1); });
    resize_normalization_layer(&l, 4, 4);
    layer fresh = qxgpu::build(false, [] { return make_normalization_layer(1, 4, 4, 3, 5, 0.1f, 0.75f, 1); });
    std::vector<float> x = qxt::random_values(48, 4);
    qxgpu::DeviceVector x_gpu(x);
    l.forward_gpu(l, qxgpu::device_state(x_gpu.get(), nullptr, nullptr, 1));
    fresh.forward(fresh, qxt::host_state(x.data(), nullptr, 1));
    // The outputs get a small tolerance because the power function may round differently on the
    // device; the normalizers below get none.
    EXPECT_TRUE(qxt::arrays_match("output", std::vector<float>(fresh.output, fresh.output + 48),
                                  qxgpu::pull(l.output_gpu, 48), 1e-5f));
    EXPECT_TRUE(qxt::arrays_match("norms", std::vector<float>(fresh.norms, fresh.norms + 48),
                                  qxgpu::pull(l.norms_gpu, 48), 0.f));  // the host's operations in its order
    free_layer(l);
    free_layer(fresh);
}
#endif

}  // namespace qxt_layers_test_normalization_layer
}  // namespace
