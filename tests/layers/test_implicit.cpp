// Implicit layer: initial weights, constant output per image, the batch-summed gradient and the update.
#include <gtest/gtest.h>

#include <vector>

#include "layers/gpu_layer_util.h"
#include "layers/implicit_layer.h"
#include "test_conv_util.h"

namespace {
namespace qxt_layers_test_implicit {

using namespace convtest;

// Checks the implicit layer by writing its weights, delta and weight_updates by hand and calling
// forward, backward and update directly. The host passes get an empty network_state, since the
// expected results depend only on the layer's own arrays. Device tests fill the host arrays first,
// push them, run update_gpu and pull the results back before reading them. This helper swallows
// the constructor's message for tests that do not check it.
layer build(int batch, float mean, float std, int filters, int atoms) {
    CaptureStderr();
    layer l = make_implicit_layer(batch, 3, mean, std, filters, atoms);
    GetCapturedStderr();
    return l;
}

TEST(ImplicitLayer, ConstructorAndInitialWeights) {
    CaptureStderr();
    OwnedLayer l(make_implicit_layer(2, 3, 0, 0.2f, 128, 1));
    EXPECT_EQ(GetCapturedStderr(), "implicit Layer: 128 x 1 \t mean=0.00, std=0.20 \n");
    EXPECT_EQ(l->outputs, 128);
    EXPECT_EQ(l->out_c, 128);
    EXPECT_EQ(l->out_h, 1);
    // The weights are expected to stay within one std of the mean, and the factor 1.0001 leaves
    // room for float rounding.
    for (int i = 0; i < 128; ++i) EXPECT_LE(std::fabs(l->weights[i]), 0.2f * 1.0001f);
    // A std of 0 leaves every weight at the mean. The 4 filters times 3 atoms give 12 outputs,
    // with the atoms as the height.
    OwnedLayer constant(build(1, 0.7f, 0, 4, 3));
    EXPECT_EQ(constant->outputs, 12);
    EXPECT_EQ(constant->out_h, 3);
    for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(constant->weights[i], 0.7f);
}

TEST(ImplicitLayer, SameOutputForEveryImage) {
    OwnedLayer l(build(3, 0, 1, 5, 2));
    forward_implicit_layer(l.l, network_state{});
    for (int b = 0; b < 3; ++b)
        for (int i = 0; i < 10; ++i) EXPECT_EQ(l->output[b * 10 + i], l->weights[i]);
}

TEST(ImplicitLayer, GradientIsTheBatchSum) {
    OwnedLayer l(build(4, 0, 1, 6, 1));
    auto d = random_vector(24, 1);
    std::copy(d.begin(), d.end(), l->delta);
    // Starting one update at 1 shows that backward adds to the stored value instead of overwriting
    // it.
    l->weight_updates[0] = 1;
    backward_implicit_layer(l.l, network_state{});
    for (int i = 0; i < 6; ++i) {
        // Each image owns 6 consecutive deltas, so weight i collects entries i, 6 + i, 12 + i and
        // 18 + i.
        const float want = (i == 0 ? 1.f : 0.f) + d[i] + d[6 + i] + d[12 + i] + d[18 + i];
        EXPECT_NEAR(l->weight_updates[i], want, 1e-6f);
    }
    // Delta 1 everywhere over a batch of 4 adds 4 to every update.
    std::fill(l->delta, l->delta + 24, 1.f);
    std::vector<float> before(l->weight_updates, l->weight_updates + 6);
    backward_implicit_layer(l.l, network_state{});
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(l->weight_updates[i], before[i] + 4);
}

TEST(ImplicitLayer, UpdateRuleWithoutClipping) {
    OwnedLayer l(build(1, 0, 0, 1, 1));
    l->weights[0] = 3;
    l->weight_updates[0] = 40;
    l->clip = 0.5f;
    l->learning_rate_scale = 2;
    update_implicit_layer(l.l, 4, 0.5f, 0.9f, 0.01f);
    // Decay is multiplied by the batch because the step below divides by it: u = 40 - 0.12 =
    // 39.88, the weight becomes 3 + 0.25 * 39.88 = 12.97, and momentum keeps 35.892 for the next
    // step.
    const float u = 40 + -0.01f * 4 * 3;
    EXPECT_FLOAT_EQ(l->weights[0], 3 + 0.5f * 2 / 4 * u);
    EXPECT_FLOAT_EQ(l->weight_updates[0], u * 0.9f);
    // The weight ends far above the clip of 0.5, which shows that the host update ignores it.
    EXPECT_GT(l->weights[0], 0.5f);
}

#if QX_GPU_HOST
// ---- Device passes ------------------------------------------------------------------------------------------------

class ImplicitLayerGpu : public qxgpu::GpuLayerTest {};

// The host's worked update on the device, then the clip that only the device applies.
TEST_F(ImplicitLayerGpu, UpdateRuleThenClip) {
    for (float clip : {0.f, 0.5f}) {
        layer l = qxgpu::build(true, [] { return make_implicit_layer(1, 3, 0, 0, 1, 1); });
        ASSERT_NE(l.update_gpu, nullptr);
        l.weights[0] = 3;
        l.weight_updates[0] = 40;
        l.train = 1;
        push_implicit_layer(l);
        l.clip = clip;
        l.learning_rate_scale = 2;
        l.update_gpu(l, 4, 0.5f, 0.9f, 0.01f, 1);
        pull_implicit_layer(l);
        const float u = 40 + -0.01f * 4 * 3;
        // A clip of 0 means no limit, so the weight reaches 12.97; with 0.5 it is cut to 0.5.
        EXPECT_FLOAT_EQ(l.weights[0], clip ? clip : 3 + 0.5f * 2 / 4 * u);
        // The clip applies to the weight only, so the kept update is the same in both rounds.
        EXPECT_FLOAT_EQ(l.weight_updates[0], u * 0.9f);
        free_layer(l);
    }
}

TEST_F(ImplicitLayerGpu, NonFiniteUpdatesAreDroppedAndNonFiniteWeightsReplaced) {
    layer l = qxgpu::build(true, [] { return make_implicit_layer(1, 3, 0, 0, 2, 1); });
    l.weights[0] = NAN;
    l.weights[1] = 1;
    l.weight_updates[0] = 0;
    l.weight_updates[1] = INFINITY;
    l.train = 1;
    push_implicit_layer(l);
    // With decay 0, weight 1 can stay at 1 only if its infinite update adds nothing.
    l.update_gpu(l, 1, 0.1f, 0, 0, 1);
    pull_implicit_layer(l);
    EXPECT_FLOAT_EQ(l.weights[0], 1.f);  // 1 / (index + 1)
    EXPECT_FLOAT_EQ(l.weights[1], 1.f);
    // Momentum 0 times infinity would give NaN, so a plain 0 shows that the update was cleared and
    // not just scaled.
    EXPECT_EQ(l.weight_updates[1], 0.f);
    free_layer(l);
}
#endif

}  // namespace qxt_layers_test_implicit
}  // namespace
