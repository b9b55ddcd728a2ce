// CPU vector math: worked values, adjoint/inverse pairs and finite differences.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <vector>

#include "math/blas.h"

namespace {
namespace qxt_math_test_blas {

// Builds start, start + 1, ... so each element's value tells its index. A test that moves data can
// then read an element's origin off its value, and a sorted result must equal the input again.
std::vector<float> iota_vec(int n, float start = 0) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

// Each call works on what the previous one left in y, so the expected vectors form a chain and a
// reordered call changes those after it. The 100s in x sit in the gaps of stride 2: a routine that
// ignored the stride would pull one into y.
TEST(Strided, ElementWiseOperations) {
    std::vector<float> x = {1, 100, 2, 100, 3}, y = {10, 20, 30};
    // Stride 2 reads 1, 2, 3 from x, so y becomes 10 + 2*1, 20 + 2*2, 30 + 2*3.
    axpy_cpu(3, 2, x.data(), 2, y.data(), 1);
    EXPECT_EQ(y, (std::vector<float>{12, 24, 36}));
    mul_cpu(3, x.data(), 2, y.data(), 1);
    EXPECT_EQ(y, (std::vector<float>{12, 48, 108}));
    // Here the stride is on the output and the count is of visited elements: n = 2 with stride 2
    // touches y[0] and y[2], giving 12 * 0.5 + 1 = 7 and 108 * 0.5 + 1 = 55, while 48 stays.
    scal_add_cpu(2, 0.5f, 1, y.data(), 2);
    EXPECT_EQ(y, (std::vector<float>{7, 48, 55}));
    scal_cpu(3, -1, y.data(), 1);
    EXPECT_EQ(y, (std::vector<float>{-7, -48, -55}));
    copy_cpu(3, x.data(), 2, y.data(), 1);
    EXPECT_EQ(y, (std::vector<float>{1, 2, 3}));
    pow_cpu(3, 2, x.data(), 2, y.data(), 1);
    EXPECT_EQ(y, (std::vector<float>{1, 4, 9}));
    EXPECT_EQ(dot_cpu(3, x.data(), 2, y.data(), 1), 1.0f + 8 + 27);
    // An empty sum is 0, although both pointers are valid here.
    EXPECT_EQ(dot_cpu(0, x.data(), 2, y.data(), 1), 0.0f);
    std::vector<float> z = {1, 1};
    // This routine takes no strides, so x[1] is the filler 100: z[1] = 1 + 100 * 4 = 401.
    mult_add_into_cpu(2, x.data(), y.data(), z.data());
    EXPECT_EQ(z, (std::vector<float>{2, 401}));  // x is read contiguously here
    std::vector<float> c = {-5, 0.5f, 5};
    // Clamps to [-1, 1] in place; 0.5 already lies inside and keeps its value.
    constrain_cpu(3, 1, c.data());
    EXPECT_EQ(c, (std::vector<float>{-1, 0.5f, 1}));
}

// With nothing to do, no routine may touch its arrays (they are null here).
TEST(EmptyInput, NoRoutineDereferencesItsArrays) {
    // Reading or writing through this pointer would normally crash the test, so finishing the loop
    // is itself the check. The zero is not always an element count: some calls pass zero batches,
    // rows or filters and leave the other dimensions nonzero. fill_cpu appears twice, once with
    // value 0 at stride 1 and once with a nonzero value at stride 3.
    float *none = nullptr;
    const std::vector<std::function<void()>> calls = {
        [&] { axpy_cpu(0, 1, none, 1, none, 1); },
        [&] { copy_cpu(0, none, 1, none, 1); },
        [&] { scal_cpu(0, 1, none, 1); },
        [&] { scal_add_cpu(0, 1, 1, none, 1); },
        [&] { fill_cpu(0, 0, none, 1); },
        [&] { fill_cpu(0, 2, none, 3); },
        [&] { const_cpu(0, 1, none, 1); },
        [&] { mul_cpu(0, none, 1, none, 1); },
        [&] { pow_cpu(0, 2, none, 1, none, 1); },
        [&] { constrain_cpu(0, 1, none); },
        [&] { mult_add_into_cpu(0, none, none, none); },
        [&] { fix_nan_and_inf_cpu(none, 0); },
        [&] { normalize_cpu(none, none, none, 0, 0, 0); },
        [&] { l2_cpu(0, none, none, none, none); },
        [&] { smooth_l1_cpu(0, none, none, none, none); },
        [&] { softmax(none, 0, 1, none, 1); },
        [&] { softmax_cpu(none, 4, 0, 4, 1, 0, 1, 1, none); },
        [&] { reorg_cpu(none, 2, 2, 4, 0, 2, 1, none); },
        [&] { flatten(none, 3, 2, 0, 1); },
        [&] { upsample_cpu(none, 2, 2, 1, 0, 2, 1, 1, none); },
        [&] { shortcut_cpu(0, 2, 2, 1, none, 2, 2, 1, none); },
        [&] { weighted_sum_cpu(none, none, none, 0, none); },
        [&] { weighted_delta_cpu(none, none, none, none, none, none, 0, none); },
        [&] { interleave_cpu(2, none, 3, none, 0, none); },
        [&] { deinterleave_add_cpu(2, none, 3, none, 0, none); },
    };
    for (const auto &call : calls) call();
    // These two return a value, so they must also produce 0 for empty input and not 0/0.
    EXPECT_EQ(cosine_similarity(none, none, 0), 0.0f);
    EXPECT_EQ(vector_length(none, 0), 0.0f);
}

// Filling with -0.0 separates the two routines: fill_cpu leaves +0.0 in contiguous memory,
// const_cpu stores the value as given. As -0.0 == 0.0 holds in floating point, only signbit can
// tell them apart.
TEST(Fill, ZeroShortcutStoresPositiveZeroConstKeepsSign) {
    std::vector<float> a(4, 7), b(4, 7), s = {7, 7, 7, 7};
    fill_cpu(4, -0.0f, a.data(), 1);
    const_cpu(4, -0.0f, b.data(), 1);
    // Two elements at stride 2 are indices 0 and 2; the 7s between them must survive.
    fill_cpu(2, 3, s.data(), 2);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(a[i], 0.0f);
        EXPECT_FALSE(std::signbit(a[i]));
        EXPECT_TRUE(std::signbit(b[i]));
    }
    EXPECT_EQ(s, (std::vector<float>{3, 7, 3, 7}));
    fill_cpu(0, 1, nullptr, 1);  // n = 0 touches nothing
}

// The replacement depends on the position: index 0 gives 1/1, index 2 gives 1/3 and index 3 gives
// 1/4, whether the value was NaN or an infinity of either sign. The finite 5 stays. NaN is unequal
// to everything, so a NaN left in place would fail the comparison.
TEST(FixNanAndInf, ReplacesByReciprocalOfPositionPlusOne) {
    std::vector<float> x = {NAN, 5, INFINITY, -INFINITY};
    fix_nan_and_inf_cpu(x.data(), x.size());
    EXPECT_EQ(x, (std::vector<float>{1, 5, 1.0f / 3, 0.25f}));
}

// Data is laid out batch, then filter, then position, and statistics are taken per filter across
// batches. Filter 0 thus gathers x[0], x[1], x[4], x[5]: mean 16 / 4 = 4, squared deviations 9 + 1
// + 1 + 9 = 20, divided by n - 1 = 3. The three routines run in this order because each reads the
// results of those before it.
TEST(Statistics, MeanVarianceNormalizePerFilter) {
    // batch 2, filters 2, spatial 2: filter 0 holds {1,3,5,7}, filter 1 holds {2,2,2,2}.
    std::vector<float> x = {1, 3, 2, 2, 5, 7, 2, 2};
    float mean[2], var[2];
    mean_cpu(x.data(), 2, 2, 2, mean);
    variance_cpu(x.data(), mean, 2, 2, 2, var);
    EXPECT_EQ(mean[0], 4.0f);
    EXPECT_EQ(mean[1], 2.0f);
    // The scale 1/(n-1) is rounded to float before it multiplies: not the same as 20.0f / 3.
    EXPECT_EQ(var[0], 20.0f * static_cast<float>(1.0 / 3));
    EXPECT_EQ(var[1], 0.0f);
    normalize_cpu(x.data(), mean, var, 2, 2, 2);
    // The small constant under the root keeps the divisor above zero. For filter 1 the variance is
    // 0, and without that constant its values would be 0/0.
    EXPECT_FLOAT_EQ(x[0], -3 / std::sqrt(20.0f / 3 + 0.00001f));
    EXPECT_EQ(x[2], 0.0f);  // constant map: 0 everywhere
    EXPECT_EQ(x[7], 0.0f);
}

// With one sample n - 1 is 0, so the scale is infinite and multiplies a zero sum, which gives NaN.
// With 1.5 and 4 the mean is 2.75, both deviations are 1.25 in size, and the variance is 2 *
// 1.5625 = 3.125, exact in float.
TEST(Statistics, VarianceOfOneSampleIsNanOfTwoIsHalfSquaredDifference) {
    float one = 3, m1, v1;
    mean_cpu(&one, 1, 1, 1, &m1);
    variance_cpu(&one, &m1, 1, 1, 1, &v1);
    EXPECT_TRUE(std::isnan(v1));
    float two[] = {1.5f, 4}, m2, v2;
    mean_cpu(two, 2, 1, 1, &m2);
    variance_cpu(two, &m2, 2, 1, 1, &v2);
    EXPECT_EQ(v2, 2.5f * 2.5f / 2);
}

// One loss evaluated on a single element. The expected values are listed as error, then delta,
// while the routines take their output pointers the other way round, delta before error.
struct LossCase {
    const char *name;
    void (*fn)(int, const float *, const float *, float *, float *);
    float pred, truth, error, delta;
};

// Delta is truth minus prediction for l2 and both cross-entropies, and a sign for l1, where a
// difference of 0 counts as -1. Smooth l1 gives d*d and delta d for small d, and 2|d| - 1 with a
// delta of 1 or -1 for large d: d = 0.5 gives 0.25, d = -3 gives 2*3 - 1 = 5. At |d| = 1 both
// formulas give the same error.
TEST(Losses, WorkedValuesAtTheBranchPoints) {
    const LossCase cases[] = {
        {"l2", l2_cpu, 1, 3, 4, 2},
        {"l1 d=0", l1_cpu, 2, 2, 0, -1},
        {"l1", l1_cpu, 2, 5, 3, 1},
        {"smooth d=1", smooth_l1_cpu, 1, 2, 1, 1},
        {"smooth d=-1", smooth_l1_cpu, 2, 1, 1, -1},
        {"smooth d=0.5", smooth_l1_cpu, 1, 1.5f, 0.25f, 0.5f},
        {"smooth d=-3", smooth_l1_cpu, 3, 0, 5, -1},
        {"softmax t=0", softmax_x_ent_cpu, 0.25f, 0, 0, -0.25f},
        {"softmax t=1 p=1", softmax_x_ent_cpu, 1, 1, 0, 0},
        {"softmax t=1", softmax_x_ent_cpu, 0.5f, 1, std::log(2.0f), 0.5f},
        {"logistic", logistic_x_ent_cpu, 0.5f, 1, std::log(2.0f), 0.5f},
    };
    for (const auto &c : cases) {
        // Start values that no case expects, so an output the routine failed to write shows up.
        float delta = 99, error = 99;
        c.fn(1, &c.pred, &c.truth, &delta, &error);
        // The error may pass through a logarithm and is compared within a few float steps; the
        // deltas in the table are exact in float and must match exactly.
        EXPECT_FLOAT_EQ(error, c.error) << c.name;
        EXPECT_EQ(delta, c.delta) << c.name;
    }
}

// delta = -k * d(error)/d(pred) away from the kinks.
TEST(Losses, DeltaIsTheScaledNegativeGradient) {
    struct Case {
        const char *name;
        void (*fn)(int, const float *, const float *, float *, float *);
        float k;
    };
    const Case cases[] = {{"l2", l2_cpu, 0.5f}, {"l1", l1_cpu, 1}, {"smooth_l1", smooth_l1_cpu, 0.5f}};
    // Against truth 0.5 the differences are 2.5, 0.2, -0.3 and -2: both signs, and both branches
    // of smooth l1. None comes within h of 0, where l1 has its kink and a central difference would
    // mean nothing.
    const float preds[] = {-2.0f, 0.3f, 0.8f, 2.5f};
    const float truth = 0.5f;
    for (const auto &c : cases)
        for (float p : preds) {
            const float h = 1e-3f;
            float pp = p + h, pm = p - h, ep, em, e, d, dummy;
            c.fn(1, &pp, &truth, &dummy, &ep);
            c.fn(1, &pm, &truth, &dummy, &em);
            c.fn(1, &p, &truth, &d, &e);
            EXPECT_NEAR(d, -c.k * (ep - em) / (2 * h), 2e-2) << c.name << " p=" << p;
        }
}

// The logistic loss reports truth - p, the negative slope with respect to the logit z behind p = 1
// / (1 + e^-z), not with respect to p itself. So the step is taken in z and p is recomputed on
// both sides. At z = 0.2, p is about 0.550 and delta about 0.150. A truth strictly between 0 and 1
// brings both logarithm terms of the loss into play.
TEST(Losses, LogisticDeltaIsTheGradientThroughTheLogit) {
    const float truth = 0.7f;
    for (double z : {-1.5, 0.2, 2.0}) {
        auto error_at = [&](double zz) {
            float p = static_cast<float>(1 / (1 + std::exp(-zz))), d, e;
            logistic_x_ent_cpu(1, &p, &truth, &d, &e);
            return static_cast<double>(e);
        };
        float p = static_cast<float>(1 / (1 + std::exp(-z))), d, e;
        logistic_x_ent_cpu(1, &p, &truth, &d, &e);
        EXPECT_NEAR(d, -(error_at(z + 1e-2) - error_at(z - 1e-2)) / 2e-2, 1e-3) << z;
    }
}

// The first three values are pinned exactly, so a change of rounding or summation order inside
// softmax can fail here even when the result is still a good softmax.
TEST(Softmax, WorkedValuesTemperatureAndLargeInputs) {
    const float in[] = {1, 2, 3};
    float out[3];
    softmax(in, 3, 1, out, 1);
    EXPECT_EQ(out[0], 0.090030573f);
    EXPECT_EQ(out[1], 0.244728471f);
    EXPECT_EQ(out[2], 0.665240956f);
    float sharp[3];
    // Inputs are divided by the temperature, so 0.5 doubles the gaps between them and moves weight
    // to the largest one: out[2] grows from about 0.665 to about 0.867.
    softmax(in, 3, 0.5f, sharp, 1);
    EXPECT_GT(sharp[2], out[2]);
    // e^1000 overflows even a double, and plain exponentials would give inf / inf. Getting 0.25
    // requires the inputs to be shifted, as by their maximum, before the exponential.
    const float big[] = {1000, 1000, 1000, 1000};
    float eq[4];
    softmax(big, 4, 1, eq, 1);
    for (float v : eq) EXPECT_EQ(v, 0.25f);
    // Input and output may be the same array, so softmax must not read an element after
    // overwriting it.
    float same[] = {1, 2, 3};  // in place
    softmax(same, 3, 1, same, 1);
    EXPECT_EQ(same[2], out[2]);
}

// Each group is copied into a contiguous array and run through the plain softmax, which serves as
// the reference for the strided one. For batch 1 and group 1 the elements are 9, 11, 13 and 15.
// The output starts at -1, a value softmax cannot produce, so an element left unwritten fails the
// comparison.
TEST(Softmax, BatchesGroupsAndStrideAddressTheRightValues) {
    // 2 batches of 8, 2 groups each at offset 1, stride 2: group g of batch b uses b*8+g, +2, +4, +6.
    std::vector<float> in = iota_vec(16), out(16, -1);
    softmax_cpu(in.data(), 4, 2, 8, 2, 1, 2, 1, out.data());
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g) {
            float ref[4];
            const float vals[] = {in[b * 8 + g], in[b * 8 + g + 2], in[b * 8 + g + 4], in[b * 8 + g + 6]};
            softmax(vals, 4, 1, ref, 1);
            for (int i = 0; i < 4; ++i) EXPECT_EQ(out[b * 8 + g + 2 * i], ref[i]);
        }
}

// Moving one logit changes all four probabilities, so loss reruns softmax before summing the
// errors. Taken through both routines, the slope for logit i is p[i] - t[i], and delta holds its
// negative. With a one-hot truth only class 2 contributes to the error, yet every delta is
// nonzero.
TEST(Softmax, CrossEntropyDeltaIsTheNegativeLogitGradient) {
    const float z[] = {0.3f, -1.2f, 2.0f, 0.7f};
    const float t[] = {0, 0, 1, 0};
    auto loss = [&](const float *logits) {
        float p[4], d[4], e[4];
        softmax(logits, 4, 1, p, 1);
        softmax_x_ent_cpu(4, p, t, d, e);
        return static_cast<double>(e[0] + e[1] + e[2] + e[3]);
    };
    float p[4], delta[4], err[4];
    softmax(z, 4, 1, p, 1);
    softmax_x_ent_cpu(4, p, t, delta, err);
    for (int i = 0; i < 4; ++i) {
        float zp[4], zm[4];
        std::copy(z, z + 4, zp);
        std::copy(z, z + 4, zm);
        zp[i] += 1e-2f;
        zm[i] -= 1e-2f;
        EXPECT_NEAR(delta[i], -(loss(zp) - loss(zm)) / 2e-2, 1e-3) << i;
    }
}

// Both calls receive the same w, h and c, the shape before the forward pass, and only the
// direction flag differs. Each channel count is a multiple of stride squared (4 of 4, 18 of 9, 3
// of 1), which the routine demands. At stride 1 there is nothing to rearrange.
TEST(Reorg, DirectionsAreInversePermutations) {
    struct Case {
        int w, h, c, batch, stride;
    };
    const Case cases[] = {{2, 3, 4, 2, 2}, {3, 2, 18, 1, 3}, {2, 2, 3, 2, 1}};
    for (const auto &c : cases) {
        int n = c.w * c.h * c.c * c.batch;
        std::vector<float> x = iota_vec(n), fwd(n, -1), back(n, -1);
        reorg_cpu(x.data(), c.w, c.h, c.c, c.batch, c.stride, 1, fwd.data());
        reorg_cpu(fwd.data(), c.w, c.h, c.c, c.batch, c.stride, 0, back.data());
        EXPECT_EQ(back, x);
        std::vector<float> sorted = fwd;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, x);  // every element lands exactly once
        if (c.stride == 1) {
            EXPECT_EQ(fwd, x);
        }
    }
}

// In the second example a value encodes its origin as 10 * channel + pixel. Value 21 is channel 2,
// pixel 1: column 2*1 + 0 = 2 of row 1, so index 4 + 2 = 6 in the output of width 4.
TEST(Reorg, SmallExampleMovesChannelsIntoSpace) {
    // w = h = 1, c = 4, stride 2: channel k goes to position (k % 2, k / 2) of one 2x2 channel.
    const float x[] = {10, 11, 12, 13};
    float out[4];
    reorg_cpu(x, 1, 1, 4, 1, 2, 1, out);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{10, 11, 12, 13}));
    // w = 2, h = 1, c = 4: channel k's pixel i goes to column 2i + k % 2, row k / 2.
    const float y[] = {0, 1, 10, 11, 20, 21, 30, 31};
    float o2[8];
    reorg_cpu(y, 2, 1, 4, 1, 2, 1, o2);
    EXPECT_EQ(std::vector<float>(o2, o2 + 8), (std::vector<float>{0, 10, 1, 11, 20, 30, 21, 31}));
}

using ReorgDeathTest = ::testing::Test;

// GoogleTest runs suites whose name ends in DeathTest before the others. Six and three channels
// leave a remainder when divided by 4; stride 0 must be rejected before any remainder is taken,
// since an integer modulo zero is undefined. The pattern fixes the message as well as exit code 1.
TEST_F(ReorgDeathTest, ChannelsNotAMultipleOfStrideSquaredAreFatal) {
    struct Case {
        int c, stride;
    };
    const Case cases[] = {{6, 2}, {3, 2}, {4, 0}};
    for (const auto &c : cases) {
        std::vector<float> x(64), out(64);
        EXPECT_EXIT(reorg_cpu(x.data(), 2, 2, c.c, 1, c.stride, 1, out.data()), ::testing::ExitedWithCode(1),
                    "src/blas, reorg_cpu, line #[0-9]+\nreorg_cpu: channels [0-9]+ are not a multiple of stride");
    }
}

// Within each batch item the layout turns from layer by layer into position by position, in place.
// Value 4 is layer 1, position 1, and lands at 1*2 + 1 = 3. The second item stays within indices 6
// to 11.
TEST(Flatten, ForwardTransposesAndBackwardRestores) {
    // size 3, layers 2, batch 2.
    std::vector<float> x = iota_vec(12), f = x;
    flatten(f.data(), 3, 2, 2, 1);
    EXPECT_EQ(f, (std::vector<float>{0, 3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11}));
    flatten(f.data(), 3, 2, 2, 0);
    EXPECT_EQ(f, x);
}

// One routine serves both directions: forward it writes scale * in to each copy in out, backward
// it adds scale * out into in. That is why the input parameter is not const and the constant array
// needs a cast, although the forward call only reads it.
TEST(Upsample, RepeatsBlocksAndBackwardSumsThem) {
    const float in[] = {1, 2, 3, 4, 5, 6, 7, 8};  // w 2, h 2, c 2
    float out[32];
    upsample_cpu(const_cast<float *>(in), 2, 2, 2, 1, 2, 1, 1, out);
    const float row0[] = {1, 1, 2, 2}, row3[] = {3, 3, 4, 4}, c1row0[] = {5, 5, 6, 6};
    EXPECT_EQ(std::vector<float>(out, out + 4), std::vector<float>(row0, row0 + 4));
    EXPECT_EQ(std::vector<float>(out + 12, out + 16), std::vector<float>(row3, row3 + 4));
    EXPECT_EQ(std::vector<float>(out + 16, out + 20), std::vector<float>(c1row0, c1row0 + 4));
    // Must start at zero, because the backward direction adds to what is there. Each input was
    // copied to 2 x 2 places, so its four copies sum to 4 times its value.
    float back[8] = {};
    upsample_cpu(back, 2, 2, 2, 1, 2, 0, 1, out);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(back[i], 4 * in[i]);  // stride^2 copies
    // Stride 1: out = s*in forward, in += s*out backward.
    float one[2] = {1, 2}, o1[2];
    upsample_cpu(one, 2, 1, 1, 1, 1, 1, 0.5f, o1);
    EXPECT_EQ(o1[1], 1.0f);
    // Adds to the input and does not replace it: o1[1] is 1, so one[1] becomes 2 + 0.5 * 1 = 2.5.
    upsample_cpu(one, 2, 1, 1, 1, 1, 0, 0.5f, o1);
    EXPECT_EQ(one[1], 2.5f);
}

// The source shape comes first in the arguments, then the destination shape. Sizes may differ
// either way: a larger source is sampled, a smaller one is spread out, and the extra channels of
// the deeper side are left alone. Values are added, which the first case shows by starting from
// ones.
TEST(Shortcut, StridesRepeatsAndMinimumChannels) {
    // Same size, c1 = 2 into c2 = 1: only channel 0 is added.
    std::vector<float> add = {1, 2, 3, 4, 50, 60, 70, 80}, out(4, 1);
    shortcut_cpu(1, 2, 2, 2, add.data(), 2, 2, 1, out.data());
    EXPECT_EQ(out, (std::vector<float>{2, 3, 4, 5}));
    // 4x4 into 2x2: stride 2 samples every other pixel.
    std::vector<float> big = iota_vec(16), small(4, 0);
    shortcut_cpu(1, 4, 4, 1, big.data(), 2, 2, 1, small.data());
    EXPECT_EQ(small, (std::vector<float>{0, 2, 8, 10}));
    // 2x2 into 4x4: sample 2 adds into every other pixel, the rest untouched.
    std::vector<float> up(16, 0);
    const float four[] = {1, 2, 3, 4};
    shortcut_cpu(1, 2, 2, 1, four, 4, 4, 1, up.data());
    EXPECT_EQ(up, (std::vector<float>{1, 0, 2, 0, 0, 0, 0, 0, 3, 0, 4, 0, 0, 0, 0, 0}));
}

using ShortcutDeathTest = ::testing::Test;

// Width and height must change by the same ratio. The first call has ratios 4/2 = 2 and 2/2 = 1,
// the second 4/2 = 2 and 3/1 = 3; each must end the process with the text of its own assertion.
TEST_F(ShortcutDeathTest, MismatchedRatiosStopWithTheAssertionText) {
    std::vector<float> a(64), o(64);
    EXPECT_EXIT(shortcut_cpu(1, 4, 2, 1, a.data(), 2, 2, 1, o.data()), ::testing::ExitedWithCode(1),
                "stride == h1/h2");
    EXPECT_EXIT(shortcut_cpu(1, 2, 1, 1, a.data(), 4, 3, 1, o.data()), ::testing::ExitedWithCode(1),
                "sample == h2/h1");
}

// L weights the outputs by dc, so its slope with respect to an input is what weighted_delta must
// return when handed dc as the delta of c. Without b both routines get a null pointer for it, and
// db is null as well.
TEST(WeightedSum, DeltaMatchesFiniteDifferencesWithAndWithoutB) {
    const float a[] = {0.5f, -2, 3}, b[] = {1, 4, -1}, s[] = {0.25f, 0.5f, 0.9f}, dc[] = {1, -0.5f, 2};
    for (bool with_b : {true, false}) {
        const float *bp = with_b ? b : nullptr;
        // L = sum dc[i] * c[i]; compare analytic gradients with central differences.
        auto L = [&](const float *aa, const float *bb, const float *ss) {
            float c[3];
            weighted_sum_cpu(aa, bb, ss, 3, c);
            return static_cast<double>(dc[0] * c[0] + dc[1] * c[1] + dc[2] * c[2]);
        };
        float da[3] = {}, db[3] = {}, ds[3] = {};
        weighted_delta_cpu(a, bp, s, da, with_b ? db : nullptr, ds, 3, dc);
        const float h = 1e-2f;
        for (int i = 0; i < 3; ++i) {
            // Fresh copies for every i, so that only element i differs between the two
            // evaluations. All three inputs are shifted at once, but each check passes just one
            // shifted array and the originals for the rest.
            float ap[3], am[3], sp[3], sm[3], bpl[3], bmi[3];
            std::copy(a, a + 3, ap);
            std::copy(a, a + 3, am);
            std::copy(s, s + 3, sp);
            std::copy(s, s + 3, sm);
            std::copy(b, b + 3, bpl);
            std::copy(b, b + 3, bmi);
            ap[i] += h, am[i] -= h, sp[i] += h, sm[i] -= h, bpl[i] += h, bmi[i] -= h;
            EXPECT_NEAR(da[i], (L(ap, bp, s) - L(am, bp, s)) / (2 * h), 1e-3);
            EXPECT_NEAR(ds[i], (L(a, bp, sp) - L(a, bp, sm)) / (2 * h), 1e-3) << "b " << with_b;
            if (with_b) {
                EXPECT_NEAR(db[i], (L(a, bpl, s) - L(a, bmi, s)) / (2 * h), 1e-3);
            }
        }
    }
}

// A row of the output holds nx values of x followed by ny of y, five here. Going back, the values
// are added to the gradients: gx starts at ones and ends at 1 + x, gy starts at zeros and ends as
// y.
TEST(Interleave, DeinterleaveAddIsTheAdjointAndSkipsAbsentArrays) {
    const float x[] = {1, 2, 3, 4}, y[] = {10, 20, 30, 40, 50, 60};  // nx 2, ny 3, 2 rows
    float out[10];
    interleave_cpu(2, x, 3, y, 2, out);
    EXPECT_EQ(std::vector<float>(out, out + 10), (std::vector<float>{1, 2, 10, 20, 30, 3, 4, 40, 50, 60}));
    float gx[4] = {1, 1, 1, 1}, gy[6] = {};
    deinterleave_add_cpu(2, gx, 3, gy, 2, out);
    EXPECT_EQ(std::vector<float>(gx, gx + 4), (std::vector<float>{2, 3, 4, 5}));
    EXPECT_EQ(std::vector<float>(gy, gy + 6), std::vector<float>(y, y + 6));
    float only_y[6] = {};
    // With the first array absent its two values per row must still be stepped over, or the y
    // values would be read from the wrong columns.
    deinterleave_add_cpu(2, nullptr, 3, only_y, 2, out);
    EXPECT_EQ(std::vector<float>(only_y, only_y + 6), std::vector<float>(y, y + 6));
}

// Six channels with an embedding size of 3 make two slots per image. The base is 24 for the image,
// 12 for the slot (3 channels of 4 cells) and 1 for the cell, 37 in all. Successive embedding
// values lie one channel, w * h = 4, apart: 37, 41, 45.
TEST(Embedding, ReadsOneCellOfTheAnchorSlot) {
    // w 2, h 2, c 6, embedding size 3: image 1, slot 1, cell (1, 0).
    std::vector<float> src = iota_vec(2 * 2 * 2 * 6);
    float dst[3];
    get_embedding(src.data(), 2, 2, 6, 3, 1, 0, 1, 1, dst);
    const int base = 1 * 24 + 1 * 12 + 0 * 2 + 1;
    EXPECT_EQ(std::vector<float>(dst, dst + 3),
              (std::vector<float>{src[base], src[base + 4], src[base + 8]}));
}

// The vectors 3, 4 and -4, 3 are perpendicular: -12 + 12 = 0. A zero vector has no direction and
// its length would put a zero in the divisor; the result is defined as 0, not NaN.
TEST(Similarity, CosineLengthAndRelu) {
    const float a[] = {3, 4}, b[] = {-4, 3}, zero[] = {0, 0};
    EXPECT_FLOAT_EQ(cosine_similarity(a, a, 2), 1.0f);
    EXPECT_EQ(cosine_similarity(a, b, 2), 0.0f);
    EXPECT_EQ(cosine_similarity(a, zero, 2), 0.0f);
    EXPECT_EQ(cosine_similarity(a, a, 0), 0.0f);
    EXPECT_EQ(vector_length(a, 2), 5.0f);
    EXPECT_EQ(relu_scalar(-1), 0.0f);
    EXPECT_EQ(relu_scalar(2), 2.0f);
}

// Works in place, also when the matrix is not square: value 4, at row 1 and column 0 of the 2 x 3
// input, moves to row 0 and column 1 of the 3 x 2 result, index 1.
TEST(TransposeMatrix, TwoByThree) {
    float a[] = {1, 2, 3, 4, 5, 6};
    transpose_matrix(a, 2, 3);
    const float want[] = {1, 4, 2, 5, 3, 6};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(a[i], want[i]) << i;
}

// The threaded element-wise passes against the axpy/scal arithmetic they stand for, value by value, on lengths
// below, at and around the runs handed to the workers (one value short, one over, several runs and a tail), on
// 1 and 8 threads: no value skipped, visited twice or left to another run.
TEST(ThreadedElementWise, EveryValueOnceOnAnyLengthAndThreadCount) {
    // The thread count is process state that later tests would inherit, so it is put back at the
    // end. The checks in between are EXPECT, which carries on after a failure and so still reaches
    // the restoring call.
    const int saved = omp_get_max_threads();
    for (int n : {1, 17, 16383, 16384, 16385, 3 * 16384 + 5, 100000}) {
        std::vector<float> params0(n), updates0(n), x(n);
        for (int i = 0; i < n; ++i) {
            // The patterns repeat every 977, 389 and 13 elements, none of which divides 16384. A
            // value taken from the same place in a neighbouring run therefore differs and is
            // caught.
            params0[i] = 0.001f * (i % 977) - 0.4f;
            updates0[i] = 0.003f * (i % 389) - 0.5f;
            x[i] = 0.25f * (i % 13);
        }
        const float decay = 0.0005f * 8, rate = 0.001f / 8, momentum = 0.9f;
        std::vector<float> want_p = params0, want_u = updates0, want_dp = params0, want_du = updates0;
        // The order of these steps is part of the contract. The parameter moves by the update
        // before momentum shrinks it, and the decay term is taken from the parameter before it
        // moves. Swapping two lines gives other values, and the comparison below is exact.
        for (int i = 0; i < n; ++i) {
            want_p[i] += rate * want_u[i];
            want_u[i] *= momentum;
            want_du[i] += -decay * want_dp[i];
            want_dp[i] += rate * want_du[i];
            want_du[i] *= momentum;
        }
        std::vector<float> want_sum = params0;
        for (int i = 0; i < n; ++i) want_sum[i] += x[i];
        for (int threads : {1, 8}) {
            omp_set_num_threads(threads);
            // The steps update their arrays in place, so each thread count starts from fresh
            // copies.
            std::vector<float> p = params0, u = updates0, dp = params0, du = updates0, sum = params0;
            momentum_step_cpu(n, rate, momentum, u.data(), p.data());
            decayed_momentum_step_cpu(n, decay, rate, momentum, du.data(), dp.data());
            add_into_threaded(n, x.data(), sum.data());
            EXPECT_EQ(p, want_p) << "n " << n << " threads " << threads;
            EXPECT_EQ(u, want_u) << "n " << n << " threads " << threads;
            EXPECT_EQ(dp, want_dp) << "n " << n << " threads " << threads;
            EXPECT_EQ(du, want_du) << "n " << n << " threads " << threads;
            EXPECT_EQ(sum, want_sum) << "n " << n << " threads " << threads;
        }
    }
    omp_set_num_threads(saved);
}

}  // namespace qxt_math_test_blas
}  // namespace
