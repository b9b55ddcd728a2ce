// Convolutional layer on the host: sizes, forward against a direct convolution, the backward pass against its
// adjoint and finite differences, accumulation into the previous gradient, the update rule, resize, sharing and
// the summary line.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "layers/connected_layer.h"
#include "layers/convolutional/convolutional_layer.h"
#include "math/col2im.h"
#include "math/gemm.h"
#include "math/im2col.h"
#include "image_test_support.h"
#include "test_conv_util.h"

namespace {
namespace qxt_layers_convolutional_test_conv {

using namespace convtest;

// Builds a layer from a shape and swallows what the constructor prints. It opens both captures
// itself, so it must not be called while a test is capturing. The result is a plain layer whose
// arrays the caller has to release, normally by wrapping it in an OwnedLayer.
layer build(const ConvShape &s, ACTIVATION a, int train, int bn = 0, int antialiasing = 0, int xnor = 0,
            layer *share = nullptr, int binary = 0) {
    CaptureStderr();
    CaptureStdout();
    // The arguments are positional and many share a type: height comes before width, and stride_x
    // before stride_y. A swapped pair would still compile.
    layer l = make_convolutional_layer(s.batch, 1, s.h, s.w, s.c, s.n, s.groups, s.size, s.stride_x, s.stride_y,
                                       s.dilation, s.pad, a, bn, binary, xnor, 0, 0, 0, antialiasing, share, 0, 0,
                                       train);
    GetCapturedStdout();
    GetCapturedStderr();
    return l;
}

// workspace_size counts bytes. The extra element covers a remainder lost in the division and keeps
// the vector from being empty when the layer needs no workspace.
std::vector<float> workspace_for(const layer &l) { return std::vector<float>(l.workspace_size / sizeof(float) + 1); }

ConvShape effective(const ConvShape &s) {
    // The direct convolution takes the padding literally, so it gets the padding the layer really
    // applies: pad 1 with dilation 2 becomes 2. With dilation 1 nothing changes.
    ConvShape e = s;
    e.pad = s.pad * s.dilation;  // the unrolling pads by pad·dilation
    return e;
}

TEST(ConvSize, OutputSizeRule) {
    // The sizes follow (h + 2·pad·dilation − dilation·(size − 1) − 1) / stride + 1, rounded down.
    // For h 7, size 3, pad 2, dilation 2 that is (7 + 8 − 4 − 1) / 1 + 1 = 11; for h 8, size 1,
    // stride 2 it is 7 / 2 + 1 = 4.
    struct Case {
        int h, size, pad, stride, dilation, expect;
    } cases[] = {
        {5, 5, 1, 2, 1, 2},    // 5×5, size 5, pad 1, stride 2
        {7, 3, 1, 1, 1, 7},    // size 3, pad 1 keeps the size
        {7, 3, 1, 1, 2, 7},    // and so does dilation 2 with pad 1
        {7, 3, 2, 1, 2, 11},   // dilation 2, padding 2: the size the dilated unrolling produces
        {8, 1, 0, 2, 1, 4},
        {9, 3, 0, 2, 1, 4},
    };
    for (const Case &c : cases) {
        // The fields run batch, c, h, w, n, groups, size, stride_x, stride_y, dilation, pad. The
        // two filters give the factor 2 in outputs below.
        ConvShape s{1, 2, c.h, c.h, 2, 1, c.size, c.stride, c.stride, c.dilation, c.pad};
        OwnedLayer l(build(s, LINEAR, 0));
        EXPECT_EQ(l->out_h, c.expect) << "h " << c.h << " size " << c.size << " pad " << c.pad;
        EXPECT_EQ(l->out_w, c.expect);
        EXPECT_EQ(l->outputs, c.expect * c.expect * 2);
    }
}

TEST(ConvConstructor, GroupsAndInitialWeights) {
    {
        OwnedLayer l(build({1, 4, 5, 5, 4, 0, 3, 1, 1, 1, 1}, LINEAR, 0));
        EXPECT_EQ(l->groups, 1);  // groups 0 becomes 1
        // 4 filters over 4 input channels with 3 x 3 weights each, 144 in all. Dividing by a group
        // count of 0 on the way here would have failed.
        EXPECT_EQ(l->nweights, 4 * 4 * 9);
    }
    {
        // Two groups are asked for, so the 1 below shows that the request is overridden.
        OwnedLayer l(build({1, 4, 5, 5, 4, 2, 3, 1, 1, 1, 1}, LINEAR, 0, 0, 0, /*xnor=*/1));
        EXPECT_EQ(l->groups, 1);  // xnor forces one group
    }
    {
        // Binary and xnor together: one binarized copy (a second would leak), the char copy and the means.
        OwnedLayer l(build({1, 4, 5, 5, 4, 1, 3, 1, 1, 1, 1}, LINEAR, 0, 0, 0, /*xnor=*/1, nullptr, /*binary=*/1));
        EXPECT_NE(l->binary_weights, nullptr);
        EXPECT_NE(l->cweights, nullptr);
        EXPECT_NE(l->mean_arr, nullptr);
    }
    // Layers with these normalizing activations start with every weight at 1 instead of random
    // values.
    for (ACTIVATION a : {NORMALIZE_CHANNELS, NORMALIZE_CHANNELS_SOFTMAX, NORMALIZE_CHANNELS_SOFTMAX_MAXVAL}) {
        OwnedLayer l(build({1, 3, 4, 4, 2, 1, 3, 1, 1, 1, 1}, a, 0));
        for (int i = 0; i < l->nweights; ++i) ASSERT_EQ(l->weights[i], 1.0f);
    }
    {
        OwnedLayer l(build({1, 3, 4, 4, 8, 1, 3, 1, 1, 1, 1}, LEAKY, 0));
        // The random start is bounded by √(2 / (size·size·c)). With 9 · 3 = 27 inputs per filter
        // that is about 0.272, and the factor leaves room for rounding.
        const float bound = std::sqrt(2.f / 27.f) * 1.0001f;
        for (int i = 0; i < l->nweights; ++i) ASSERT_LE(std::fabs(l->weights[i]), bound);
    }
}

TEST(ConvConstructor, SummaryLines) {
    struct Case {
        ConvShape s;
        int xnor;
        const char *expect;
    } cases[] = {
        {{1, 4, 8, 8, 4, 2, 3, 2, 1, 1, 1}, 0, "conv      4/   2  3x 3/ 2x 1    8 x   8 x   4 ->    4 x   8 x   4"},
        {{1, 4, 8, 8, 6, 1, 3, 1, 1, 2, 1}, 0, "conv      6       3 x 3/ 1(2)   8 x   8 x   4 ->    8 x   8 x   6"},
        {{1, 4, 8, 8, 6, 1, 3, 1, 1, 1, 1}, 0, "conv      6       3 x 3/ 1      8 x   8 x   4 ->    8 x   8 x   6"},
        {{1, 4, 8, 8, 6, 1, 3, 1, 1, 1, 1}, 1, "convX     6       3 x 3/ 1      8 x   8 x   4 ->    8 x   8 x   6"},
    };
    for (const Case &c : cases) {
        // The constructor is called directly because build() would swallow the summary line that
        // is being tested.
        CaptureStderr();
        layer built = make_convolutional_layer(1, 1, c.s.h, c.s.w, c.s.c, c.s.n, c.s.groups, c.s.size, c.s.stride_x,
                                               c.s.stride_y, c.s.dilation, c.s.pad, LEAKY, 0, 0, c.xnor, 0, 0, 0, 0,
                                               nullptr, 0, 0, 0);
        OwnedLayer l(built);
        const std::string err = GetCapturedStderr();
        // The expected text is searched for inside the output, so whatever else is printed around
        // it does not matter.
        EXPECT_NE(err.find(c.expect), std::string::npos) << err;
        // Each weight costs one multiply and one add at every output position. The plain 6-filter
        // case has 216 weights and 64 positions, so 2 · 216 · 64 = 27648 operations, given in
        // billions. Groups are already accounted for in nweights, and an xnor layer is credited
        // with a 32nd.
        const double plain = 2.0 * l->nweights * l->out_h * l->out_w / 1e9;
        EXPECT_FLOAT_EQ(l->bflops, (float)(c.xnor ? (float)plain / 32 : plain));
    }
    // The kind tag of the other options.
    struct Tag {
        // bin_output adds a B to the xnor tag. When xnor and assisted excitation are both set,
        // xnor decides the tag; the trailing space in "convX " proves that no further letter
        // follows.
        int xnor, bin_output, assisted_excitation;
        const char *expect;
    } tags[] = {{1, 1, 0, "convXB"}, {0, 0, 1, "convAE"}, {1, 0, 1, "convX "}};
    for (const Tag &t : tags) {
        CaptureStderr();
        OwnedLayer l(make_convolutional_layer(1, 1, 8, 8, 4, 2, 1, 3, 1, 1, 1, 1, LEAKY, 0, 0, t.xnor, 0,
                                              t.bin_output, 0, 0, nullptr, t.assisted_excitation, 0, 0));
        const std::string err = GetCapturedStderr();
        // The tag has to stand at the very start of the line.
        EXPECT_EQ(err.rfind(t.expect, 0), 0u) << err;
    }
}

// Forward against the direct convolution, over groups, dilation, unequal strides and padding, batch 2.
TEST(ConvForward, MatchesDirectConvolution) {
    // The 1×1 cases matter because such a layer can multiply directly on its input, which is only
    // right with stride 1 both ways and no padding. The other 1×1 rows break one of these
    // conditions each.
    const ConvShape cases[] = {
        // batch c h w n groups size sx sy dil pad
        {2, 3, 7, 6, 4, 1, 3, 1, 1, 1, 1},
        {2, 4, 7, 6, 6, 2, 3, 1, 1, 1, 1},  // groups
        {2, 4, 7, 7, 4, 4, 3, 1, 1, 1, 1},  // depthwise
        {2, 3, 9, 8, 2, 1, 3, 1, 1, 2, 1},  // dilation 2, 2·pad = size − 1
        {2, 3, 8, 9, 3, 1, 3, 2, 1, 1, 1},  // stride_x ≠ stride_y
        {2, 3, 8, 9, 3, 1, 3, 1, 3, 1, 0},
        {2, 2, 6, 5, 3, 1, 5, 2, 2, 1, 2},
        {2, 3, 5, 4, 2, 1, 1, 1, 1, 1, 0},  // in-place 1×1
        {2, 3, 5, 4, 2, 1, 1, 1, 1, 1, 1},  // 1×1 with padding: must unroll
        {2, 3, 6, 6, 2, 1, 1, 1, 2, 1, 0},  // 1×1 with stride_y 2: must unroll
        {2, 3, 6, 6, 2, 1, 1, 2, 1, 1, 0},
    };
    for (const ConvShape &s : cases) {
        OwnedLayer l(build(s, LINEAR, 0));
        // The seeds are fixed, so a failure repeats with the same numbers.
        auto w = random_vector(l->nweights, 1);
        std::copy(w.begin(), w.end(), l->weights);
        auto bias = random_vector(l->n, 2);
        std::copy(bias.begin(), bias.end(), l->biases);
        // inputs counts one image only, so buffers for the whole batch are multiplied by batch
        // here and throughout.
        auto x = random_vector((size_t)s.batch * l->inputs, 3);
        auto ws = workspace_for(l.l);
        // The state carries the input, the gradient to add to (null when none is wanted), the
        // workspace and the training flag. The layer does not allocate a workspace here, so ws has
        // to outlive the call.
        forward_convolutional_layer(l.l, make_state(x.data(), nullptr, ws.data(), 0));
        auto expect = direct_convolution(effective(s), x.data(), w.data());
        ASSERT_EQ(expect.size(), (size_t)l->outputs * s.batch);
        const int plane = l->out_h * l->out_w;
        for (size_t i = 0; i < expect.size(); ++i) {
            // The output runs image by image, filter by filter, plane by plane, and the direct sum
            // knows no bias. In the first case a plane has 42 values, so i = 210 is plane 5, and 5
            // % 4 = 1 is filter 1 of the second image.
            const float want = expect[i] + bias[(i / plane) % l->n];
            // The tolerance is absolute for small values and grows with the value for large ones.
            ASSERT_NEAR(l->output[i], want, 1e-5f * (1 + std::fabs(want)))
                << "case c" << s.c << " g" << s.groups << " size" << s.size << " sx" << s.stride_x << " sy"
                << s.stride_y << " d" << s.dilation << " p" << s.pad << " at " << i;
        }
    }
}

TEST(ConvForward, DilationWithWidePaddingStaysInsideTheWorkspace) {
    // size 3, dilation 2, padding 2: the unrolling pads by 4 and produces (h+4)² columns; the output and the
    // workspace must be sized for that (under AddressSanitizer an undersized workspace is an overrun).
    const ConvShape s{1, 2, 6, 6, 3, 1, 3, 1, 1, 2, 2};
    OwnedLayer l(build(s, LINEAR, 0));
    // Padding 2 · 2 = 4 on both sides makes 14, the dilated filter spans 5, and 14 − 5 + 1 = 10.
    ASSERT_EQ(l->out_h, 10);
    // Sized to exactly what the layer asks for, without the spare element of workspace_for, so
    // that one write too many falls outside the buffer.
    std::vector<float> ws(l->workspace_size / sizeof(float));
    auto x = random_vector(l->inputs, 4);
    forward_convolutional_layer(l.l, make_state(x.data(), nullptr, ws.data(), 0));
    std::vector<float> w(l->weights, l->weights + l->nweights);
    auto expect = direct_convolution(effective(s), x.data(), w.data());
    // No bias is added to the expected values: the comparison relies on a new layer starting with
    // biases of 0.
    for (size_t i = 0; i < expect.size(); ++i) ASSERT_NEAR(l->output[i], expect[i], 1e-5f);
}

TEST(ConvForward, OneByOneOverOnePixelEqualsConnectedLayer) {
    // Five channels over a single pixel and three filters of size 1: each output is a weighted sum
    // of the five inputs, which is what a connected layer computes.
    const ConvShape s{2, 5, 1, 1, 3, 1, 1, 1, 1, 1, 0};
    OwnedLayer l(build(s, LEAKY, 0));
    CaptureStderr();
    OwnedLayer fc(make_connected_layer(2, 1, 5, 3, LEAKY, 0));
    GetCapturedStderr();
    // Both layers keep 5 weights per output, one output after another, so the 15 values can be
    // copied as they stand.
    std::copy(l->weights, l->weights + 15, fc->weights);
    auto bias = random_vector(3, 6);
    std::copy(bias.begin(), bias.end(), l->biases);
    std::copy(bias.begin(), bias.end(), fc->biases);
    auto x = random_vector(10, 5);
    auto ws = workspace_for(l.l);
    forward_convolutional_layer(l.l, make_state(x.data(), nullptr, ws.data(), 0));
    forward_connected_layer(fc.l, make_state(x.data(), nullptr, nullptr, 0));
    // The convolution sums with fused multiply-adds, the connected layer with separate roundings: equal up to
    // the roundings of sums of order 1 (a relative check fails where the random weights make the sum cancel).
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(l->output[i], fc->output[i], 1e-6f) << i;
}

// Runs forward then backward with output gradient −g (delta is the negative gradient of L = ⟨output, g⟩).
struct Backprop {
    // The gradient of the loss by the input with its sign reversed, one value per input value;
    // run() resizes and refills it.
    std::vector<float> dx;
    void run(layer &l, std::vector<float> &x, const std::vector<float> &g, std::vector<float> &ws, bool with_dx) {
        forward_convolutional_layer(l, make_state(x.data(), nullptr, ws.data(), 1));
        // Only g.size() values are set. For an anti-aliased layer g covers the smaller blurred
        // output, so the rest of delta keeps what it held before.
        for (size_t i = 0; i < g.size(); ++i) l.delta[i] = -g[i];
        // The backward pass adds to the input gradient, so it has to start at zero.
        dx.assign(x.size(), 0.f);
        backward_convolutional_layer(l, make_state(x.data(), with_dx ? dx.data() : nullptr, ws.data(), 1));
    }
};

double loss(layer &l, std::vector<float> &x, const std::vector<float> &g, std::vector<float> &ws) {
    forward_convolutional_layer(l, make_state(x.data(), nullptr, ws.data(), 0));
    // Runs with the training flag off, which makes no difference for layers without batch
    // normalization. A forward pass does not touch the gradients already collected, so it can be
    // repeated between comparisons.
    return dot(l.output, g.data(), g.size());
}

// Compares the gradients of one backward pass with difference quotients of the loss, for the
// inputs, the weights and the biases. `what` is added to every failure message inside the helper.
void check_finite_differences(const ConvShape &s, ACTIVATION a, int antialiasing, const char *what) {
    SCOPED_TRACE(what);
    OwnedLayer l(build(s, a, 1, 0, antialiasing));
    auto bias = random_vector(l->n, 7, -.2f, .2f);
    std::copy(bias.begin(), bias.end(), l->biases);
    auto x = random_vector((size_t)s.batch * l->inputs, 8);
    // The loss reads what the next layer reads: the blurred output of an anti-aliased layer.
    const layer &last = antialiasing ? *l->input_layer : l.l;
    // g is sized by the layer that produces the final output: with anti-aliasing and stride 2 the
    // blur has fewer values than the convolution before it.
    auto g = random_vector((size_t)last.outputs * s.batch, 9);
    auto ws = workspace_for(l.l);
    // If the blur's gradient were added to these leftovers instead of replacing them, every
    // gradient of the convolution would be off by an amount the checks below cannot miss.
    if (antialiasing) std::fill(l->delta, l->delta + (size_t)l->outputs * s.batch, 123.f);  // stale values
    Backprop bp;
    bp.run(l.l, x, g, ws, true);
    // The lambda holds x and the layer by reference, so it sees each value the moment the checks
    // change it.
    auto f = [&] { return loss(l.l, x, g, ws); };
    expect_negative_derivatives(x.data(), bp.dx.data(), x.size(), 3, f, "input");
    expect_negative_derivatives(l->weights, l->weight_updates, l->nweights, 2, f, "weight");
    expect_negative_derivatives(l->biases, l->bias_updates, l->n, 1, f, "bias");
}

TEST(ConvBackward, FiniteDifferences) {
    // All these activations are smooth. One with a kink would make a difference quotient wrong
    // whenever the step crossed it.
    check_finite_differences({2, 4, 6, 5, 4, 2, 3, 2, 1, 1, 1}, LOGISTIC, 0, "groups, unequal strides");
    check_finite_differences({2, 2, 7, 7, 3, 1, 3, 1, 1, 2, 1}, TANH, 0, "dilation");
    check_finite_differences({1, 3, 5, 5, 2, 1, 1, 1, 1, 1, 0}, SWISH, 0, "1x1, swish");
    check_finite_differences({1, 2, 5, 5, 3, 1, 3, 1, 1, 1, 1}, MISH, 0, "mish");
    check_finite_differences({2, 2, 6, 6, 3, 1, 3, 2, 2, 1, 1}, LOGISTIC, 1, "anti-aliased, stride 2");
    check_finite_differences({1, 2, 6, 6, 2, 1, 3, 2, 2, 1, 1}, LOGISTIC, 2, "anti-aliased, 2x2 blur");
}

// With batch normalization the backward pass follows the biased-variance derivative while the forward uses the
// unbiased estimate, so finite differences agree to O(1/N) only (N = 2·6·6 = 72 values per filter here).
// Logistic takes the activation's own gradient pass; leaky rides on the normalization's first pass (its
// channels are shifted wholly below or above the kink, so that both slopes are seen and no difference step
// crosses it) and linear skips the activation's pass.
struct BatchNormalizedCase {
    ACTIVATION activation;
    // One scale and one bias for each of the three filters.
    float scales[3], biases[3];
};

class ConvBackwardBatchNormalized : public ::testing::TestWithParam<BatchNormalizedCase> {};

INSTANTIATE_TEST_SUITE_P(Activations, ConvBackwardBatchNormalized,
                         ::testing::Values(BatchNormalizedCase{LOGISTIC, {0.5f, 1.5f, 2.5f}, {0.f, 0.1f, 0.2f}},
                                           BatchNormalizedCase{LEAKY, {0.5f, 0.75f, 1.f}, {-5.f, 5.f, -6.f}},
                                           BatchNormalizedCase{LINEAR, {0.5f, 1.5f, 2.5f}, {0.f, 0.1f, 0.2f}}));

TEST_P(ConvBackwardBatchNormalized, AgreesWithFiniteDifferencesToOrderOneOverN) {
    const BatchNormalizedCase &c = GetParam();
    const ConvShape s{2, 2, 6, 6, 3, 1, 3, 1, 1, 1, 1};
    // The two ones switch on training and batch normalization. Without training the layer would
    // have no arrays for the statistics of the batch.
    OwnedLayer l(build(s, c.activation, 1, 1));
    for (int f = 0; f < 3; ++f) {
        l->scales[f] = c.scales[f];
        l->biases[f] = c.biases[f];
    }
    auto x = random_vector((size_t)s.batch * l->inputs, 81);
    auto g = random_vector((size_t)s.batch * l->outputs, 82, 0.f, 1.f);
    auto ws = workspace_for(l.l);
    // Hides the free function of the same name and runs with the training flag on, so that mean
    // and variance are recomputed from the batch and follow each changed input. The rolling
    // statistics drift with every call, but this output does not read them.
    auto loss = [&] {
        forward_convolutional_layer(l.l, make_state(x.data(), nullptr, ws.data(), 1));
        return dot(l->output, g.data(), g.size());
    };
    // Called for its effect: it leaves the output and the batch statistics that the backward pass
    // needs.
    loss();
    for (size_t i = 0; i < g.size(); ++i) l->delta[i] = -g[i];
    std::vector<float> dx(x.size(), 0.f);
    backward_convolutional_layer(l.l, make_state(x.data(), dx.data(), ws.data(), 1));
    // The gradients are copied before the checks, which run the forward pass many times over.
    std::vector<float> wu(l->weight_updates, l->weight_updates + l->nweights);
    std::vector<float> su(l->scale_updates, l->scale_updates + 3), bu(l->bias_updates, l->bias_updates + 3);
    // The tolerance is 5 % of the largest derivative in the array, not of each one: the mismatch
    // of order 1/72, about 1.4 %, is large relative to derivatives that nearly cancel. The
    // numerical values are therefore all computed first.
    auto check = [&](float *values, const float *got, size_t n, const char *what) {
        std::vector<double> num(n);
        double scale = 0;
        for (size_t i = 0; i < n; ++i) {
            // The step is large for a derivative, because the loss is a float sum over many
            // outputs and a smaller step would drown in its rounding.
            num[i] = central_difference(values[i], loss, 1e-2f);
            scale = std::max(scale, std::fabs(num[i]));
        }
        // The layer stores negative gradients, hence the minus sign.
        for (size_t i = 0; i < n; ++i) ASSERT_NEAR(got[i], -num[i], 0.05 * scale) << what << " " << i;
    };
    check(x.data(), dx.data(), x.size(), "input");
    check(l->weights, wu.data(), l->nweights, "weight");
    check(l->scales, su.data(), 3, "scale");
    check(l->biases, bu.data(), 3, "bias");
}

// A linear layer is y = A·x, and its backward pass must multiply by A transposed, so ⟨A·x, d⟩ =
// ⟨x, Aᵀ·d⟩ for any x and d. This checks the input gradient with two dot products and no
// difference quotients.
TEST(ConvBackward, AdjointOfTheForward) {
    const ConvShape cases[] = {
        {2, 4, 7, 6, 6, 2, 3, 2, 1, 1, 1},
        {1, 3, 9, 9, 2, 1, 3, 1, 2, 2, 1},
        {1, 3, 6, 6, 2, 1, 1, 1, 1, 1, 0},
        {1, 2, 6, 7, 2, 1, 5, 3, 2, 1, 2},
    };
    for (const ConvShape &s : cases) {
        OwnedLayer l(build(s, LINEAR, 1));
        // A bias would add a constant to the output, and the identity holds only for a purely
        // linear map.
        std::fill(l->biases, l->biases + l->n, 0.f);
        auto x = random_vector((size_t)s.batch * l->inputs, 11);
        auto d = random_vector((size_t)s.batch * l->outputs, 12);
        auto ws = workspace_for(l.l);
        forward_convolutional_layer(l.l, make_state(x.data(), nullptr, ws.data(), 1));
        const double lhs = dot(l->output, d.data(), d.size());
        // Here d goes in without a sign change: the pass only carries delta back through the
        // weights, so dx becomes Aᵀ·d directly.
        std::copy(d.begin(), d.end(), l->delta);
        std::vector<float> dx(x.size(), 0.f);
        backward_convolutional_layer(l.l, make_state(x.data(), dx.data(), ws.data(), 1));
        const double rhs = dot(x.data(), dx.data(), x.size());
        // Relative to the product itself, with 1 added so that a product near zero still leaves
        // room for rounding.
        EXPECT_NEAR(lhs, rhs, 1e-4 * (1 + std::fabs(lhs))) << "groups " << s.groups << " size " << s.size;
    }
}

// The weight gradient of images long enough to be split into column slices (and a 1x1 layer multiplied in
// place), against the direct sum: weight i's gradient is the output of the convolution with weight i alone, dotted
// with the output gradient.
TEST(ConvBackward, WeightGradientMatchesTheDirectSum) {
    const ConvShape cases[] = {
        {2, 3, 40, 32, 4, 1, 3, 1, 1, 1, 1},  // 1280 positions: two slices
        {1, 4, 33, 64, 4, 2, 3, 1, 1, 1, 1},  // 2112 positions, groups: four slices
        {2, 5, 24, 48, 3, 1, 1, 1, 1, 1, 0},  // 1x1 on the input itself
    };
    for (const ConvShape &s : cases) {
        OwnedLayer l(build(s, LINEAR, 1));
        auto x = random_vector((size_t)s.batch * l->inputs, 31);
        auto d = random_vector((size_t)s.batch * l->outputs, 32);
        auto ws = workspace_for(l.l);
        // No forward pass is needed first: with a linear activation and no normalization, the
        // weight gradient depends on the input and delta alone.
        std::copy(d.begin(), d.end(), l->delta);
        std::fill(l->weight_updates, l->weight_updates + l->nweights, 0.f);
        // The null gradient means that nothing is passed further back; the weight gradient must
        // still be computed.
        backward_convolutional_layer(l.l, make_state(x.data(), nullptr, ws.data(), 1));
        // The output is a sum of each weight times a fixed response. Setting one weight to 1 and
        // the rest to 0 yields that response, and its product with d is the gradient of that
        // weight. Resetting it after each round keeps exactly one weight set.
        std::vector<float> unit(l->nweights, 0.f);
        std::vector<double> want(l->nweights);
        double largest = 0;
        for (int i = 0; i < l->nweights; ++i) {
            unit[i] = 1;
            // The shape is used as it stands because every case here has dilation 1, where the
            // padding needs no adjustment.
            const std::vector<float> out = direct_convolution(s, x.data(), unit.data());
            unit[i] = 0;
            want[i] = dot(out.data(), d.data(), d.size());
            // The tolerance refers to the largest gradient of the layer, since small ones are the
            // remains of large terms that cancel.
            largest = std::max(largest, std::fabs(want[i]));
        }
        for (int i = 0; i < l->nweights; ++i)
            ASSERT_NEAR(l->weight_updates[i], want[i], 1e-5 * largest) << "case c=" << s.c << " weight " << i;
    }
}

TEST(ConvBackward, AddsIntoThePreviousGradient) {
    const ConvShape s{2, 4, 6, 6, 4, 2, 3, 1, 2, 1, 1};
    OwnedLayer l(build(s, LINEAR, 1));
    auto x = random_vector((size_t)s.batch * l->inputs, 21);
    auto d = random_vector((size_t)s.batch * l->outputs, 22);
    auto ws = workspace_for(l.l);
    forward_convolutional_layer(l.l, make_state(x.data(), nullptr, ws.data(), 1));

    // delta is filled again before each pass, because a backward pass may alter it in place.
    std::copy(d.begin(), d.end(), l->delta);
    std::vector<float> once(x.size(), 0.f);
    backward_convolutional_layer(l.l, make_state(x.data(), once.data(), ws.data(), 1));
    // Copied now, because the next pass adds into the same arrays.
    std::vector<float> w_once(l->weight_updates, l->weight_updates + l->nweights);
    std::vector<float> b_once(l->bias_updates, l->bias_updates + l->n);

    // A pre-filled gradient ends at v + gradient; a second pass doubles every accumulated gradient.
    auto v = random_vector(x.size(), 23);
    std::vector<float> acc = v;
    std::copy(d.begin(), d.end(), l->delta);
    // weight_updates and bias_updates are deliberately not cleared in between, which is why twice
    // the single gradient is expected.
    backward_convolutional_layer(l.l, make_state(x.data(), acc.data(), ws.data(), 1));
    for (size_t i = 0; i < acc.size(); ++i) ASSERT_NEAR(acc[i], v[i] + once[i], 1e-5f) << i;
    for (int i = 0; i < l->nweights; ++i) ASSERT_NEAR(l->weight_updates[i], 2 * w_once[i], 1e-5f) << i;
    for (int i = 0; i < l->n; ++i) ASSERT_NEAR(l->bias_updates[i], 2 * b_once[i], 1e-5f) << i;
}

// The backward multiplies run on the layers' fused multiply; against the same products on the exact exported
// gemm (unrolled columns, weight gradient, weights^T x delta, col2im), for the weight updates and the input
// gradient, relative to the largest magnitude of each.
TEST(ConvBackward, FusedProductsMatchTheExactGemm) {
    const ConvShape cases[] = {
        {1, 8, 12, 12, 16, 1, 3, 1, 1, 1, 1},   // plain 3x3
        {2, 8, 11, 13, 12, 4, 3, 1, 1, 1, 1},   // groups, batch 2
        {2, 6, 16, 14, 10, 1, 3, 2, 2, 1, 1},   // stride 2
        {2, 16, 9, 9, 24, 1, 1, 1, 1, 1, 0},    // 1x1 on the input itself
        {1, 3, 48, 48, 16, 1, 3, 1, 1, 1, 1},   // long image: the weight gradient in column slices
        {2, 64, 6, 6, 300, 1, 3, 1, 1, 1, 1},   // a gradient large enough to be tiled over the threads
    };
    for (const ConvShape &s : cases) {
        OwnedLayer l(build(s, LINEAR, 1));
        auto x = random_vector((size_t)s.batch * l->inputs, 41);
        auto d = random_vector((size_t)s.batch * l->outputs, 42);
        auto ws = workspace_for(l.l);
        // As with any linear layer, the backward pass needs no forward pass before it: it reads
        // the input, delta and the weights.
        std::copy(d.begin(), d.end(), l->delta);
        std::fill(l->weight_updates, l->weight_updates + l->nweights, 0.f);
        // The input gradient already holds other consumers' contributions, which the layer adds to.
        std::vector<float> dx = random_vector((size_t)s.batch * l->inputs, 43);
        const std::vector<float> before = dx;
        backward_convolutional_layer(l.l, make_state(x.data(), dx.data(), ws.data(), 1));

        // For one group: m filters, k weights per filter and n output positions. With 12 filters,
        // 8 channels and 4 groups of 3 x 3 weights on an 11 x 13 image, m = 3, k = 9 · 8 / 4 = 18
        // and n = 143.
        const int m = l->n / l->groups, k = l->size * l->size * l->c / l->groups, n = l->out_w * l->out_h;
        const int cg = l->c / l->groups;
        // want_dx starts from the earlier contents, so the comparison also proves that the layer
        // kept them.
        std::vector<float> want_w(l->nweights, 0.f), want_dx = before;
        std::vector<float> columns((size_t)k * n), gathered((size_t)k * n);
        for (int b = 0; b < s.batch; ++b)
            for (int j = 0; j < l->groups; ++j) {
                // Deltas, image channels and weights are cut into equal shares per group. The
                // weights have no batch index, since all images use the same ones.
                const float *a = d.data() + ((size_t)b * l->groups + j) * m * n;
                const float *im = x.data() + ((size_t)b * l->groups + j) * cg * s.h * s.w;
                const float *w = l->weights + (size_t)j * l->nweights / l->groups;
                // Unrolls the group's channels into k rows of n columns, one column per output
                // position. The stride for rows comes before the one for columns, and the dilation
                // is fixed at 1, as in every case above. The 1x1 case is unrolled here too,
                // although the layer skips that step.
                im2col_cpu_dilated(im, cg, s.h, s.w, s.size, s.size, s.pad, s.pad, s.stride_y, s.stride_x, 1, 1,
                                   columns.data());
                // Delta (m x n) times the transposed columns (n x k) gives an m x k weight
                // gradient. The factor 1 before the target adds it to what earlier images of the
                // batch left there.
                gemm(0, 1, m, k, n, 1, a, n, columns.data(), n, 1, want_w.data() + (size_t)j * l->nweights / l->groups,
                     k);
                // The transposed weights times delta give k x n values. Here the factor is 0, so
                // the buffer is overwritten and can be reused for the next group.
                gemm(1, 0, k, n, m, 1, w, k, a, n, 0, gathered.data(), n);
                // Folds the columns back into the image, adding wherever filter windows overlap,
                // on top of the earlier contents.
                col2im_cpu_ext_add(gathered.data(), cg, s.h, s.w, s.size, s.size, s.pad, s.pad, s.stride_y,
                                   s.stride_x, 1, 1, want_dx.data() + ((size_t)b * l->groups + j) * cg * s.h * s.w);
            }
        auto compare = [&](const float *got, const std::vector<float> &want, const char *what) {
            double largest = 0;
            for (float v : want) largest = std::max(largest, (double)std::fabs(v));
            // With a largest value of 0 there would be no gradient to compare and the tolerance
            // would be 0 as well.
            ASSERT_GT(largest, 0.0);
            for (size_t i = 0; i < want.size(); ++i)
                ASSERT_NEAR(got[i], want[i], 1e-4 * largest)
                    << what << " " << i << " case c=" << s.c << " n=" << s.n << " groups=" << s.groups;
        };
        compare(l->weight_updates, want_w, "weight");
        compare(dx.data(), want_dx, "input delta");
    }
}

TEST(ConvUpdate, MomentumDecayAndRate) {
    // One input channel and two filters of size 1: two weights and two biases, few enough to
    // compute by hand.
    OwnedLayer l(build({1, 1, 3, 3, 2, 1, 1, 1, 1, 1, 0}, LINEAR, 1));
    const float w0[2] = {0.5f, -2.0f}, u0[2] = {4.0f, 8.0f}, b0[2] = {1.0f, 0.25f}, bu0[2] = {-2.0f, 6.0f};
    struct Case {
        float lr, momentum, decay, scale;
        int batch;
    } cases[] = {{0.1f, 0, 0, 1, 4}, {0.1f, 0.9f, 0, 1, 4}, {0.1f, 0.9f, 0.01f, 1, 2}, {0.2f, 0, 0.5f, 0.5f, 1}};
    // The update changes weights and gradients in place, so every case restores all four arrays
    // first.
    for (const Case &c : cases) {
        for (int i = 0; i < 2; ++i) {
            l->weights[i] = w0[i];
            l->weight_updates[i] = u0[i];
            l->biases[i] = b0[i];
            l->bias_updates[i] = bu0[i];
        }
        l->learning_rate_scale = c.scale;
        update_convolutional_layer(l.l, c.batch, c.lr, c.momentum, c.decay);
        const float rate = c.lr * c.scale;
        for (int i = 0; i < 2; ++i) {
            // With decay .01 and batch 2, u = 4 − .01 · 2 · .5 = 3.99. The weight becomes .5 + .1
            // / 2 · 3.99 = .6995 and the stored gradient 3.99 · .9 = 3.591. The step is added
            // because the updates are negative gradients. Momentum is applied after the step, so
            // it acts on the next one only.
            const float u = u0[i] + -c.decay * c.batch * w0[i];
            EXPECT_FLOAT_EQ(l->weights[i], w0[i] + rate / c.batch * u);
            EXPECT_FLOAT_EQ(l->weight_updates[i], u * c.momentum);
            // Biases take the same step but no decay.
            EXPECT_FLOAT_EQ(l->biases[i], b0[i] + rate / c.batch * bu0[i]);
            EXPECT_FLOAT_EQ(l->bias_updates[i], bu0[i] * c.momentum);
        }
    }
}

TEST(ConvUpdate, BinaryLayerWithoutBatchNormHasNoScaleGradient) {
    OwnedLayer l(build({1, 2, 4, 4, 3, 1, 3, 1, 1, 1, 1}, LINEAR, 1, 0, 0, 0, nullptr, /*binary=*/1));
    ASSERT_NE(l->scales, nullptr);
    // Such a layer has scales but no gradient array for them, so the update must not step the
    // scales just because they exist. They stay at their initial 0.
    ASSERT_EQ(l->scale_updates, nullptr);
    update_convolutional_layer(l.l, 1, 0.1f, 0.9f, 0.0005f);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(l->scales[i], 0.f);
}

TEST(ConvAntialiasing, BuildsBlurSubLayer) {
    CaptureStdout();
    CaptureStderr();
    // Stride 2 is asked for together with anti-aliasing. The constructor is called directly
    // because its output on both streams is checked.
    layer built = make_convolutional_layer(1, 1, 8, 8, 3, 4, 1, 3, 2, 2, 1, 1, LEAKY, 0, 0, 0, 0, 0, 0, 1, nullptr,
                                           0, 0, 1);
    const std::string err = GetCapturedStderr();
    const std::string out = GetCapturedStdout();
    OwnedLayer l(built);
    // The note about the blur goes to stdout, both summary lines to stderr.
    EXPECT_EQ(out, "AA:  ");
    EXPECT_NE(err.find("conv      4       3 x 3/ 1      8 x   8 x   3 ->    8 x   8 x   4"), std::string::npos) << err;
    EXPECT_NE(err.find("conv      4/   4  3 x 3/ 2      8 x   8 x   4 ->    4 x   4 x   4"), std::string::npos) << err;
    // The convolution itself runs at stride 1 and keeps the size of 8; the requested stride moves
    // to the blur, which halves it to 4.
    EXPECT_EQ(l->stride_x, 1);
    EXPECT_EQ(l->out_w, 8);
    const layer &blur = *l->input_layer;
    EXPECT_EQ(blur.out_w, 4);
    EXPECT_EQ(blur.out_h, 4);
    EXPECT_EQ(blur.groups, 4);
    // The blur has as many groups as channels, so filter f has just its own 3 x 3 weights at f ·
    // 9. They sum to 1, which leaves a flat area unchanged.
    for (int f = 0; f < 4; ++f) {
        float sum = 0;
        for (int i = 0; i < 9; ++i) sum += blur.weights[f * 9 + i];
        EXPECT_FLOAT_EQ(sum, 1.0f);
    }
    // A caller passes one workspace, sized by the outer layer alone, so it has to be large enough
    // for the blur too.
    EXPECT_GE(l->workspace_size, blur.workspace_size);
}

TEST(ConvResize, GrowingAndShrinkingMatchAFreshLayer) {
    // Growing overruns any buffer the resize forgets: the blur's, the bit buffers, the batch-norm copies and
    // the activation input of swish.
    struct Case {
        // Each case turns on one option that brings buffers of its own.
        int antialiasing, xnor, bn;
        ACTIVATION a;
    } cases[] = {{0, 0, 0, LEAKY}, {1, 0, 0, LEAKY}, {0, 1, 0, LEAKY}, {0, 0, 1, SWISH}};
    for (const Case &c : cases) {
        ConvShape s{2, 3, 5, 5, 4, 1, 3, 2, 2, 1, 1};
        OwnedLayer l(build(s, c.a, 1, c.bn, c.antialiasing, c.xnor));
        // From 5 x 5 the input grows to 10 x 9 and then shrinks to 5 x 4 on the same layer. The
        // two sides differ, so swapped ones would show.
        for (int size : {9, 4}) {
            resize_convolutional_layer(&l.l, size + 1, size);
            // The shape follows the resize, so that the fresh layer is built for exactly the same
            // input.
            s.w = size + 1;
            s.h = size;
            OwnedLayer fresh(build(s, c.a, 1, c.bn, c.antialiasing, c.xnor));
            // The weights are the only random values in a new layer; once they are equal, both
            // layers must give the same output exactly.
            std::copy(l->weights, l->weights + l->nweights, fresh->weights);
            EXPECT_EQ(l->out_w, fresh->out_w);
            EXPECT_EQ(l->out_h, fresh->out_h);
            EXPECT_EQ(l->workspace_size, fresh->workspace_size);
            auto x = random_vector((size_t)s.batch * l->inputs, 31);
            auto ws = workspace_for(l.l);
            forward_convolutional_layer(l.l, make_state(x.data(), nullptr, ws.data(), 1));
            forward_convolutional_layer(fresh.l, make_state(x.data(), nullptr, ws.data(), 1));
            // The blurred result is read from the outer layer's own output, where it fills only
            // the first outputs · batch values of the blur.
            const layer &last = c.antialiasing ? *l->input_layer : l.l;
            for (int i = 0; i < last.outputs * s.batch; ++i) ASSERT_EQ(l->output[i], fresh->output[i]) << i;
            std::vector<float> dx(x.size(), 0.f);
            // Nothing is compared afterwards: the pass is run to write through the resized
            // gradient buffers, where one left too short would be overrun.
            backward_convolutional_layer(l.l, make_state(x.data(), dx.data(), ws.data(), 1));
        }
    }
}

TEST(ConvShare, SharedLayerUsesTheOwnersArrays) {
    const ConvShape s{1, 3, 6, 6, 4, 1, 3, 1, 1, 1, 1};
    // Declared before the layer that borrows its arrays, so it is destroyed after it.
    OwnedLayer owner(build(s, LEAKY, 1, 1));
    CaptureStderr();
    layer built = make_convolutional_layer(1, 1, 6, 6, 3, 4, 1, 3, 1, 1, 1, 1, LEAKY, 1, 0, 0, 0, 0, 1, 0,
                                           &owner.l, 0, 0, 1);
    const std::string err = GetCapturedStderr();
    OwnedLayer shared(built);
    EXPECT_EQ(err.rfind("convS ", 0), 0u) << err;
    // The pointers are compared, not the contents: a copy would stop following the owner's weights
    // as soon as training changed them. Borrowing the gradient arrays as well makes both layers
    // add into one gradient.
    EXPECT_EQ(shared->weights, owner->weights);
    EXPECT_EQ(shared->weight_updates, owner->weight_updates);
    EXPECT_EQ(shared->biases, owner->biases);
    EXPECT_EQ(shared->scales, owner->scales);
    EXPECT_EQ(shared->rolling_mean, owner->rolling_mean);
    // The sharer gets no averaged copy of weights that it does not own.
    EXPECT_EQ(shared->weights_ema, nullptr);
    auto x = random_vector(shared->inputs, 41);
    // Both layers have the same geometry, so one workspace serves both, one after the other.
    auto ws = workspace_for(owner.l);
    forward_convolutional_layer(owner.l, make_state(x.data(), nullptr, ws.data(), 0));
    forward_convolutional_layer(shared.l, make_state(x.data(), nullptr, ws.data(), 0));
    for (int i = 0; i < owner->outputs; ++i) ASSERT_EQ(owner->output[i], shared->output[i]);
}

TEST(ConvShareDeath, MismatchedShareLayerStops) {
    const ConvShape s{1, 3, 6, 6, 4, 1, 3, 1, 1, 1, 1};
    OwnedLayer owner(build(s, LEAKY, 0));
    // Five filters are asked for while the owner has four. Its arrays would be too short, so the
    // constructor stops the program.
    EXPECT_EXIT(make_convolutional_layer(1, 1, 6, 6, 3, 5, 1, 3, 1, 1, 1, 1, LEAKY, 0, 0, 0, 0, 0, 1, 0, &owner.l, 0,
                                         0, 0),
                ::testing::ExitedWithCode(1), "share_layer");
}

TEST(ConvBatchNorm, FoldingKeepsInferenceOutput) {
    const ConvShape s{2, 3, 5, 5, 4, 1, 3, 1, 1, 1, 1};
    OwnedLayer l(build(s, LINEAR, 0, 1));
    // The variances are drawn from .1 to 3, so they stay positive: the layer divides by their
    // square root.
    auto sc = random_vector(4, 51, 0.5f, 2.f), rm = random_vector(4, 52), rv = random_vector(4, 53, 0.1f, 3.f),
         bi = random_vector(4, 54);
    std::copy(sc.begin(), sc.end(), l->scales);
    std::copy(rm.begin(), rm.end(), l->rolling_mean);
    std::copy(rv.begin(), rv.end(), l->rolling_variance);
    std::copy(bi.begin(), bi.end(), l->biases);
    auto x = random_vector((size_t)s.batch * l->inputs, 55);
    auto ws = workspace_for(l.l);
    forward_convolutional_layer(l.l, make_state(x.data(), nullptr, ws.data(), 0));
    // The output is copied because the second forward pass writes into the same array.
    std::vector<float> with_bn(l->output, l->output + l->outputs * s.batch);
    denormalize_convolutional_layer(l.l);
    // A plain struct copy: it shares every array with l and differs in the one flag. It must not
    // get an OwnedLayer of its own, which would free those arrays a second time.
    layer fused = l.l;
    fused.batch_normalize = 0;
    forward_convolutional_layer(fused, make_state(x.data(), nullptr, ws.data(), 0));
    // Read from l->output, which the copy has just filled through the shared pointer.
    for (size_t i = 0; i < with_bn.size(); ++i)
        ASSERT_NEAR(l->output[i], with_bn[i], 1e-5f * std::max(1.f, std::fabs(with_bn[i]))) << i;
    for (int f = 0; f < 4; ++f) {
        // After folding, the statistics are neutral (scale 1, mean 0, variance 1), so the
        // normalization is not applied a second time.
        EXPECT_EQ(l->scales[f], 1.f);
        EXPECT_EQ(l->rolling_mean[f], 0.f);
        EXPECT_EQ(l->rolling_variance[f], 1.f);
    }
}

TEST(ConvBatchNorm, FoldingOracle) {
    OwnedLayer l(build({1, 1, 2, 2, 1, 1, 1, 1, 1, 1, 0}, LINEAR, 0, 1));
    l->weights[0] = 1;
    l->scales[0] = 2;
    l->rolling_mean[0] = 1;
    l->rolling_variance[0] = 3;
    l->biases[0] = 0;
    denormalize_convolutional_layer(l.l);
    // The folded weight is 2 / √(3 + .00001) = 1.1546986, and the bias loses the mean 1 times
    // that. Without the small term it would be 1.1547005, which the tolerance of 1e-6 tells apart.
    EXPECT_NEAR(l->biases[0], -1.1546986f, 1e-6f);
    EXPECT_NEAR(l->weights[0], 1.1546986f, 1e-6f);
    free_convolutional_batchnorm(&l.l);
    // Released pointers are set to null, so freeing the layer afterwards does not release them
    // again.
    EXPECT_EQ(l->scales, nullptr);
    EXPECT_EQ(l->rolling_variance, nullptr);
}

TEST(ConvBatchNorm, TrainingOnOnePixelMapsStaysFinite) {
    // Batch 1 over a 1×1 map: one sample per filter, whose variance is 0, not 0/0.
    OwnedLayer l(build({1, 3, 1, 1, 2, 1, 1, 1, 1, 1, 0}, LEAKY, 1, 1));
    auto x = random_vector(3, 61);
    auto ws = workspace_for(l.l);
    forward_convolutional_layer(l.l, make_state(x.data(), nullptr, ws.data(), 1));
    for (int i = 0; i < 2; ++i) {
        // The single value equals its own mean, so the normalization divides 0 by a deviation of
        // 0; only a small added term keeps this finite.
        EXPECT_TRUE(std::isfinite(l->output[i]));
        EXPECT_EQ(l->variance[i], 0.f);
        EXPECT_TRUE(std::isfinite(l->rolling_variance[i]));
    }
}

TEST(ConvBatchNorm, FrozenLayerInATrainingPassUsesRollingStatistics) {
    // Built without training (before a stopbackward), the layer has no batch-statistics arrays.
    const ConvShape s{2, 2, 4, 4, 3, 1, 3, 1, 1, 1, 1};
    OwnedLayer l(build(s, LEAKY, 0, 1));
    ASSERT_EQ(l->mean, nullptr);
    for (int f = 0; f < 3; ++f) {
        // Each filter gets different statistics, so a mix-up between filters or a fall back to
        // defaults changes the output.
        l->rolling_mean[f] = 0.1f * f;
        l->rolling_variance[f] = 1 + f;
    }
    auto x = random_vector((size_t)s.batch * l->inputs, 58);
    auto ws = workspace_for(l.l);
    forward_convolutional_layer(l.l, make_state(x.data(), nullptr, ws.data(), 0));
    std::vector<float> inference(l->output, l->output + (size_t)l->outputs * s.batch);
    // The training flag is on, but there are no arrays for batch statistics to be written to. The
    // output must equal the inference result exactly.
    forward_convolutional_layer(l.l, make_state(x.data(), nullptr, ws.data(), 1));
    for (size_t i = 0; i < inference.size(); ++i) ASSERT_EQ(l->output[i], inference[i]);
    // Still the 1 + 2 set above, so the pass did not move the rolling statistics either.
    EXPECT_FLOAT_EQ(l->rolling_variance[2], 3.f);
}

TEST(ConvXnor, FloatPathBinarizesWeightsAndInput) {
    const ConvShape s{2, 3, 6, 5, 4, 1, 3, 1, 2, 1, 1};
    OwnedLayer l(build(s, LINEAR, 0, 0, 0, 1));
    // Kept because the layer works with binarized weights during the pass and has to restore
    // these.
    std::vector<float> w(l->weights, l->weights + l->nweights);
    auto x = random_vector((size_t)s.batch * l->inputs, 71);
    x[0] = 0;  // zero binarizes to −1
    auto ws = workspace_for(l.l);
    forward_convolutional_layer(l.l, make_state(x.data(), nullptr, ws.data(), 0));
    const int per = l->nweights / l->n;
    // The expected weights: each filter keeps only the signs of its weights, scaled by their mean
    // magnitude. A weight of exactly 0 counts as negative, like an input of 0.
    std::vector<float> bw(w.size());
    for (int f = 0; f < l->n; ++f) {
        float mean = 0;
        for (int i = 0; i < per; ++i) mean += std::fabs(w[f * per + i]);
        mean /= per;
        for (int i = 0; i < per; ++i) bw[f * per + i] = w[f * per + i] > 0 ? mean : -mean;
    }
    std::vector<float> bx(x.size());
    for (size_t i = 0; i < x.size(); ++i) bx[i] = x[i] > 0 ? 1.f : -1.f;
    // With both sides binarized, an ordinary convolution has to give the layer's output. This
    // holds for the float path only, since no bit-packed weights have been prepared.
    auto expect = direct_convolution(effective(s), bx.data(), bw.data());
    for (size_t i = 0; i < expect.size(); ++i) ASSERT_NEAR(l->output[i], expect[i], 1e-4f) << i;
    for (int i = 0; i < l->nweights; ++i) ASSERT_EQ(l->weights[i], w[i]);  // the swap is undone
}

TEST(ConvBinary, BinarizeHelpers) {
    // Only the sign counts: 1e-30 becomes 1, as there is no threshold around zero.
    float x[4] = {0.f, 2.f, -3.f, 1e-30f}, b[4];
    binarize_cpu(x, 4, b);
    EXPECT_EQ(b[0], -1.f);
    EXPECT_EQ(b[1], 1.f);
    EXPECT_EQ(b[2], -1.f);
    EXPECT_EQ(b[3], 1.f);
    // Two filters of three weights. The mean magnitude of {1, -2, 3} is 6 / 3 = 2, and that of
    // {-4, 0, 2} is 2 as well.
    float w[6] = {1, -2, 3, -4, 0, 2}, bw[6];
    binarize_weights(w, 2, 3, bw);
    const float expect[6] = {2, -2, 2, -2, -2, 2};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bw[i], expect[i]);
    float means[2];
    // All magnitudes within a filter are now equal, so the mean gives back the scale that
    // binarizing put in.
    extract_filter_scales(bw, 6, 2, means);
    EXPECT_EQ(means[0], 2.f);
    EXPECT_EQ(means[1], 2.f);
    // 0x05 is 101 in binary, and bit 0 is the lowest one.
    const unsigned char bits[1] = {0x05};
    EXPECT_EQ(get_packed_bit(bits, 0), 1);
    EXPECT_EQ(get_packed_bit(bits, 1), 0);
    EXPECT_EQ(get_packed_bit(bits, 2), 1);
    // Per position over n = 2 rows: the mean magnitude with the sign of each value (0 counts as negative).
    float in[6] = {1, -2, 0, 3, 4, -6}, bin[6];
    binarize_input(in, 2, 3, bin);
    const float expect_in[6] = {2, -3, -3, 2, 3, -3};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bin[i], expect_in[i]) << i;
    // Bits 1, 0, 1, 0 over two filters of two: ±|scale| of the filter, or ±1 without scales.
    const float filter_scales[2] = {-2.f, 0.5f};
    float unpacked[4];
    binary_weights_to_float(bits, unpacked, 4, 2, filter_scales);
    const float expect_scaled[4] = {2, -2, 0.5f, -0.5f};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(unpacked[i], expect_scaled[i]) << i;
    binary_weights_to_float(bits, unpacked, 4, 2, nullptr);
    const float expect_plain[4] = {1, -1, 1, -1};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(unpacked[i], expect_plain[i]) << i;
}

TEST(ConvBinary, BitAlignAndRowLengths) {
    // Both lengths round up to the next multiple strictly above, of 32 for bit_align and of 256
    // for new_lda. An exact multiple still moves on a full step (64 to 96, 256 to 512), while 63
    // goes to 64 and 255 to 256.
    struct Case {
        int h, w, c, size, bit_align, new_lda;
    } cases[] = {
        {8, 8, 1, 1, 96, 256},   // out_h·out_w 64 → 96
        {7, 9, 1, 1, 64, 256},   // 63 → 64
        {4, 4, 64, 2, 32, 512},  // size·size·c 256 → 512 (out 3×3 = 9 → 32)
        {4, 4, 255, 1, 32, 256}, // 255 → 256
    };
    for (const Case &c : cases) {
        OwnedLayer l(build({1, c.c, c.h, c.w, 2, 1, c.size, 1, 1, 1, c.size / 2}, LINEAR, 0, 0, 0, 1));
        // bit_align is set by the constructor, whereas new_lda is only checked after
        // binary_align_weights has run.
        EXPECT_EQ(l->bit_align, c.bit_align) << c.h << "x" << c.w;
        binary_align_weights(&l.l);
        EXPECT_EQ(l->new_lda, c.new_lda) << "c " << c.c;
        // Two filters, one row of new_lda bits each, in bytes plus one: 256 · 2 / 8 + 1 = 65.
        EXPECT_EQ(l->align_weights_size, c.new_lda * 2 / 8 + 1);
    }
}

TEST(ConvTools, RescaleAndSwapThreeChannelFilters) {
    // A layer is touched when each filter sees three channels, that is c / groups = 3. Six
    // channels in two groups qualify, four channels in one group do not.
    struct Case {
        int c, groups;
        bool touched;
    } cases[] = {{3, 1, true}, {6, 2, true}, {4, 1, false}};
    for (const Case &c : cases) {
        OwnedLayer l(build({1, c.c, 3, 3, 2, c.groups, 1, 1, 1, 1, 0}, LINEAR, 0));
        const int per = c.c / c.groups;
        // Filters of size 1 have one weight per channel, so each one reads 1, 2, 3 (and 4) and the
        // index is the channel.
        for (int i = 0; i < l->nweights; ++i) l->weights[i] = (float)(i % per + 1);
        l->biases[0] = 1;
        rescale_weights(l.l, 2, 0.5f);
        // Filter 0 = {1, 2, 3} → {2, 4, 6}; its bias gains 12·0.5.
        EXPECT_FLOAT_EQ(l->weights[0], c.touched ? 2.f : 1.f);
        EXPECT_FLOAT_EQ(l->biases[0], c.touched ? 7.f : 1.f);
        // Exchanges the first and third channel, so the rescaled {2, 4, 6} becomes {6, 4, 2}. The
        // bias needs no change, because the sum of the weights stays the same.
        rgbgr_weights(l.l);
        EXPECT_FLOAT_EQ(l->weights[0], c.touched ? 6.f : 1.f);
        EXPECT_FLOAT_EQ(l->weights[2], c.touched ? 2.f : 3.f);
    }
}

TEST(ConvTools, WeightPicturesAreNormalizedCopies) {
    OwnedLayer l(build({1, 4, 5, 5, 4, 2, 2, 1, 1, 1, 0}, LINEAR, 0));
    const int per = 2 * 2 * 2;  // size·size·(c/groups)
    // Any 8 values in a row are distinct, since 7 and 11 have no common factor. No filter is
    // constant, and hi - lo below is never 0.
    for (int i = 0; i < l->nweights; ++i) l->weights[i] = (float)((i * 7) % 11) - 3.f;
    std::vector<float> before(l->weights, l->weights + l->nweights);
    // The caller owns both the array and the pixels of every picture in it, so each picture is
    // freed first and the array last.
    image *pictures = get_weights(l.l);
    for (int f = 0; f < 4; ++f) {
        const image &p = pictures[f];
        ASSERT_EQ(p.w, 2);
        ASSERT_EQ(p.h, 2);
        ASSERT_EQ(p.c, 2);
        ASSERT_NE(p.data, l->weights + f * per);  // a copy, not a view
        const float *w = before.data() + f * per;
        // Each filter is stretched to 0 .. 1 by its own extremes, not by those of the whole layer.
        const float lo = *std::min_element(w, w + per), hi = *std::max_element(w, w + per);
        for (int i = 0; i < per; ++i) EXPECT_FLOAT_EQ(p.data[i], (w[i] - lo) / (hi - lo)) << f << " " << i;
        free_image(p);
    }
    free(pictures);
    // Normalizing must not reach back into the weights, or looking at a layer would change it.
    for (int i = 0; i < l->nweights; ++i) ASSERT_EQ(l->weights[i], before[i]);
}

TEST(ConvTools, VisualizeSavesFiltersAndOutputPictures) {
    // The pictures are written to the working directory, so the test moves into a temporary one.
    qx_test::ScratchDir dir;
    OwnedLayer l(build({1, 3, 6, 6, 4, 1, 3, 1, 1, 1, 1}, LEAKY, 0));
    auto x = random_vector(l->inputs, 91);
    auto ws = workspace_for(l.l);
    // The output picture shows l.output, so a forward pass has to fill it first.
    forward_convolutional_layer(l.l, make_state(x.data(), nullptr, ws.data(), 0));
    CaptureStderr();
    image *pictures = visualize_convolutional_layer(l.l, "filters", nullptr);
    const std::string err = GetCapturedStderr();
    for (int f = 0; f < 4; ++f) {
        // Three channels, one for each input channel of the filter.
        EXPECT_EQ(pictures[f].c, 3);
        free_image(pictures[f]);
    }
    free(pictures);
    // Without a display each window is saved as a picture under its title.
    EXPECT_TRUE(std::filesystem::exists(dir.path("filters.png"))) << err;
    EXPECT_TRUE(std::filesystem::exists(dir.path("filters: Output.png"))) << err;
}

// The unrolling and the bias-and-activation pass spread over threads; every value is computed by one thread
// with the same arithmetic, so the result may not depend on the thread count (sizes large enough to go
// parallel).
TEST(ConvForward, ThreadCountDoesNotChangeAnyBit) {
    struct Case {
        ConvShape s;
        ACTIVATION a;
        int bn;
    } cases[] = {
        {{2, 4, 48, 48, 8, 1, 3, 1, 1, 1, 1}, LEAKY, 0},
        {{2, 4, 48, 48, 8, 2, 3, 1, 1, 1, 1}, SWISH, 0},
        {{2, 4, 48, 48, 8, 1, 3, 1, 1, 1, 1}, MISH, 1},
        {{2, 4, 48, 48, 8, 1, 3, 1, 1, 1, 1}, LEAKY, 1},
    };
    // The thread count is global to the process, so it is saved here and put back at the end for
    // the tests that follow.
    const int saved = omp_get_max_threads();
    for (const Case &c : cases) {
        OwnedLayer l(build(c.s, c.a, 1, c.bn));
        auto bias = random_vector(l->n, 93);
        std::copy(bias.begin(), bias.end(), l->biases);
        auto x = random_vector((size_t)c.s.batch * l->inputs, 94);
        auto d = random_vector((size_t)c.s.batch * l->outputs, 95);
        auto ws = workspace_for(l.l);
        // One slot per thread count: output, activation input, input gradient and weight gradient.
        std::vector<float> out[2], act[2], dx[2], wu[2];
        const int threads[2] = {1, 4};
        for (int t = 0; t < 2; ++t) {
            omp_set_num_threads(threads[t]);
            // Cleared before each run, because the backward pass adds and the second run would
            // otherwise hold both gradients.
            std::fill(l->weight_updates, l->weight_updates + l->nweights, 0.f);
            // The training flag is on, so a normalized layer uses the batch alone. The rolling
            // statistics changed by the first run then cannot affect the second.
            forward_convolutional_layer(l.l, make_state(x.data(), nullptr, ws.data(), 1));
            const size_t count = (size_t)l->outputs * c.s.batch;
            out[t].assign(l->output, l->output + count);
            // activation_input is null for layers that do not keep it. The range from null to null
            // then gives an empty vector, and two empty vectors compare equal.
            act[t].assign(l->activation_input, l->activation_input ? l->activation_input + count : nullptr);
            // Written anew each time, because the backward pass multiplies the activation's slope
            // into delta in place.
            std::copy(d.begin(), d.end(), l->delta);
            dx[t].assign(x.size(), 0.f);
            backward_convolutional_layer(l.l, make_state(x.data(), dx[t].data(), ws.data(), 1));
            wu[t].assign(l->weight_updates, l->weight_updates + l->nweights);
        }
        // The comparison is exact. A sum split differently between threads would round differently
        // and fail.
        EXPECT_EQ(out[0], out[1]) << c.a;
        EXPECT_EQ(act[0], act[1]) << c.a;
        EXPECT_EQ(dx[0], dx[1]) << c.a;
        EXPECT_EQ(wu[0], wu[1]) << c.a;
    }
    omp_set_num_threads(saved);
}

TEST(ConvTools, ReferenceProductAddsIntoStridedRows) {
    // A 2×3 in rows of 4, B 3×2 in rows of 3, C 2×2 in rows of 3 holding 1: C += 2·A·B, padding untouched.
    float a[8] = {1, 2, 3, -9, 4, 5, 6, -9};
    float b[9] = {1, 0, -9, 0, 1, -9, 1, 1, -9};
    float c[6] = {1, 1, 7, 1, 1, 7};
    gemm_nn_reference(2, 2, 3, 2, a, 4, b, 3, c, 3);
    // A·B is {4, 5} in the first row and {10, 11} in the second. Each is doubled and added to the
    // 1 already there, and the 7 behind each row has to survive.
    const float expect[6] = {1 + 2 * 4, 1 + 2 * 5, 7, 1 + 2 * 10, 1 + 2 * 11, 7};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(c[i], expect[i]) << i;
}

TEST(ConvTools, SelfTestRuns) {
    CaptureStderr();
    test_convolutional_layer();
    const std::string err = GetCapturedStderr();
    // The summary line is the evidence that the self test built its layer: 5 x 5 with size 5 and
    // stride 2 leaves 2 x 2, which fits a padding of 1, as (5 + 2 − 5) / 2 + 1 = 2.
    EXPECT_NE(err.find("5 x 5/ 2      5 x   5 x   3 ->    2 x   2 x   2"), std::string::npos) << err;
}

}  // namespace qxt_layers_convolutional_test_conv
}  // namespace
