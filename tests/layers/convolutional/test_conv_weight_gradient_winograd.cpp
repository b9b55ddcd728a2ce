// The weight gradient of 3x3 stride-1 layers in Winograd's domain: against sums in double written out plainly
// (also behind batch normalization and leaky), the same bits on 1, 3 and 8 threads, and which layers take it.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/cpu_features.h"
#include "layers/convolutional/convolutional_layer.h"
#include "layers/convolutional/convolutional_weight_gradient_winograd.h"
#include "layers/convolutional/convolutional_weight_gradient_winograd_lanes.h"
#include "sanitized_rows.h"
#include "test_conv_util.h"
#include "test_gemm_util.h"
#include "test_threads_restored.h"

namespace {
namespace qxt_layers_convolutional_test_conv_weight_gradient_winograd {

using namespace convtest;

struct Geometry {
    int batch, c, h, w, n;
    const char *what;
};

// Odd sizes (a last block half outside the delta), filters and channels that fill no whole block of the
// multiply, maps of one row or column or pixel, and batches summed in several runs of images, the last one
// partial (on one thread 26x26 maps go one image at a time, 13x13 three; on several threads these batches go in
// one run, so the thread-count check also holds the runs' cut to the same bits), and the transforms' groups of
// block rows ending inside an image (36 rows of 7 blocks a group on 13x13, 19 of 13 on 26x26).
const Geometry kShapes[] = {
    {2, 128, 5, 7, 128, "odd height and width"},
    {1, 130, 4, 6, 129, "even sizes, 130 channels, 129 filters"},
    {2, 136, 1, 9, 128, "one row"},
    {2, 136, 7, 1, 128, "one column"},
    {3, 128, 1, 1, 128, "one pixel"},
    {2, 128, 5, 7, 240, "nearly twice as many filters as channels"},
    {2, 144, 5, 7, 264, "264 filters: a block of 256 of the products, then 8"},
    {2, 64, 5, 7, 128, "64 channels into twice as many filters"},
    {3, 64, 26, 26, 128, "64 channels into 128 filters at 26x26, batch 3"},
    {3, 128, 26, 26, 128, "26x26, batch 3: three runs"},
    {7, 144, 13, 13, 136, "13x13, batch 7: runs of 3, 3 and 1 images"},
    // With channels and filters in the vector lanes: last register tiles of fewer filters and of fewer vectors of
    // channels (160 filters; 144 and 176 channels), odd maps, runs of several images with a partial last run.
    {5, 144, 13, 13, 160, "13x13, 144 channels, 160 filters, runs of 3 and 2"},
    {2, 176, 9, 11, 192, "176 channels, 192 filters, 9x11"},
    {2, 192, 9, 11, 176, "192 channels into 176 filters"},
    {3, 192, 13, 13, 128, "192 channels into 128 filters, 13x13, runs of 3"},
    {2, 256, 5, 7, 128, "twice as many channels as filters"},
    {2, 288, 5, 7, 128, "more than twice as many channels as filters (a channel at a time)"},
    {1, 128, 13, 13, 128, "13x13, batch 1: the lanes' transforms in bands of block rows on 8 threads"},
};

layer build(const Geometry &g, int bn, ACTIVATION a) {
    return quiet_conv_layer({g.batch, g.c, g.h, g.w, g.n, 1, 3, 1, 1, 1, 1}, a, bn, 1);
}

class ConvWeightGradientWinograd : public qxtest::ThreadCountRestored {};

// A linear layer without batch normalization passes its delta to the weight gradient as it is, so the gradient
// is start + the sum over images and positions of delta times the input pixel each tap reads (zero outside).
// On the smaller maps, where the plain sums are quick.
TEST_F(ConvWeightGradientWinograd, MatchesSumsInDouble) {
    for (const Geometry &g : qxtest::sanitized_rows(kShapes)) {
        if (g.batch * g.h * g.w > 100) continue;
        OwnedLayer l(build(g, 0, LINEAR));
        ASSERT_EQ(weight_kernel_of(l.l), ConvWeightKernel::kWinograd) << g.what;
        auto x = random_vector((size_t)g.batch * l->inputs, 91);
        const auto delta = random_vector((size_t)g.batch * l->outputs, 92);
        const auto start = random_vector((size_t)l->nweights, 93, -.25f, .25f);
        const std::vector<float> got = gradients(l.l, x, delta, start);
        const std::vector<SumInDouble> want = weight_gradient_in_double(l.l, x, delta, start);
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_NEAR(got[i], want[i].sum, 1e-5 * std::max(want[i].magnitude, 1.0)) << g.what << ": weight " << i;
    }
}

// Behind batch normalization and leaky, on every shape (the transforms' items of several channels or filters of
// every image of a run, partial last items and runs among them): the weight and input gradients within rounding
// of the sums in double of the delta the normalization passed on.
TEST_F(ConvWeightGradientWinograd, BehindBatchNormalizationMatchesSumsInDouble) {
    for (const Geometry &g : qxtest::sanitized_rows(kShapes)) {
        OwnedLayer l(build(g, 1, LEAKY));
        auto x = random_vector((size_t)g.batch * l->inputs, 94);
        const auto delta = random_vector((size_t)g.batch * l->outputs, 95);
        const auto start = random_vector((size_t)l->nweights, 96, -.25f, .25f);
        const std::vector<float> got = gradients(l.l, x, delta, start);
        EXPECT_TRUE(gradients_near_sums(l.l, x, start, got, 1e-5)) << g.what;
    }
}

TEST_F(ConvWeightGradientWinograd, ThreadCountsGiveTheSameBits) {
    for (const Geometry &g : qxtest::sanitized_rows(kShapes)) {
        OwnedLayer l(build(g, 1, LEAKY));
        auto x = random_vector((size_t)g.batch * l->inputs, 97);
        const auto delta = random_vector((size_t)g.batch * l->outputs, 98);
        const auto start = random_vector((size_t)l->nweights, 99);
        ASSERT_TRUE(thread_counts_agree([&] { return gradients(l.l, x, delta, start); })) << g.what;
    }
}

// Channels and filters in the vector lanes (layers of both in multiples of 16 and at most twice as many channels
// as filters; the others keep the layout of a channel at a time): against the sums in double on every such shape, larger maps
// and batches too (the products' remainder tiles and runs), and the same bits on 1, 3 and 8 threads.
TEST_F(ConvWeightGradientWinograd, LanesMatchSumsInDouble) {
    for (const Geometry &g : qxtest::sanitized_rows(kShapes)) {
        OwnedLayer l(build(g, 0, LINEAR));
        const bool lanes = g.c % 16 == 0 && g.n % 16 == 0 && g.c <= 2 * g.n && cpu_has_avx512();
        EXPECT_EQ(weight_gradient_winograd_lanes_applies(l.l), lanes) << g.what;
        if (!lanes) continue;
        auto x = random_vector((size_t)g.batch * l->inputs, 104);
        const auto delta = random_vector((size_t)g.batch * l->outputs, 105);
        const auto start = random_vector((size_t)l->nweights, 106, -.25f, .25f);
        const std::vector<float> got = gradients(l.l, x, delta, start);
        const std::vector<SumInDouble> want = weight_gradient_in_double(l.l, x, delta, start);
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_NEAR(got[i], want[i].sum, 1e-5 * std::max(want[i].magnitude, 1.0)) << g.what << ": weight " << i;
        EXPECT_TRUE(thread_counts_give(got, [&] { return gradients(l.l, x, delta, start); })) << g.what;
    }
}

// Only single-group, undilated 3x3 stride-1 pad-1 layers of at least 128 filters on maps of at most 26x26, with
// at least as many channels, or at least 64 and half as many as filters (on several threads, for the plain and
// AVX-512 kernels: the AVX2 ones take more, as ConvDispatch's tests show).
TEST_F(ConvWeightGradientWinograd, WhichLayersTakeIt) {
    omp_set_num_threads(8);
    struct Shape {
        int h, w, c, n, groups, size, stride, dilation, pad;
        bool taken;
        const char *what;
    };
    const Shape shapes[] = {
        {26, 26, 128, 128, 1, 3, 1, 1, 1, true, "26x26, 128 of 128"},
        {13, 13, 256, 128, 1, 3, 1, 1, 1, true, "13x13, 256 into 128"},
        {13, 13, 128, 256, 1, 3, 1, 1, 1, true, "twice as many filters as channels"},
        {26, 26, 128, 257, 1, 3, 1, 1, 1, false, "more than twice as many filters"},
        {26, 26, 64, 128, 1, 3, 1, 1, 1, true, "twice as many filters of 64 channels"},
        {26, 26, 64, 129, 1, 3, 1, 1, 1, false, "more than twice as many filters of 64 channels"},
        {26, 26, 63, 126, 1, 3, 1, 1, 1, false, "twice as many filters of fewer than 64 channels"},
        {52, 52, 64, 128, 1, 3, 1, 1, 1, false, "64 into 128 on a 52x52 map"},
        {27, 26, 128, 128, 1, 3, 1, 1, 1, false, "a map past 26x26"},
        {26, 26, 64, 64, 1, 3, 1, 1, 1, false, "64 channels and filters"},
        {26, 26, 128, 64, 1, 3, 1, 1, 1, false, "64 filters of 128 channels"},
        {26, 26, 128, 128, 2, 3, 1, 1, 1, false, "two groups"},
        {26, 26, 128, 128, 1, 3, 2, 1, 1, false, "stride 2"},
        {26, 26, 128, 128, 1, 3, 1, 2, 1, false, "dilation 2"},
        {26, 26, 128, 128, 1, 3, 1, 1, 0, false, "no padding"},
        {26, 26, 128, 128, 1, 1, 1, 1, 0, false, "1x1"},
    };
    for (const qx_test::FeatureSet &family : qx_test::fused_kernel_families()) {
        if (family.fma_avx2 && !family.avx512) continue;
        qx_test::force_features(family);
        for (const Shape &s : shapes) {
            OwnedLayer l(quiet_conv_layer(
                {1, s.c, s.h, s.w, s.n, s.groups, s.size, s.stride, s.stride, s.dilation, s.pad}, LINEAR, 0, 1));
            EXPECT_EQ((weight_kernel_of(l.l) == ConvWeightKernel::kWinograd), s.taken)
                << s.what << " (" << family.name() << ")";
        }
    }
    force_cpu_features(-1, -1, -1);
}

}  // namespace qxt_layers_convolutional_test_conv_weight_gradient_winograd
}  // namespace
