// The convolution's training paths against oracles of their own: the input gradient (through Winograd's
// transforms, in bands of rows, images side by side) and the weight gradient (packed from the image, summed over
// the whole batch) against the sums in double; the training forward (the activation inside the batch
// normalization's last pass, images side by side, the direct convolution) against the reference forward; forward
// and backward the same bits on 1, 3 and 8 threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "layers/convolutional/convolutional_input_gradient.h"
#include "layers/convolutional/convolutional_layer.h"
#include "test_conv_util.h"
#include "test_threads_restored.h"

namespace {
namespace qxt_layers_convolutional_test_conv_training {

using namespace convtest;

struct Case {
    int batch, c, h, w, n;
    ACTIVATION a;
    int bn;
    const char *what;
};

layer build(const Case &c, int size = 3, int stride = 1) {
    return quiet_conv_layer({c.batch, c.c, c.h, c.w, c.n, 1, size, stride, stride, 1, size / 2}, c.a, c.bn, 1);
}

// What one backward pass leaves: the previous layer's delta (which starts from `prev`, as another consumer may
// have filled it), the weight and bias gradients. The layer's own delta is reset from `delta` first, since the
// pass rewrites it in place.
std::vector<float> backward(layer &l, std::vector<float> &x, const std::vector<float> &delta,
                            const std::vector<float> &prev) {
    std::vector<float> ws(l.workspace_size / sizeof(float) + 1);
    std::vector<float> state_delta = prev;
    std::copy(delta.begin(), delta.end(), l.delta);
    std::fill(l.weight_updates, l.weight_updates + l.nweights, 0.f);
    std::fill(l.bias_updates, l.bias_updates + l.n, 0.f);
    if (l.scale_updates) std::fill(l.scale_updates, l.scale_updates + l.n, 0.f);
    backward_convolutional_layer(l, make_state(x.data(), state_delta.data(), ws.data(), 1));
    std::vector<float> out = state_delta;
    out.insert(out.end(), l.weight_updates, l.weight_updates + l.nweights);
    out.insert(out.end(), l.bias_updates, l.bias_updates + l.n);
    return out;
}

// Runs a training forward first so that batch normalization has its statistics and kept arrays (through the
// reference forward when `reference`).
void forward_training(layer &l, std::vector<float> &x, bool reference = false) {
    std::vector<float> ws(l.workspace_size / sizeof(float) + 1);
    const network_state st = make_state(x.data(), nullptr, ws.data(), 1);
    if (reference) forward_convolutional_layer_reference(l, st);
    else forward_convolutional_layer(l, st);
}

// A training forward from zeroed rolling statistics, and what it leaves: the output, the kept activation input, and
// with batch normalization its kept arrays and statistics, in one array.
std::vector<float> training_forward_record(layer &l, std::vector<float> &x, bool reference = false) {
    if (l.batch_normalize) {
        std::fill(l.rolling_mean, l.rolling_mean + l.n, 0.f);
        std::fill(l.rolling_variance, l.rolling_variance + l.n, 0.f);
    }
    forward_training(l, x, reference);
    const size_t n = (size_t)l.outputs * l.batch;
    std::vector<float> out(l.output, l.output + n);
    if (l.activation_input) out.insert(out.end(), l.activation_input, l.activation_input + n);
    if (l.batch_normalize) {
        for (const float *a : {l.bn_input, l.bn_normalized}) out.insert(out.end(), a, a + n);
        for (const float *a : {l.mean, l.variance, l.rolling_mean, l.rolling_variance})
            out.insert(out.end(), a, a + l.n);
    }
    return out;
}

// A training forward's record within 2e-4 of the reference forward's, relative to each value's own size (the
// statistics and the normalized values differ in scale).
void expect_near_record(const std::vector<float> &got, const std::vector<float> &want, const char *what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 2e-4f * (1.f + std::fabs(want[i]))) << what << " at " << i;
}

// What backward() leaves (the previous layer's delta from `prev`, then the weight gradient) against the sums in
// double of the delta the pass passed on.
::testing::AssertionResult gives_sums_in_double(const layer &l, const std::vector<float> &x,
                                                const std::vector<float> &prev, const std::vector<float> &got) {
    return near_double_sums(got.data(), conv_gradients_in_double(l, x, l.delta, prev, false), 2e-5);
}

class ConvBackwardPaths : public qxtest::ThreadCountRestored {};

// Odd sizes, batch > 1, filters unlike channels, 16 to 256 channels: every case is one Winograd takes.
const Case kWinogradCases[] = {
    {2, 16, 17, 19, 24, LEAKY, 1, "odd sizes, batch 2, more filters than channels"},
    {1, 48, 16, 16, 16, LINEAR, 0, "fewer filters than channels"},
    {3, 20, 13, 23, 36, MISH, 1, "batch 3, mish"},
    {1, 256, 13, 13, 128, LEAKY, 1, "deep, 13x13"},
    {2, 32, 26, 26, 64, LEAKY, 0, "26x26, no batch norm"},
};

TEST_F(ConvBackwardPaths, WinogradInputGradientGivesTheSumsInDouble) {
    for (const Case &c : kWinogradCases) {
        OwnedLayer l(build(c));
        EXPECT_TRUE(convolution_input_gradient_by_winograd(l.l)) << c.what;
        auto x = random_vector((size_t)c.batch * l->inputs, 41);
        const auto delta = random_vector((size_t)c.batch * l->outputs, 42);
        const auto prev = random_vector((size_t)c.batch * l->inputs, 43, -.5f, .5f);
        forward_training(l.l, x);
        EXPECT_TRUE(gives_sums_in_double(l.l, x, prev, backward(l.l, x, delta, prev))) << c.what;
    }
}

// A layer too small for Winograd and a strided one keep the multiply, with the sums of the gradients.
TEST_F(ConvBackwardPaths, LayersWinogradDoesNotPayKeepTheMultiply) {
    const Case small{1, 8, 6, 6, 8, LEAKY, 1, "8 channels of 6x6"};
    for (int stride : {1, 2}) {
        OwnedLayer l(build(small, 3, stride));
        EXPECT_FALSE(convolution_input_gradient_by_winograd(l.l)) << "stride " << stride;
        auto x = random_vector((size_t)small.batch * l->inputs, 44);
        const auto delta = random_vector((size_t)small.batch * l->outputs, 45);
        const auto prev = random_vector((size_t)small.batch * l->inputs, 46);
        forward_training(l.l, x);
        EXPECT_TRUE(gives_sums_in_double(l.l, x, prev, backward(l.l, x, delta, prev))) << "stride " << stride;
    }
}

TEST_F(ConvBackwardPaths, ThreadCountsGiveTheSameBits) {
    const Case cases[] = {
        {2, 16, 17, 19, 24, LEAKY, 1, "Winograd input gradient"},
        {2, 3, 21, 18, 16, LEAKY, 1, "3-channel input, multiply"},
        {1, 64, 13, 13, 32, MISH, 0, "deep, mish"},
    };
    for (const Case &c : cases) {
        OwnedLayer l(build(c));
        auto x = random_vector((size_t)c.batch * l->inputs, 47);
        const auto delta = random_vector((size_t)c.batch * l->outputs, 48);
        const auto prev = random_vector((size_t)c.batch * l->inputs, 49);
        const auto forward_and_backward = [&] {
            forward_training(l.l, x);
            std::vector<float> got(l->output, l->output + (size_t)l->outputs * l->batch);
            const std::vector<float> grads = backward(l.l, x, delta, prev);
            got.insert(got.end(), grads.begin(), grads.end());
            return got;
        };
        ASSERT_TRUE(thread_counts_agree(forward_and_backward)) << c.what;
    }
}

// The weight gradient's columns packed straight from the image give the sums in double, on every geometry the
// packing handles (strides, dilation, no padding, groups, kernels larger than 3, long maps that the gradient
// splits into slices).
TEST_F(ConvBackwardPaths, WeightGradientPackedFromTheImageGivesTheSumsInDouble) {
    struct Geometry {
        ConvShape s;
        const char *what;
    };
    const Geometry shapes[] = {
        {{2, 3, 17, 15, 16, 1, 3, 1, 1, 1, 1}, "3-channel input, odd sizes, batch 2"},
        {{1, 6, 20, 13, 10, 1, 3, 2, 2, 1, 1}, "stride 2"},
        {{1, 5, 16, 13, 7, 1, 5, 2, 1, 1, 2}, "5x5, unequal strides"},
        {{1, 4, 15, 14, 6, 1, 3, 1, 1, 2, 2}, "dilation 2"},
        {{1, 4, 7, 9, 9, 1, 3, 3, 2, 1, 0}, "no padding"},
        {{2, 8, 12, 10, 12, 4, 3, 1, 1, 1, 1}, "groups"},
        {{1, 3, 6, 6, 2, 1, 1, 1, 1, 1, 1}, "1x1 with padding"},
        {{2, 8, 64, 61, 8, 1, 3, 1, 1, 1, 1}, "long map: slices"},
        {{1, 40, 21, 23, 48, 1, 3, 1, 1, 1, 1}, "deep"},
        {{2, 16, 20, 50, 24, 1, 3, 1, 1, 1, 1}, "wide rows: runs of sixteen positions"},
        {{1, 6, 24, 40, 8, 1, 5, 1, 1, 1, 2}, "5x5 over wide rows"},
        {{1, 7, 19, 37, 5, 1, 3, 1, 1, 2, 2}, "dilation 2 over wide rows"},
        {{2, 8, 21, 83, 12, 1, 3, 2, 2, 1, 1}, "stride 2 over wide rows"},
        {{1, 3, 20, 101, 16, 1, 3, 2, 2, 1, 1}, "stride 2, 3 channels: 27 taps"},
    };
    for (const Geometry &g : shapes) {
        OwnedLayer l(quiet_conv_layer(g.s, LINEAR, 0, 1));
        auto x = random_vector((size_t)g.s.batch * l->inputs, 53);
        const auto delta = random_vector((size_t)g.s.batch * l->outputs, 54);
        const auto prev = random_vector((size_t)g.s.batch * l->inputs, 55);
        EXPECT_TRUE(gives_sums_in_double(l.l, x, prev, backward(l.l, x, delta, prev))) << g.what;
    }
}

// The weight gradient as one sum over the whole batch, in slices summed in runs over the threads or, large, as one
// multiply: the sums in double, and the same bits on 1, 3 and 8 threads.
TEST_F(ConvBackwardPaths, WeightGradientOverTheWholeBatch) {
    struct Geometry {
        int batch, c, h, w, n, groups, size, stride, pad;
        const char *what;
    };
    const Geometry shapes[] = {
        {3, 3, 17, 15, 16, 1, 3, 1, 1, "3 channels, odd sizes, batch 3"},
        {2, 6, 21, 13, 10, 1, 3, 2, 1, "stride 2, odd sizes"},
        {4, 8, 40, 37, 8, 1, 3, 1, 1, "slices within images"},
        {2, 8, 12, 10, 12, 4, 3, 1, 1, "groups"},
        {3, 16, 9, 11, 24, 1, 1, 1, 0, "1x1 reads its input"},
        {1, 5, 23, 19, 7, 1, 3, 1, 1, "batch 1"},
        {2, 4, 13, 14, 6, 1, 3, 3, 0, "stride 3: packed on every thread count"},
        {3, 64, 7, 9, 130, 1, 3, 1, 1, "runs of images, 74880 weights"},
        {2, 300, 5, 7, 240, 1, 1, 1, 0, "runs of images, 1x1"},
        {2, 128, 11, 9, 256, 2, 3, 2, 1, "runs of images per group, stride 2"},
        {3, 128, 4, 3, 1000, 1, 3, 1, 1, "one multiply over the batch"},
        {2, 1100, 3, 4, 1000, 1, 1, 1, 0, "one multiply, 1x1"},
        {2, 256, 5, 4, 1900, 2, 3, 2, 1, "one multiply per group, stride 2"},
    };
    for (const Geometry &g : shapes) {
        OwnedLayer l(quiet_conv_layer({g.batch, g.c, g.h, g.w, g.n, g.groups, g.size, g.stride, g.stride, 1, g.pad},
                                      LINEAR, 0, 1));
        auto x = random_vector((size_t)g.batch * l->inputs, 56);
        const auto delta = random_vector((size_t)g.batch * l->outputs, 57);
        const auto prev = random_vector((size_t)g.batch * l->inputs, 58);
        std::vector<float> first;
        ASSERT_TRUE(thread_counts_agree([&] { return backward(l.l, x, delta, prev); }, &first)) << g.what;
        EXPECT_TRUE(gives_sums_in_double(l.l, x, prev, first)) << g.what;
    }
}

// The Winograd input gradient of a batch with an image per thread or more, images side by side: the sums in double
// (the previous delta's own values kept), the same bits on 1, 3 and 8 threads.
TEST_F(ConvBackwardPaths, WinogradInputGradientImagesOnThreadsGivesTheSums) {
    const Case cases[] = {
        {8, 16, 17, 19, 24, LEAKY, 1, "odd sizes"},
        {9, 256, 13, 13, 128, LINEAR, 0, "deep 13x13, batch 9"},
    };
    for (const Case &c : cases) {
        OwnedLayer l(build(c));
        auto x = random_vector((size_t)c.batch * l->inputs, 63);
        const auto delta = random_vector((size_t)c.batch * l->outputs, 64);
        const auto prev = random_vector((size_t)c.batch * l->inputs, 65);
        forward_training(l.l, x);
        omp_set_num_threads(8);
        EXPECT_TRUE(convolution_input_gradient_by_winograd(l.l)) << c.what;
        EXPECT_TRUE(convolution_input_gradient_winograd_images_on_threads(l.l)) << c.what;
        std::vector<float> first;
        ASSERT_TRUE(thread_counts_agree([&] { return backward(l.l, x, delta, prev); }, &first)) << c.what;
        EXPECT_TRUE(gives_sums_in_double(l.l, x, prev, first)) << c.what;
    }
}

// The input gradient in bands of input rows over the threads gives the sums in double, also where neighbouring
// bands share output rows (the wide shapes below are cut into several bands) and where there are no more bands
// than threads, the same bits on 1, 3 and 8 threads (where the weight gradient goes in runs of images, on several
// threads its runs and the bands share one loop).
TEST_F(ConvBackwardPaths, InputGradientInBandsGivesTheSums) {
    struct Geometry {
        ConvShape s;
        const char *what;
    };
    const Geometry shapes[] = {
        {{2, 64, 23, 101, 8, 1, 3, 1, 1, 1, 1}, "3x3 stride 1, several bands"},
        {{2, 48, 37, 200, 6, 1, 3, 2, 2, 1, 1}, "3x3 stride 2, several bands"},
        {{3, 5, 17, 15, 7, 1, 3, 2, 2, 1, 1}, "stride 2, odd sizes, one band"},
        {{8, 64, 13, 13, 32, 1, 3, 2, 2, 1, 1}, "stride 2, a band a picture: on 8 threads a task a thread"},
        {{2, 16, 30, 90, 8, 1, 5, 2, 1, 1, 2}, "5x5, unequal strides"},
        {{2, 40, 21, 70, 6, 1, 3, 1, 1, 2, 2}, "dilation 2"},
        {{2, 8, 12, 10, 12, 4, 3, 1, 1, 1, 1}, "groups"},
        {{2, 4, 7, 9, 9, 1, 3, 3, 2, 1, 0}, "no padding, stride 3"},
        {{2, 6, 11, 13, 5, 1, 1, 2, 2, 1, 0}, "1x1 stride 2"},
        {{1, 3, 9, 9, 4, 1, 3, 1, 1, 1, 1}, "batch 1: image by image on many threads"},
    };
    for (const Geometry &g : shapes) {
        OwnedLayer l(quiet_conv_layer(g.s, LINEAR, 0, 1));
        EXPECT_FALSE(convolution_input_gradient_by_winograd(l.l)) << g.what;
        auto x = random_vector((size_t)g.s.batch * l->inputs, 59);
        const auto delta = random_vector((size_t)g.s.batch * l->outputs, 60);
        const auto prev = random_vector((size_t)g.s.batch * l->inputs, 61);
        std::vector<float> first;
        ASSERT_TRUE(thread_counts_agree([&] { return backward(l.l, x, delta, prev); }, &first)) << g.what;
        EXPECT_TRUE(gives_sums_in_double(l.l, x, prev, first)) << g.what;
    }
}

// A training forward with an image per thread or more convolves the images side by side: output, kept arrays and
// statistics near the reference forward's, the same bits on 1, 3 and 8 threads (batch 8, so that every count
// takes the side-by-side form).
TEST_F(ConvBackwardPaths, TrainingForwardImagesOnThreadsMatchesTheReference) {
    struct Shape {
        Case c;
        int size, stride;
    };
    const Shape shapes[] = {
        {{8, 3, 17, 15, 16, LEAKY, 1, "3 channels, odd sizes"}, 3, 1},
        {{8, 32, 13, 13, 64, LEAKY, 1, "deep 13x13"}, 3, 1},
        {{8, 6, 20, 13, 10, MISH, 1, "mish, stride 2"}, 3, 2},
        {{8, 8, 9, 11, 12, LEAKY, 1, "1x1 stays image by image"}, 1, 1},
    };
    for (const Shape &s : shapes) {
        OwnedLayer l(build(s.c, s.size, s.stride));
        auto x = random_vector((size_t)s.c.batch * l->inputs, 62, -2.f, 2.f);
        const std::vector<float> want = training_forward_record(l.l, x, true);
        std::vector<float> got;
        EXPECT_TRUE(thread_counts_agree([&] { return training_forward_record(l.l, x); }, &got)) << s.c.what;
        expect_near_record(got, want, s.c.what);
    }
}

// Training forward with batch statistics, each plane activated inside the normalization's last pass: output, kept
// activation input, statistics and kept arrays near the reference forward's separate passes.
TEST_F(ConvBackwardPaths, ActivationInsideTheNormalizationMatchesTheReference) {
    struct Shape {
        Case c;
        int size, stride;
    };
    const Shape shapes[] = {
        {{2, 3, 17, 15, 16, LEAKY, 1, "leaky, odd sizes, batch 2"}, 3, 1},
        {{3, 8, 9, 11, 12, MISH, 1, "mish keeps its input, batch 3"}, 1, 1},
        {{1, 6, 20, 13, 10, SWISH, 1, "swish, stride 2"}, 3, 2},
        {{2, 16, 13, 13, 20, LOGISTIC, 1, "logistic"}, 3, 1},
        {{2, 5, 7, 9, 4, LINEAR, 1, "linear"}, 3, 1},
    };
    for (const Shape &s : shapes) {
        OwnedLayer l(build(s.c, s.size, s.stride));
        auto x = random_vector((size_t)s.c.batch * l->inputs, 50, -2.f, 2.f);
        const std::vector<float> want = training_forward_record(l.l, x, true);
        expect_near_record(training_forward_record(l.l, x), want, s.c.what);
    }
}

// The training forward (no epilogue: the statistics need the whole output first) of the layers the direct
// convolution takes, few channels and stride 2 over wide rows: output, kept arrays and statistics near the
// reference forward's, the same bits on 1, 3 and 8 threads, with images side by side (batch 8) and one after the
// other.
TEST_F(ConvBackwardPaths, TrainingForwardByDirectConvolutionMatchesTheReference) {
    struct Shape {
        Case c;
        int size, stride;
    };
    const Shape shapes[] = {
        {{8, 3, 21, 34, 16, LEAKY, 1, "3 channels, stride 2, odd height, batch 8"}, 3, 2},
        {{2, 3, 17, 15, 8, MISH, 1, "3 channels, stride 1, batch 2"}, 3, 1},
        {{8, 16, 9, 200, 12, LEAKY, 1, "16 channels, stride 2, 100 output columns"}, 3, 2},
        {{3, 16, 8, 197, 8, LINEAR, 0, "no batch norm, odd width, batch 3"}, 3, 2},
    };
    for (const Shape &s : shapes) {
        OwnedLayer l(build(s.c, s.size, s.stride));
        auto x = random_vector((size_t)s.c.batch * l->inputs, 63, -2.f, 2.f);
        const std::vector<float> want = training_forward_record(l.l, x, true);
        std::vector<float> got;
        EXPECT_TRUE(thread_counts_agree([&] { return training_forward_record(l.l, x); }, &got)) << s.c.what;
        expect_near_record(got, want, s.c.what);
    }
}

}  // namespace qxt_layers_convolutional_test_conv_training
}  // namespace
