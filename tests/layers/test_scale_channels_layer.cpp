// Scale-channels and sam layers: worked products, gradients into both inputs, activations with kept arrays,
// resize and refused shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "layers/sam_layer.h"
#include "layers/scale_channels_layer.h"
#include "test_layer_fixtures.h"

namespace {
namespace qxt_layers_test_scale_channels_layer {

// The input holds one scale per channel (1 x 1 x 64) and the from layer 13 x 13 x 64 values, so a
// channel takes 13 * 13 = 169 consecutive values and index k * 169 + p is position p of channel k.
TEST(ScaleChannelsLayer, ScalesEachChannelAndSumsItsGradientOverPositions) {
    qxt::FakeNet fake;
    fake.add(13, 13, 64, 1, 1);
    layer l = make_scale_channels_layer(1, 0, 1, 1, 64, 13, 13, 64, 0);
    auto x = qxt::random_values(64, 2);
    std::vector<float> grad(64, 0.f);
    network_state s = qxt::host_state(x.data(), grad.data(), 1, fake.net());
    l.forward(l, s);
    const auto &from = fake.outputs[0];
    EXPECT_FLOAT_EQ(l.output[5 * 169 + 17], x[5] * from[5 * 169 + 17]);
    // Stands in for the gradient a following layer would leave here; a constant 0.5 makes the
    // expected gradients plain multiples of the other factor.
    std::fill(l.delta, l.delta + l.outputs, 0.5f);
    l.backward(l, s);
    for (int k : {0, 63}) {
        // A scale multiplies 169 outputs, so its gradient is the sum of output gradient times from
        // value over its channel. The sum gathers rounding, hence a tolerance instead of the float
        // comparison used for single products.
        float expect = 0;
        for (int p = 0; p < 169; ++p) expect += 0.5f * from[static_cast<std::size_t>(k * 169 + p)];
        EXPECT_NEAR(grad[static_cast<std::size_t>(k)], expect, 1e-4f);
    }
    // Nothing is summed on this side: a from value reaches one output, so its gradient is that
    // output's 0.5 times the scale of its channel.
    EXPECT_FLOAT_EQ(fake.deltas[0][3 * 169 + 7], x[3] * 0.5f);
    free_layer(l);
}

TEST(ScaleChannelsLayer, GradientsMatchFiniteDifferences) {
    struct Case {
        int type, scale_wh;
        ACTIVATION activation;
    };
    const Case cases[] = {{LAYER_SCALE_CHANNELS, 0, LINEAR}, {LAYER_SCALE_CHANNELS, 1, LOGISTIC},
                          {LAYER_SCALE_CHANNELS, 0, SWISH},  {LAYER_SAM, 0, LINEAR},
                          {LAYER_SAM, 0, MISH},              {LAYER_SAM, 0, LEAKY},
                          {LAYER_SCALE_CHANNELS, 0, HARD_MISH}, {LAYER_SAM, 0, HARD_MISH}};
    for (const Case &c : cases) {
        qxt::FakeNet fake;
        fake.add(3, 2, 4, 2, 1);
        // Three input shapes over the same 3 x 2 x 4 from layer: sam multiplies value by value (3
        // x 2 x 4), scale_wh takes one scale per position shared by the channels (3 x 2 x 1), and
        // the plain form one scale per channel (1 x 1 x 4).
        layer l = c.type == LAYER_SAM ? make_sam_layer(2, 0, 3, 2, 4, 3, 2, 4)
                  : c.scale_wh        ? make_scale_channels_layer(2, 0, 3, 2, 1, 3, 2, 4, 1)
                                      : make_scale_channels_layer(2, 0, 1, 1, 4, 3, 2, 4, 0);
        l.activation = c.activation;
        // The constructors take no activation, so it is set first; this call gets nothing but the
        // layer and must run after that to prepare what the chosen activation keeps.
        prepare_activation_input(&l);
        const network net = fake.net();
        auto x = qxt::random_values(static_cast<std::size_t>(l.w * l.h * l.c) * 2, 3);
        qxt::expect_input_gradient_matches(l, x, net);
        qxt::expect_backward_adds(l, x, net);
        network_state s = qxt::host_state(x.data(), nullptr, 1, net);
        const auto r = qxt::random_values(static_cast<std::size_t>(l.outputs) * 2, 9);
        // Backward adds into the from layer's gradient, so whatever earlier passes left there is
        // cleared before the single pass whose result is compared.
        std::fill(fake.deltas[0].begin(), fake.deltas[0].end(), 0.f);
        // Run for its side effect on fake.deltas[0]; the gradient it returns for x was already
        // checked above.
        qxt::input_gradient(l, s, static_cast<int>(x.size()), r);
        const std::vector<float> from_grad = fake.deltas[0];
        // Here x stays fixed and the from layer's stored outputs are varied in place. The same r
        // must serve both sides, as it is the output gradient of the analytic pass.
        qxt::expect_gradient_matches(l, s, fake.outputs[0].data(), static_cast<int>(from_grad.size()), r, from_grad);
        free_layer(l);
    }
}

TEST(ScaleChannelsLayer, ChannelNormalisingActivationsUseTheirOwnRoutines) {
    for (int type : {LAYER_SCALE_CHANNELS, LAYER_SAM})
        for (ACTIVATION a : {NORMALIZE_CHANNELS, NORMALIZE_CHANNELS_SOFTMAX, NORMALIZE_CHANNELS_SOFTMAX_MAXVAL}) {
            qxt::FakeNet fake;
            fake.add(3, 2, 4, 2, 1);
            // From values of at least 0.1 and inputs of at least 0.1 give products of at least
            // 0.01, so the channels that are normalised together are positive at each position.
            for (float &v : fake.outputs[0]) v = std::fabs(v) + 0.1f;
            layer l = type == LAYER_SAM ? make_sam_layer(2, 0, 3, 2, 4, 3, 2, 4)
                                        : make_scale_channels_layer(2, 0, 1, 1, 4, 3, 2, 4, 0);
            l.activation = a;
            prepare_activation_input(&l);
            auto x = qxt::random_values(static_cast<std::size_t>(l.w * l.h * l.c) * 2, 2, 0.1f, 1.f);
            std::vector<float> grad(x.size(), 0.f);
            SCOPED_TRACE(testing::Message() << type << " " << a);
            qxt::expect_channels_share_one(l, qxt::host_state(x.data(), grad.data(), 1, fake.net()),
                                           static_cast<int>(grad.size()));
            free_layer(l);
        }
}

TEST(ScaleChannelsLayer, ResizeFollowsTheFromLayer) {
    qxt::FakeNet fake;
    fake.add(4, 4, 3, 2, 1);
    layer l = make_scale_channels_layer(2, 0, 1, 1, 3, 4, 4, 3, 0);
    layer sam = make_sam_layer(2, 0, 4, 4, 3, 4, 4, 3);
    fake.resize(0, 6, 5, 2);
    // Taken after the from layer changed size, because the scale-channels resize gets its new
    // width and height from this network, while the sam resize is told 6 x 5 directly.
    network net = fake.net();
    resize_scale_channels_layer(&l, &net);
    resize_sam_layer(&sam, 6, 5);
    layer fresh = make_scale_channels_layer(2, 0, 1, 1, 3, 6, 5, 3, 0);
    layer fresh_sam = make_sam_layer(2, 0, 6, 5, 3, 6, 5, 3);
    // The input sizes differ: two images of 1 x 1 x 3 scales make 6 values, two images of 6 x 5 x
    // 3 for sam make 180.
    qxt::expect_same_forward(l, fresh, qxt::random_values(6, 3), net);
    qxt::expect_same_forward(sam, fresh_sam, qxt::random_values(180, 4), net);
    free_layer(l);
    free_layer(sam);
    free_layer(fresh);
    free_layer(fresh_sam);
}

TEST(ScaleChannelsLayerDeath, RefusesMismatchedShapes) {
    // A refused shape ends the process with code 1, so the statement runs in a child process and
    // nothing is left to free here. Without scale_wh the input must be 1 x 1.
    EXPECT_EXIT(make_scale_channels_layer(1, 0, 2, 2, 64, 13, 13, 64, 0), ::testing::ExitedWithCode(1),
                "w == 1 && h == 1");
    EXPECT_EXIT(make_scale_channels_layer(1, 0, 1, 1, 32, 13, 13, 64, 0), ::testing::ExitedWithCode(1),
                "l.out_c == l.c");
    // With scale_wh the rules turn around: the input must have one channel, and its width and
    // height must equal the from layer's.
    EXPECT_EXIT(make_scale_channels_layer(1, 0, 13, 13, 2, 13, 13, 64, 1), ::testing::ExitedWithCode(1), "c == 1");
    EXPECT_EXIT(make_scale_channels_layer(1, 0, 12, 13, 1, 13, 13, 64, 1), ::testing::ExitedWithCode(1),
                "l.out_w == l.w");
    EXPECT_EXIT(make_sam_layer(1, 0, 4, 4, 3, 4, 4, 2), ::testing::ExitedWithCode(1), "l.out_c == l.c");
    EXPECT_EXIT(make_sam_layer(1, 0, 4, 4, 3, 5, 4, 3), ::testing::ExitedWithCode(1), "l.w == l.out_w");
}

}  // namespace qxt_layers_test_scale_channels_layer
}  // namespace

// ---- The device passes ------------------------------------------------------------------------------------------
#if QX_GPU_HOST
#include "layers/layer_harness.h"

namespace {
namespace qxt_layers_test_scale_channels_layer {

using qxt::LayerCase;

LayerCase device(LayerCase c) {
    c.gpu = true;
    return c;
}

// Two pools of stride 1 with different windows: stacked, they give two layers of equal shape, as
// sam requires, but with different values to multiply.
const std::string kPoolA = "[maxpool]\nsize=2\nstride=1\n\n";
const std::string kPoolB = "[maxpool]\nsize=3\nstride=1\n\n";
// Layer 0 is the from layer; layer 1 its per-channel means (the scales).
const std::string kChannelScales = kPoolA + "[avgpool]\n\n";

// The from layer also feeds the scales, so its gradient collects both contributions.
const std::vector<LayerCase> &product_gpu_cases() {
    // Each entry gives a name, the input's width, height and channels, and the network text. In
    // sam_leaky the layer is number 2, so from=-2 means 2 - 2 = 0, the same from layer as from=0.
    static const std::vector<LayerCase> cases = {
        device({"scale_channels", 3, 3, 4, kChannelScales + "[scale_channels]\nfrom=0"}),
        device({"scale_channels_logistic", 4, 2, 3, kChannelScales + "[scale_channels]\nfrom=0\nactivation=logistic"}),
        device({"scale_channels_swish", 3, 3, 2, kChannelScales + "[scale_channels]\nfrom=0\nactivation=swish"}),
        device({"sam", 3, 3, 2, kPoolA + kPoolB + "[sam]\nfrom=0"}),
        device({"sam_mish", 2, 3, 3, kPoolA + kPoolB + "[sam]\nfrom=0\nactivation=mish"}),
        device({"sam_leaky", 3, 2, 2, kPoolA + kPoolB + "[sam]\nfrom=-2\nactivation=leaky"}),
    };
    return cases;
}

class ProductGpu : public ::testing::TestWithParam<LayerCase> {};

TEST_P(ProductGpu, DevicePassesMatchTheHostPasses) { qxt::expect_gpu_matches_cpu(GetParam()); }

// The case name becomes part of the test name, so it must be unique in the list and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, ProductGpu, ::testing::ValuesIn(product_gpu_cases()),
                         [](const ::testing::TestParamInfo<LayerCase> &info) { return std::string(info.param.name); });

// With scale_wh the device divides each contribution to the scales' gradient by the channel size (here 3 x 3),
// where the host adds the plain product; outputs and the from layer's own contribution agree.
TEST(ProductGpuLayer, ScaleWhDividesTheScalesGradientByTheChannelSize) {
    // Layer 1 reduces the two channels to one by a pool over depth, which yields the 3 x 3 x 1
    // scales that scale_wh needs; layer 2 is the product.
    const LayerCase c{"scale_wh", 3, 3, 2,
                      kPoolA + "[maxpool]\nmaxpool_depth=1\nout_channels=1\n\n[scale_channels]\nfrom=0\nscale_wh=1"};
    const qxt::StepResult host = qxt::LayerHarness(c).step();
    const qxt::StepResult dev = qxt::LayerHarness(c, true).step();
    EXPECT_TRUE(qxt::arrays_match("output", host.layers[2].output, dev.layers[2].output, 1e-5f));
    std::vector<float> scaled = dev.layers[1].delta;
    // Undoes the device's division by 3 * 3 = 9, which also enlarges rounding differences
    // ninefold.
    for (float &v : scaled) v *= 9.f;
    EXPECT_TRUE(qxt::arrays_match("scales' gradient", host.layers[1].delta, scaled, 1e-4f));
}

}  // namespace qxt_layers_test_scale_channels_layer
}  // namespace
#endif
