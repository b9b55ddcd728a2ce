// The feed-forward layer kinds through the layer harness: central-difference gradients, thread-count invariance
// and the GPU path against the CPU path, one table row per shape. Also the harness's own reports.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <cmath>
#include <string>
#include <vector>

#include "gpu/quil_cuda.h"
#include "layers/layer_harness.h"
#include "math/activation_kernels.h"
#include "math/blas_kernels.h"

namespace {
namespace qxt_layers_test_layer_harness {

using qxt::LayerCase;
using qxt::LayerHarness;

const std::string kTwoActivations = "[activation]\nactivation=logistic\n\n[activation]\nactivation=tanh\n\n";

LayerCase on_gpu(LayerCase c) {
    c.gpu = true;
    return c;
}
LayerCase inference(LayerCase c) {
    c.train = false;
    return c;
}
// The device pass rolls the batch statistics at its own documented rate (1 % against the host's 5 %).
LayerCase device_rolls(LayerCase c) {
    c.gpu_rolling = false;
    return c;
}
LayerCase loss(LayerCase c) {
    c.differentiable = false;
    return c;
}
// The batch-normalisation backward pass is the derivative of a forward pass with the biased batch variance (1/N),
// while the forward pass divides by N - 1, and it adds its epsilon after the square root: its gradients are
// within about 1/N of the true ones, so these cases use many samples per channel and a looser tolerance.
LayerCase batch_normalized(LayerCase c) {
    c.tolerance.gradient = 0.1f;
    return c;
}
// Batch normalization on the GPU moves its rolling statistics by 0.99 / 0.01 (the host by 0.9 / 0.1), checked
// by the batch-norm tests, and its gradient routines add 0.000001 where the host's add 0.00001: the rest of the
// step is compared here, to that difference.
LayerCase on_gpu_batch_normalized(LayerCase c) {
    c.gpu = true;
    c.gpu_rolling = false;
    c.tolerance.gpu = 1e-3f;
    return c;
}

const std::vector<LayerCase> &layer_cases() {
    static const std::vector<LayerCase> cases = {
        on_gpu({"conv_3x3", 5, 5, 3, "[convolutional]\nfilters=4\nsize=3\nstride=1\npad=1\nactivation=logistic"}),
        on_gpu({"conv_groups", 4, 4, 4, "[convolutional]\nfilters=4\nsize=3\ngroups=2\npad=1\nactivation=linear"}),
        on_gpu({"conv_stride_2", 7, 7, 2, "[convolutional]\nfilters=3\nsize=3\nstride=2\npad=1\nactivation=mish"}),
        on_gpu({"conv_dilation_2", 7, 7, 2,
                "[convolutional]\nfilters=2\nsize=3\ndilation=2\npad=1\nactivation=linear"}),
        on_gpu_batch_normalized(batch_normalized({"conv_1x1_batchnorm", 6, 6, 3,
                          "[convolutional]\nbatch_normalize=1\nfilters=4\nsize=1\nactivation=swish"})),
        on_gpu_batch_normalized(batch_normalized({"conv_groups_batchnorm_stride_2", 8, 8, 4,
                          "[convolutional]\nbatch_normalize=1\nfilters=4\ngroups=2\nsize=3\nstride=2\npad=1\n"
                          "activation=leaky"})),
        // The blurred output is the start of the anti-aliased layer's output array: a layer after it reads it.
        on_gpu({"conv_antialiased", 6, 6, 2,
                "[convolutional]\nfilters=3\nsize=3\nstride=2\npad=1\nantialiasing=1\nactivation=logistic\n\n"
                "[convolutional]\nfilters=2\nsize=1\nactivation=linear"}),
        on_gpu({"connected", 3, 2, 2, "[connected]\noutput=5\nactivation=logistic"}),
        device_rolls(on_gpu(batch_normalized({"connected_batchnorm", 3, 2, 2,
                                 "[connected]\nbatch_normalize=1\noutput=4\nactivation=linear", 32}))),
        on_gpu_batch_normalized(batch_normalized({"batchnorm", 6, 6, 2, "[batchnorm]"})),
        on_gpu({"maxpool_2_stride_2", 4, 4, 2, "[maxpool]\nsize=2\nstride=2"}),
        on_gpu({"maxpool_3_stride_1", 5, 5, 2, "[maxpool]\nsize=3\nstride=1"}),
        on_gpu({"avgpool", 3, 3, 2, "[avgpool]"}),
        on_gpu({"route_two", 3, 3, 2, kTwoActivations + "[route]\nlayers=-1,-2"}),
        on_gpu({"route_group", 3, 3, 4, "[activation]\nactivation=tanh\n\n[route]\nlayers=-1\ngroups=2\ngroup_id=1"}),
        on_gpu({"shortcut", 3, 3, 2, kTwoActivations + "[shortcut]\nfrom=-2\nactivation=linear"}),
        on_gpu({"upsample", 2, 3, 2, "[upsample]\nstride=2"}),
        on_gpu({"reorg3d", 4, 4, 2, "[reorg3d]\nstride=2"}),
        on_gpu({"reorg", 4, 4, 4, "[reorg]\nstride=2"}),
        on_gpu({"activation_mish", 3, 3, 2, "[activation]\nactivation=mish"}),
        on_gpu({"activation_swish", 3, 3, 2, "[activation]\nactivation=swish"}),
        on_gpu({"implicit", 3, 3, 2, "[implicit]\nfilters=3"}),
        on_gpu({"local", 4, 4, 2, "[local]\nfilters=2\nsize=3\nstride=1\npad=1\nactivation=linear"}),
        on_gpu({"local_stride_2_mish", 5, 5, 2, "[local]\nfilters=3\nsize=3\nstride=2\nactivation=mish"}),
        on_gpu({"local_swish_padded", 4, 3, 2, "[local]\nfilters=2\nsize=3\nstride=1\npad=1\nactivation=swish"}),
        on_gpu(inference({"dropout_inference", 3, 3, 2, "[activation]\nactivation=linear\n\n[dropout]\nprobability=0.5"})),
        on_gpu(loss({"softmax", 1, 1, 6, "[softmax]\ngroups=1"})),
        on_gpu(loss({"cost_sse", 3, 3, 2, "[activation]\nactivation=logistic\n\n[cost]\ntype=sse"})),
    };
    return cases;
}

class LayerKinds : public ::testing::TestWithParam<LayerCase> {};

// The cases whose backward pass is the derivative of their forward pass.
std::vector<LayerCase> differentiable_cases() {
    std::vector<LayerCase> cases;
    for (const LayerCase &c : layer_cases()) {
        if (c.train && c.differentiable) cases.push_back(c);
    }
    return cases;
}

class DifferentiableKinds : public ::testing::TestWithParam<LayerCase> {};

TEST_P(DifferentiableKinds, GradientsMatchCentralDifferences) {
    LayerHarness h(GetParam());
    h.expect_gradients_match_differences();
}

TEST_P(LayerKinds, OneThreadAndSeveralGiveIdenticalSteps) { qxt::expect_thread_count_invariant(GetParam()); }

TEST_P(LayerKinds, GpuPathMatchesCpuPath) { qxt::expect_gpu_matches_cpu(GetParam()); }

INSTANTIATE_TEST_SUITE_P(FeedForward, LayerKinds, ::testing::ValuesIn(layer_cases()),
                         [](const ::testing::TestParamInfo<LayerCase> &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(FeedForward, DifferentiableKinds, ::testing::ValuesIn(differentiable_cases()),
                         [](const ::testing::TestParamInfo<LayerCase> &info) { return std::string(info.param.name); });

// Large enough for the multiplies to split their tiles over the threads (the table's shapes are not).
TEST(LayerKindsThreads, ThreadedConvolutionStepIsIdenticalToOneThread) {
    const LayerCase c{"conv_threaded", 24, 24, 16,
                      "[convolutional]\nbatch_normalize=1\nfilters=16\nsize=3\npad=1\nactivation=mish"};
    qxt::expect_thread_count_invariant(c);
}

// ---- The harness's own reports ---------------------------------------------------------------------------------

TEST(LayerHarnessReports, WorstElementIsNamedWithBothValues) {
    const std::vector<float> expected = {1.f, 2.f, 3.f, 100.f};
    const std::vector<float> actual = {1.f, 2.5f, 3.f, 100.01f};
    const auto result = qxt::arrays_match("output", expected, actual, 1e-3f);
    ASSERT_FALSE(result);
    EXPECT_STREQ(result.message(),
                 "output: 1 of 4 values differ beyond 0.001; worst at index 1: expected 2, found 2.5");
    EXPECT_TRUE(qxt::arrays_match("output", expected, actual, 0.5f));
    EXPECT_FALSE(qxt::arrays_match("output", expected, {1.f, 2.f, 3.f}, 1.f));
    // Tolerance 0 asks for equal values: one step of the last bit is a difference.
    EXPECT_TRUE(qxt::arrays_match("bits", {1.f, 0.f}, {1.f, -0.f}, 0.f));
    EXPECT_FALSE(qxt::arrays_match("bits", {1.f}, {std::nextafter(1.f, 2.f)}, 0.f));
}

// A backward pass that forgets the input gradient must be caught by the central differences.
LayerHarness *g_broken = nullptr;
void no_backward(layer, network_state) {}

TEST(LayerHarnessReports, AWrongBackwardPassFailsTheGradientCheck) {
    LayerHarness h(LayerCase{"broken", 3, 3, 1, "[activation]\nactivation=logistic"});
    h.net().layers[0].backward = no_backward;
    g_broken = &h;
    EXPECT_NONFATAL_FAILURE(g_broken->expect_gradients_match_differences(), "input gradient: ");
    g_broken = nullptr;
}

// Stand-in GPU slots for the logistic activation kind, so that the device side of the harness runs before the
// layer kinds have GPU paths of their own.
void logistic_forward_gpu(layer l, network_state s) {
    copy_ongpu(l.outputs * l.batch, s.input, 1, l.output_gpu, 1);
    activate_array_ongpu(l.output_gpu, l.outputs * l.batch, LOGISTIC);
}
void logistic_backward_gpu(layer l, network_state s) {
    gradient_array_ongpu(l.output_gpu, l.outputs * l.batch, LOGISTIC, l.delta_gpu);
    axpy_ongpu(l.outputs * l.batch, 1, l.delta_gpu, 1, s.delta, 1);
}

TEST(LayerHarnessReports, TheDeviceSideStepsALayerWithGpuSlots) {
    const LayerCase c{"device", 3, 3, 2, "[activation]\nactivation=logistic"};
    LayerHarness gpu(c, true);
    layer &l = gpu.net().layers[0];
    float *own_output_gpu = l.output_gpu, *own_delta_gpu = l.delta_gpu;  // the layer's own, put back below
    std::vector<float> zeros(static_cast<std::size_t>(l.outputs) * l.batch, 0.f);
    l.output_gpu = cuda_make_array(zeros.data(), zeros.size());
    l.delta_gpu = cuda_make_array(zeros.data(), zeros.size());
    l.forward_gpu = logistic_forward_gpu;
    l.backward_gpu = logistic_backward_gpu;
    EXPECT_EQ(gpu.missing_gpu_path(), "");
    const qxt::StepResult expected = LayerHarness(c).step();
    const qxt::StepResult actual = gpu.step();
    qxt::expect_steps_match(expected, actual, 1e-6f, c.name);
    EXPECT_FALSE(qxt::arrays_match("input delta", expected.input_delta, std::vector<float>(zeros.size(), 0.f), 1e-3f));
    cuda_free(l.output_gpu);
    cuda_free(l.delta_gpu);
    l.output_gpu = own_output_gpu;
    l.delta_gpu = own_delta_gpu;
}

TEST(LayerHarnessReports, AKindWithoutGpuSlotsIsNamed) {
    LayerHarness h(LayerCase{"no_gpu", 3, 3, 1, "[activation]\nactivation=logistic"}, true);
    h.net().layers[0].backward_gpu = nullptr;  // as a kind whose device backward is missing
    EXPECT_EQ(h.missing_gpu_path(), "activation");
}

}  // namespace qxt_layers_test_layer_harness
}  // namespace
