// The weight gradient of 3x3 layers in registers of filter lanes: against sums in double written out plainly (on
// small maps, called directly, and behind batch normalization and leaky through the backward pass), the same bits
// on 1, 3 and 8 threads, and which layers take it.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <vector>

#include "core/cpu_features.h"
#include "layers/convolutional/convolutional_layer.h"
#include "layers/convolutional/convolutional_weight_gradient_lanes.h"
#include "test_conv_util.h"
#include "test_threads_restored.h"

namespace {
namespace qxt_layers_convolutional_test_conv_weight_gradient_lanes {

using namespace convtest;

struct Geometry {
    int batch, c, h, w, n, stride;
    const char *what;
};

// Widths that leave part of a 16-position transpose (and of the last output column's taps past the image),
// heights shorter than the parts an image is cut into, channels whose 3c tap groups fill no whole register block,
// every filter block (one to four vectors, and four then one), strides 1 and 2 on even and odd sizes.
const Geometry kSmall[] = {
    {2, 3, 9, 21, 16, 1, "3 channels, 16 filters, width 21"},
    {1, 5, 7, 17, 32, 1, "5 channels, 32 filters"},
    {2, 2, 3, 40, 48, 1, "three output rows, 48 filters"},
    {1, 1, 2, 33, 64, 1, "two output rows, 64 filters"},
    {2, 4, 11, 19, 80, 1, "80 filters: a block of four vectors, then one"},
    {2, 3, 12, 35, 16, 2, "stride 2, odd width"},
    {1, 6, 13, 34, 32, 2, "stride 2, odd height, even width"},
    {1, 2, 1, 16, 16, 1, "one row"},
};

// Shapes the layer's own backward pass sends this way, as in the benchmark detector.
const Geometry kTaken[] = {
    {2, 16, 18, 104, 32, 2, "16 -> 32 stride 2"},
    {2, 32, 9, 56, 32, 1, "32 -> 32"},
    {3, 16, 6, 52, 16, 1, "16 -> 16"},
    {1, 64, 5, 53, 64, 1, "64 -> 64, odd width"},
    {3, 64, 7, 30, 48, 1, "64 -> 48 on a narrow map: one task per image"},
};

layer build(const Geometry &g, int bn, ACTIVATION a) {
    return quiet_conv_layer({g.batch, g.c, g.h, g.w, g.n, 1, 3, g.stride, g.stride, 1, 1}, a, bn, 1);
}

class ConvWeightGradientLanes : public qxtest::ThreadCountRestored {
  protected:
    void SetUp() override {
        if (!cpu_has_avx512()) GTEST_SKIP() << "the filter-lane weight gradient needs AVX-512";
    }
};

// weight_updates = start + the sum over images and positions of delta times the input pixel each tap reads.
void expect_sums_in_double(const Geometry &g, layer &l, const std::vector<float> &got, const std::vector<float> &x,
                           const std::vector<float> &delta, const std::vector<float> &start) {
    const std::vector<SumInDouble> want = weight_gradient_in_double(l, x, delta, start);
    ASSERT_TRUE(near_double_sums(got.data(), want, 1e-6, 0)) << g.what;
}

TEST_F(ConvWeightGradientLanes, SmallMapsMatchSumsInDouble) {
    for (const Geometry &g : kSmall) {
        OwnedLayer l(build(g, 0, LINEAR));
        const auto x = random_vector((size_t)g.batch * l->inputs, 91);
        const auto delta = random_vector((size_t)g.batch * l->outputs, 92);
        const auto start = random_vector((size_t)l->nweights, 93, -.25f, .25f);
        std::copy(delta.begin(), delta.end(), l->delta);
        std::copy(start.begin(), start.end(), l->weight_updates);
        weight_gradient_lanes(l.l, x.data());
        const std::vector<float> got(l->weight_updates, l->weight_updates + l->nweights);
        expect_sums_in_double(g, l.l, got, x, delta, start);
    }
}

TEST_F(ConvWeightGradientLanes, TakenLayersMatchSumsInDouble) {
    for (const Geometry &g : kTaken) {
        OwnedLayer l(build(g, 0, LINEAR));
        ASSERT_EQ(weight_kernel_of(l.l), ConvWeightKernel::kLanes) << g.what;
        auto x = random_vector((size_t)g.batch * l->inputs, 94);
        const auto delta = random_vector((size_t)g.batch * l->outputs, 95);
        const auto start = random_vector((size_t)l->nweights, 96, -.25f, .25f);
        expect_sums_in_double(g, l.l, gradients(l.l, x, delta, start), x, delta, start);
    }
}

// Behind batch normalization and leaky: the weight and input gradients within rounding of the sums in double of
// the delta the normalization passed on.
TEST_F(ConvWeightGradientLanes, BehindBatchNormalizationMatchesSumsInDouble) {
    for (const Geometry &g : kTaken) {
        OwnedLayer l(build(g, 1, LEAKY));
        auto x = random_vector((size_t)g.batch * l->inputs, 97);
        const auto delta = random_vector((size_t)g.batch * l->outputs, 98);
        const std::vector<float> start(l->nweights, 0.f);
        const std::vector<float> got = gradients(l.l, x, delta, start);
        EXPECT_TRUE(gradients_near_sums(l.l, x, start, got, 2e-5)) << g.what;
    }
}

TEST_F(ConvWeightGradientLanes, ThreadCountsGiveTheSameBits) {
    for (const Geometry &g : kTaken) {
        OwnedLayer l(build(g, 1, LEAKY));
        auto x = random_vector((size_t)g.batch * l->inputs, 99);
        const auto delta = random_vector((size_t)g.batch * l->outputs, 100);
        const auto start = random_vector((size_t)l->nweights, 101);
        ASSERT_TRUE(thread_counts_agree([&] { return gradients(l.l, x, delta, start); })) << g.what;
    }
}

// Single-group 3x3 layers with padding 1, equal strides of 1 or 2, 16 to 64 filters in whole vectors, at most 64
// channels, output rows of at least 26 columns.
TEST_F(ConvWeightGradientLanes, WhichLayersTakeIt) {
    struct Shape {
        int c, n, w, groups, stride_x, stride_y, dilation, pad;
        bool lanes;
    };
    const Shape shapes[] = {
        {32, 32, 104, 1, 1, 1, 1, 1, true},  {16, 32, 208, 1, 2, 2, 1, 1, true},  {64, 64, 52, 1, 1, 1, 1, 1, true},
        {16, 16, 26, 1, 1, 1, 1, 1, true},   {32, 32, 25, 1, 1, 1, 1, 1, false},  {32, 32, 49, 1, 2, 2, 1, 1, false},
        {128, 64, 52, 1, 1, 1, 1, 1, false}, {32, 128, 52, 1, 1, 1, 1, 1, false}, {32, 24, 52, 1, 1, 1, 1, 1, false},
        {32, 32, 52, 2, 1, 1, 1, 1, false},  {32, 32, 52, 1, 2, 1, 1, 1, false},  {32, 32, 52, 1, 3, 3, 1, 1, false},
        {32, 32, 56, 1, 1, 1, 2, 2, false},  {32, 32, 54, 1, 1, 1, 1, 0, false},
    };
    for (const Shape &s : shapes) {
        const ConvShape shape{1, s.c, 8, s.w, s.n, s.groups, 3, s.stride_x, s.stride_y, s.dilation, s.pad};
        OwnedLayer l(quiet_conv_layer(shape, LINEAR, 0, 1));
        EXPECT_EQ((weight_kernel_of(l.l) == ConvWeightKernel::kLanes), s.lanes)
            << s.c << " -> " << s.n << " at width " << s.w << ", groups " << s.groups << ", strides " << s.stride_x
            << "x" << s.stride_y << ", dilation " << s.dilation << ", pad " << s.pad;
    }
}

}  // namespace qxt_layers_convolutional_test_conv_weight_gradient_lanes
}  // namespace
