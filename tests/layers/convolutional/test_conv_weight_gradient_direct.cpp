// The direct weight gradient of few-tap convolutions: against sums in double written out plainly, against the
// multiply it replaces (with batch normalization and leaky in front of it), the same bits on 1, 3 and 8 threads,
// and which layers take it; on each instruction set of the processor (AVX-512, and AVX2 with FMA, forced off
// AVX-512 where the processor has both), whose kernels and rules differ.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "core/cpu_features.h"
#include "layers/convolutional/convolutional_layer.h"
#include "layers/convolutional/convolutional_weight_gradient_direct.h"
#include "test_conv_util.h"
#include "test_threads_restored.h"

namespace {
namespace qxt_layers_convolutional_test_conv_weight_gradient_direct {

using namespace convtest;

struct Geometry {
    int batch, c, h, w, n, size, stride, pad;
    const char *what;
    bool avx512, avx2;  // whether the layer takes the direct kernel on each instruction set
};

// Odd sizes and widths that are no whole number of vectors, filters and taps that fill no whole register block,
// strides 1 to 3, padding and none, maps shorter than the row ranges a task takes. AVX-512 takes few taps on any
// width; AVX2 takes up to 32 channels and filters on wide rows.
const Geometry kShapes[] = {
    {2, 3, 41, 37, 16, 3, 2, 1, "3 channels of 3x3, stride 2 (a first layer)", true, false},
    {3, 3, 20, 64, 8, 3, 1, 1, "stride 1, rows of whole vectors", true, false},
    {1, 1, 23, 29, 5, 3, 2, 1, "one channel, 5 filters", true, false},
    {2, 4, 15, 18, 6, 3, 3, 1, "stride 3, 36 taps", true, false},
    {2, 1, 17, 19, 7, 5, 2, 2, "5x5, 25 taps", true, false},
    {2, 2, 13, 11, 4, 3, 2, 0, "no padding", true, false},
    {2, 32, 9, 10, 3, 1, 2, 0, "1x1 stride 2 of 32 channels", true, false},
    {2, 6, 7, 9, 5, 1, 1, 1, "1x1 with padding", true, false},
    {1, 3, 3, 5, 4, 3, 2, 1, "two output rows", true, false},
    {8, 3, 24, 26, 16, 3, 2, 1, "batch 8", true, false},
    {1, 3, 5, 199, 16, 3, 2, 1, "3 channels, stride 2 to 100 columns", true, true},
    {2, 16, 11, 100, 20, 3, 1, 1, "16 channels into 20 filters on 100 columns", false, true},
    {2, 32, 7, 197, 30, 3, 2, 1, "32 channels, stride 2 to 99 columns", false, true},
    {1, 5, 6, 103, 7, 3, 1, 0, "no padding, 101 columns", true, true},
};

// The instruction sets of this processor the direct kernel has a form for.
struct InstructionSet {
    const char *name;
    bool avx512;
};

std::vector<InstructionSet> instruction_sets() {
    std::vector<InstructionSet> sets;
    if (cpu_has_avx512()) sets.push_back({"AVX-512", true});
    if (cpu_has_fma_avx2()) sets.push_back({"AVX2", false});
    return sets;
}

// Runs `check` on every shape the direct kernel takes on each instruction set, the set forced before the layer is
// built (its kept copies follow the set).
void for_each_direct_shape(const std::function<void(const Geometry &, const char *)> &check) {
    for (const InstructionSet &set : instruction_sets()) {
        force_cpu_features(-1, -1, set.avx512 ? -1 : 0);
        for (const Geometry &g : kShapes)
            if (set.avx512 ? g.avx512 : g.avx2) check(g, set.name);
        force_cpu_features(-1, -1, -1);
    }
}

layer build(const Geometry &g, int bn, ACTIVATION a) {
    return quiet_conv_layer({g.batch, g.c, g.h, g.w, g.n, 1, g.size, g.stride, g.stride, 1, g.pad}, a, bn, 1);
}

class ConvWeightGradientDirect : public qxtest::ThreadCountRestored {
  protected:
    void SetUp() override {
        if (instruction_sets().empty()) GTEST_SKIP() << "the direct weight gradient needs AVX-512 or AVX2";
    }
    void TearDown() override {
        force_cpu_features(-1, -1, -1);
        qxtest::ThreadCountRestored::TearDown();
    }
};

// A linear layer without batch normalization passes its delta to the weight gradient as it is, so the gradient
// is start + the sum over images and positions of delta times the input pixel each tap reads (zero outside).
TEST_F(ConvWeightGradientDirect, MatchesSumsInDouble) {
    for_each_direct_shape([](const Geometry &g, const char *set) {
        OwnedLayer l(build(g, 0, LINEAR));
        ASSERT_EQ(weight_kernel_of(l.l), ConvWeightKernel::kDirect) << g.what << " on " << set;
        auto x = random_vector((size_t)g.batch * l->inputs, 81);
        const auto delta = random_vector((size_t)g.batch * l->outputs, 82);
        const auto start = random_vector((size_t)l->nweights, 83, -.25f, .25f);
        const std::vector<float> got = gradients(l.l, x, delta, start);
        const std::vector<SumInDouble> want = weight_gradient_in_double(l.l, x, delta, start);
        ASSERT_TRUE(near_double_sums(got.data(), want, 1e-6, 0)) << g.what << " on " << set;
    });
}

// Behind batch normalization and leaky: the weight and input gradients within rounding of the sums in double of
// the delta the normalization passed on.
TEST_F(ConvWeightGradientDirect, BehindBatchNormalizationMatchesSumsInDouble) {
    for_each_direct_shape([](const Geometry &g, const char *set) {
        OwnedLayer l(build(g, 1, LEAKY));
        auto x = random_vector((size_t)g.batch * l->inputs, 84);
        const auto delta = random_vector((size_t)g.batch * l->outputs, 85);
        const std::vector<float> start(l->nweights, 0.f);
        const std::vector<float> got = gradients(l.l, x, delta, start);
        EXPECT_TRUE(gradients_near_sums(l.l, x, start, got, 1e-5)) << g.what << " on " << set;
    });
}

// A NaN in the last input column, which no output of a 3x3 stride-2 layer without padding reads when the width
// is even: the gradient stays finite and equal to the sums in double, which never read it. The 100 output columns
// end in a part vector on both instruction sets.
TEST_F(ConvWeightGradientDirect, UnreachedPixelsStayOut) {
    for (const InstructionSet &set : instruction_sets()) {
        force_cpu_features(-1, -1, set.avx512 ? -1 : 0);
        const Geometry g{2, 3, 9, 202, 5, 3, 2, 0, "NaN in the unreached column", true, true};
        OwnedLayer l(build(g, 0, LINEAR));
        ASSERT_EQ(l->out_w, 100);
        ASSERT_EQ(weight_kernel_of(l.l), ConvWeightKernel::kDirect) << set.name;
        auto x = random_vector((size_t)g.batch * l->inputs, 89);
        for (size_t row = 0; row < x.size() / g.w; ++row) x[row * g.w + g.w - 1] = std::nanf("");
        const auto delta = random_vector((size_t)g.batch * l->outputs, 90);
        const std::vector<float> start(l->nweights, 0.f);
        const std::vector<float> got = gradients(l.l, x, delta, start);
        for (int i = 0; i < l->nweights; ++i) ASSERT_TRUE(std::isfinite(got[i])) << set.name << ": weight " << i;
        EXPECT_TRUE(gradients_near_sums(l.l, x, start, got, 1e-5)) << set.name;
        force_cpu_features(-1, -1, -1);
    }
}

TEST_F(ConvWeightGradientDirect, ThreadCountsGiveTheSameBits) {
    for_each_direct_shape([](const Geometry &g, const char *set) {
        OwnedLayer l(build(g, 1, LEAKY));
        auto x = random_vector((size_t)g.batch * l->inputs, 86);
        const auto delta = random_vector((size_t)g.batch * l->outputs, 87);
        const auto start = random_vector((size_t)l->nweights, 88);
        ASSERT_TRUE(thread_counts_agree([&] { return gradients(l.l, x, delta, start); })) << g.what << " on " << set;
    });
}

// AVX-512: only single-group, undilated layers of equal strides and at most 48 taps per filter, except plain 1x1
// ones.
TEST_F(ConvWeightGradientDirect, WhichLayersTakeItOnAvx512) {
    if (!cpu_has_avx512()) GTEST_SKIP() << "no AVX-512 here";
    struct Shape {
        int c, groups, size, stride_x, stride_y, dilation;
        bool direct;
    };
    const Shape shapes[] = {
        {3, 1, 3, 2, 2, 1, true},  {5, 1, 3, 1, 1, 1, true},   {48, 1, 1, 2, 2, 1, true},
        {6, 1, 3, 1, 1, 1, false}, {2, 1, 5, 1, 1, 1, false},  {4, 2, 3, 1, 1, 1, false},
        {3, 1, 3, 2, 1, 1, false}, {3, 1, 3, 1, 1, 2, false},  {32, 1, 1, 1, 1, 1, false},
    };
    for (const Shape &s : shapes) {
        const ConvShape shape{1, s.c, 12, 12, 4, s.groups, s.size, s.stride_x, s.stride_y, s.dilation, s.size / 2};
        OwnedLayer l(quiet_conv_layer(shape, LINEAR, 0, 1));
        EXPECT_EQ((weight_kernel_of(l.l) == ConvWeightKernel::kDirect), s.direct)
            << s.c << " channels of " << s.size << "x" << s.size << ", groups " << s.groups << ", strides "
            << s.stride_x << "x" << s.stride_y << ", dilation " << s.dilation;
    }
}

// AVX2: single-group, undilated layers of equal strides, at most 32 channels and 32 filters, 96 output columns or
// more, except plain 1x1 ones.
TEST_F(ConvWeightGradientDirect, WhichLayersTakeItOnAvx2) {
    if (!cpu_has_fma_avx2()) GTEST_SKIP() << "no AVX2 here";
    force_cpu_features(-1, -1, 0);
    struct Shape {
        int c, n, w, size, stride, groups, dilation;
        bool direct;
    };
    const Shape shapes[] = {
        {16, 16, 104, 3, 1, 1, 1, true},  {32, 32, 96, 3, 1, 1, 1, true},    {16, 32, 208, 3, 2, 1, 1, true},
        {3, 32, 416, 3, 1, 1, 1, true},   {33, 32, 104, 3, 1, 1, 1, false},  {32, 33, 104, 3, 1, 1, 1, false},
        {32, 32, 95, 3, 1, 1, 1, false},  {32, 64, 104, 3, 2, 1, 1, false},  {64, 64, 104, 3, 1, 1, 1, false},
        {16, 16, 104, 1, 1, 1, 1, false}, {16, 16, 104, 3, 1, 2, 1, false},  {16, 16, 104, 3, 1, 1, 2, false},
    };
    for (const Shape &s : shapes) {
        const ConvShape shape{1, s.c, 8, s.w, s.n, s.groups, s.size, s.stride, s.stride, s.dilation,
                              s.size / 2 * s.dilation};
        OwnedLayer l(quiet_conv_layer(shape, LINEAR, 0, 1));
        EXPECT_EQ((weight_kernel_of(l.l) == ConvWeightKernel::kDirect), s.direct)
            << s.c << " channels into " << s.n << " filters of " << s.size << "x" << s.size << " on " << s.w
            << " columns, stride " << s.stride << ", groups " << s.groups << ", dilation " << s.dilation;
    }
}

}  // namespace qxt_layers_convolutional_test_conv_weight_gradient_direct
}  // namespace
