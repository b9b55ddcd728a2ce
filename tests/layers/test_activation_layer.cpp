// Activation layer: element-wise activation, its gradient added into the previous layer's gradient, and the
// special kinds routed to their own routines.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "layers/activation_layer.h"
#include "layers/layer_harness.h"
#include "test_conv_util.h"

namespace {
namespace qxt_layers_test_activation_layer {

using namespace convtest;

// Runs the activation layer directly through its constructor, forward and backward routines on
// hand-made states, then compares whole CPU and GPU steps through the harness, with the
// activation's name as the test parameter. In the direct tests, forward fills the layer's output,
// the test writes the delta by hand, and backward adds delta times slope into the buffer passed in
// the state. This helper captures stderr so that the constructor's message stays out of the test
// log.
layer build(int batch, int inputs, ACTIVATION a) {
    CaptureStderr();
    layer l = make_activation_layer(batch, inputs, a);
    GetCapturedStderr();
    return l;
}

TEST(ActivationLayer, ConstructorPrints) {
    CaptureStderr();
    // Built without the helper, because the message itself is under test. The size is per sample:
    // a batch of 2 still reports 7 outputs, not 14.
    OwnedLayer l(make_activation_layer(2, 7, RELU));
    EXPECT_EQ(GetCapturedStderr(), "Activation Layer: 7 inputs\n");
    EXPECT_EQ(l->type, LAYER_ACTIVATION);
    EXPECT_EQ(l->outputs, 7);
    EXPECT_EQ(l->update, nullptr);
}

TEST(ActivationLayer, ForwardAndBackwardValues) {
    // The slope is the derivative at x, which backward multiplies into the delta.
    struct Case {
        ACTIVATION a;
        float x, y, slope;
    } cases[] = {
        {LEAKY, -2.f, -0.2f, 0.1f},
        {LEAKY, 3.f, 3.f, 1.f},
        {LINEAR, -2.5f, -2.5f, 1.f},
        {RELU, -1.f, 0.f, 0.f},
    };
    for (const Case &c : cases) {
        OwnedLayer l(build(1, 1, c.a));
        float x = c.x;
        forward_activation_layer(l.l, make_state(&x, nullptr, nullptr, 1));
        EXPECT_FLOAT_EQ(l->output[0], c.y);
        // For LEAKY at -2 the slope is 0.1, so backward adds 2 * 0.1 and prev ends at 10.2; for
        // RELU at -1 it adds nothing and prev stays 10.
        l->delta[0] = 2.f;
        float prev = 10.f;  // another consumer's contribution stays
        backward_activation_layer(l.l, make_state(&x, &prev, nullptr, 1));
        EXPECT_FLOAT_EQ(prev, 10.f + 2.f * c.slope);
    }
}

TEST(ActivationLayer, SpecialKindsUseTheirOwnRoutines) {
    // Swish and mish: smooth, checked against finite differences; the generic routine would give 0.
    for (ACTIVATION a : {SWISH, MISH, HARD_MISH}) {
        OwnedLayer l(build(2, 3, a));
        auto x = random_vector(6, 3, -2, 2);
        forward_activation_layer(l.l, make_state(x.data(), nullptr, nullptr, 1));
        for (int i = 0; i < 6; ++i) {
            if (a == SWISH) {
                EXPECT_NEAR(l->output[i], x[i] / (1 + std::exp(-x[i])), 1e-5f);
            } else if (a == MISH) {
                EXPECT_NEAR(l->output[i], x[i] * std::tanh(std::log1p(std::exp(x[i]))), 1e-4f);
            }
            // HARD_MISH has no formula above, so this is its check on the output.
            EXPECT_NE(l->output[i], 0.f);
        }
        // With a delta of 1, dx holds the derivative itself and can be compared with a difference
        // quotient.
        for (int i = 0; i < 6; ++i) l->delta[i] = 1;
        std::vector<float> dx(6, 0.f);
        backward_activation_layer(l.l, make_state(x.data(), dx.data(), nullptr, 1));
        // The lambda below knows the swish and mish formulas, so HARD_MISH stops after its
        // backward call.
        if (a == HARD_MISH) continue;
        for (int i = 0; i < 6; ++i) {
                const float e = 1e-2f;
                float up = x[i] + e, down = x[i] - e;
                auto f = [a](float v) {
                    return a == SWISH ? v / (1 + std::exp(-v)) : v * std::tanh(std::log1p(std::exp(v)));
                };
                EXPECT_NEAR(dx[i], (f(up) - f(down)) / (2 * e), 2e-3f) << i;
            }
    }
    // Normalize-channels over a 2-channel 2×1 shape set by the reader: each position's channels sum to 1.
    OwnedLayer l(build(1, 4, NORMALIZE_CHANNELS));
    // The constructor receives just the count 4, so the channel split has to be set before
    // forward. Values lie plane by plane: outputs 0 and 2 are the first position in both channels,
    // 1 and 3 the second.
    l->h = l->out_h = 1;
    l->w = l->out_w = 2;
    l->c = l->out_c = 2;
    float x[4] = {1, 2, 3, 6};
    forward_activation_layer(l.l, make_state(x, nullptr, nullptr, 1));
    EXPECT_NEAR(l->output[0] + l->output[2], 1.f, 1e-3f);
    EXPECT_NEAR(l->output[1] + l->output[3], 1.f, 1e-3f);
    for (int i = 0; i < 4; ++i) l->delta[i] = 1;
    std::vector<float> dx(4, 0.f);
    backward_activation_layer(l.l, make_state(x, dx.data(), nullptr, 1));
}

// ---- Device passes against the host passes, one row per activation (the channel kinds on 4 channels) ----------

struct NamedActivation {
    // Serves as cfg value, case name and test name suffix, so it must be valid as each.
    const char *name;
};

class ActivationLayerGpu : public ::testing::TestWithParam<NamedActivation> {};

TEST_P(ActivationLayerGpu, ForwardAndAddedGradientMatchTheHost) {
    const std::string name = GetParam().name;
    qxt::LayerCase c{GetParam().name, 3, 2, 4, "[activation]\nactivation=" + name};
    // Without this flag the harness would instead check that the kind has no GPU passes.
    c.gpu = true;
    qxt::expect_gpu_matches_cpu(c);
}

const NamedActivation kActivations[] = {
    {"logistic"}, {"relu"}, {"relu6"}, {"leaky"}, {"tanh"}, {"elu"}, {"selu"}, {"gelu"}, {"loggy"},
    {"hardtan"}, {"lhtan"}, {"plse"}, {"stair"}, {"ramp"}, {"relie"}, {"revleaky"}, {"linear"},
    {"swish"}, {"mish"}, {"hard_mish"}, {"normalize_channels"}, {"normalize_channels_softmax"},
    {"normalize_channels_softmax_maxval"},
};

// GoogleTest needs suffixes that are unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, ActivationLayerGpu, ::testing::ValuesIn(kActivations),
                         [](const ::testing::TestParamInfo<NamedActivation> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace qxt_layers_test_activation_layer
}  // namespace
