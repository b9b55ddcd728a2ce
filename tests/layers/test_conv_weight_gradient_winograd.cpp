// The weight gradient of 3x3 stride-1 layers in Winograd's domain: against sums in double written out plainly,
// against the packed multiply it replaces (behind batch normalization and leaky), the same bits on 1, 3 and 8
// threads, and which layers take it.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "layers/convolutional_layer.h"
#include "layers/convolutional_weight_gradient_winograd.h"
#include "test_conv_util.h"

namespace {

using namespace convtest;

struct Geometry {
    int batch, c, h, w, n;
    const char *what;
};

// Odd sizes (a last block half outside the delta), filters and channels that fill no whole block of the
// multiply, maps of one row or column or pixel, and batches summed in several runs of images, the last one
// partial (26x26 maps go one image at a time, 13x13 three).
const Geometry kShapes[] = {
    {2, 128, 5, 7, 128, "odd height and width"},
    {1, 130, 4, 6, 129, "even sizes, 130 channels, 129 filters"},
    {2, 136, 1, 9, 128, "one row"},
    {2, 136, 7, 1, 128, "one column"},
    {3, 128, 1, 1, 128, "one pixel"},
    {3, 128, 26, 26, 128, "26x26, batch 3: three runs"},
    {7, 144, 13, 13, 136, "13x13, batch 7: runs of 3, 3 and 1 images"},
};

layer build(const Geometry &g, int bn, ACTIVATION a) {
    CaptureStderr();
    CaptureStdout();
    layer l = make_convolutional_layer(g.batch, 1, g.h, g.w, g.c, g.n, 1, 3, 1, 1, 1, 1, a, bn, 0, 0, 0, 0, 0, 0,
                                       nullptr, 0, 0, 1);
    GetCapturedStdout();
    GetCapturedStderr();
    return l;
}

class ConvWeightGradientWinograd : public ::testing::Test {
  protected:
    void TearDown() override {
        set_convolution_winograd_weight_gradient(true);
        omp_set_num_threads(saved_threads_);
    }
    int saved_threads_ = omp_get_max_threads();
};

// A linear layer without batch normalization passes its delta to the weight gradient as it is, so the gradient
// is start + the sum over images and positions of delta times the input pixel each tap reads (zero outside).
// On the smaller maps, where the plain sums are quick.
TEST_F(ConvWeightGradientWinograd, MatchesSumsInDouble) {
    for (const Geometry &g : kShapes) {
        if (g.batch * g.h * g.w > 100) continue;
        OwnedLayer l(build(g, 0, LINEAR));
        ASSERT_TRUE(weight_gradient_winograd_applies(l.l)) << g.what;
        auto x = random_vector((size_t)g.batch * l->inputs, 91);
        const auto delta = random_vector((size_t)g.batch * l->outputs, 92);
        const auto start = random_vector((size_t)l->nweights, 93, -.25f, .25f);
        const std::vector<float> got = gradients(l.l, x, delta, start);
        const int k = g.c * 9;
        for (int f = 0; f < g.n; ++f)
            for (int t = 0; t < k; ++t) {
                const int ch = t / 9, ky = t / 3 % 3, kx = t % 3;
                double sum = start[(size_t)f * k + t], magnitude = std::fabs(sum);
                for (int b = 0; b < g.batch; ++b)
                    for (int oy = 0; oy < g.h; ++oy)
                        for (int ox = 0; ox < g.w; ++ox) {
                            const int y = oy + ky - 1, xx = ox + kx - 1;
                            if (y < 0 || y >= g.h || xx < 0 || xx >= g.w) continue;
                            const double term = (double)delta[(((size_t)b * g.n + f) * g.h + oy) * g.w + ox] *
                                                x[(((size_t)b * g.c + ch) * g.h + y) * g.w + xx];
                            sum += term;
                            magnitude += std::fabs(term);
                        }
                ASSERT_NEAR(got[(size_t)f * k + t], sum, 1e-5 * std::max(magnitude, 1.0))
                    << g.what << ": filter " << f << ", tap " << t;
            }
    }
}

// Behind batch normalization and leaky, against the packed multiply: the weight gradient within 1e-4 of its
// largest magnitude, the input and bias gradients untouched by the switch.
TEST_F(ConvWeightGradientWinograd, MatchesThePackedMultiply) {
    for (const Geometry &g : kShapes) {
        OwnedLayer l(build(g, 1, LEAKY));
        auto x = random_vector((size_t)g.batch * l->inputs, 94);
        const auto delta = random_vector((size_t)g.batch * l->outputs, 95);
        const auto start = random_vector((size_t)l->nweights, 96, -.25f, .25f);
        set_convolution_winograd_weight_gradient(false);
        const std::vector<float> want = gradients(l.l, x, delta, start);
        set_convolution_winograd_weight_gradient(true);
        const std::vector<float> got = gradients(l.l, x, delta, start);
        float largest = 0;
        for (int i = 0; i < l->nweights; ++i) largest = std::max(largest, std::fabs(want[i]));
        ASSERT_GT(largest, 0.f) << g.what;
        for (int i = 0; i < l->nweights; ++i)
            ASSERT_NEAR(got[i], want[i], 1e-4f * largest) << g.what << ": weight " << i;
        for (size_t i = l->nweights; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << g.what << ": at " << i;
    }
}

TEST_F(ConvWeightGradientWinograd, ThreadCountsGiveTheSameBits) {
    for (const Geometry &g : kShapes) {
        OwnedLayer l(build(g, 1, LEAKY));
        auto x = random_vector((size_t)g.batch * l->inputs, 97);
        const auto delta = random_vector((size_t)g.batch * l->outputs, 98);
        const auto start = random_vector((size_t)l->nweights, 99);
        std::vector<float> first;
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            const std::vector<float> got = gradients(l.l, x, delta, start);
            if (first.empty()) first = got;
            else ASSERT_EQ(got, first) << g.what << " on " << threads << " threads";
        }
    }
}

// Only single-group, undilated 3x3 stride-1 pad-1 layers of at least 128 filters and at least as many channels
// on maps of at most 26x26.
TEST_F(ConvWeightGradientWinograd, WhichLayersTakeIt) {
    struct Shape {
        int h, w, c, n, groups, size, stride, dilation, pad;
        bool taken;
        const char *what;
    };
    const Shape shapes[] = {
        {26, 26, 128, 128, 1, 3, 1, 1, 1, true, "26x26, 128 of 128"},
        {13, 13, 256, 128, 1, 3, 1, 1, 1, true, "13x13, 256 into 128"},
        {13, 13, 128, 256, 1, 3, 1, 1, 1, false, "more filters than channels"},
        {27, 26, 128, 128, 1, 3, 1, 1, 1, false, "a map past 26x26"},
        {26, 26, 64, 64, 1, 3, 1, 1, 1, false, "64 channels and filters"},
        {26, 26, 128, 64, 1, 3, 1, 1, 1, false, "64 filters of 128 channels"},
        {26, 26, 128, 128, 2, 3, 1, 1, 1, false, "two groups"},
        {26, 26, 128, 128, 1, 3, 2, 1, 1, false, "stride 2"},
        {26, 26, 128, 128, 1, 3, 1, 2, 1, false, "dilation 2"},
        {26, 26, 128, 128, 1, 3, 1, 1, 0, false, "no padding"},
        {26, 26, 128, 128, 1, 1, 1, 1, 0, false, "1x1"},
    };
    for (const Shape &s : shapes) {
        CaptureStderr();
        CaptureStdout();
        OwnedLayer l(make_convolutional_layer(1, 1, s.h, s.w, s.c, s.n, s.groups, s.size, s.stride, s.stride,
                                              s.dilation, s.pad, LINEAR, 0, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, 1));
        GetCapturedStdout();
        GetCapturedStderr();
        EXPECT_EQ(weight_gradient_winograd_applies(l.l), s.taken) << s.what;
        set_convolution_winograd_weight_gradient(false);
        EXPECT_FALSE(weight_gradient_winograd_applies(l.l)) << s.what;
        set_convolution_winograd_weight_gradient(true);
    }
}

}  // namespace
