// Random sources, shuffles, sampling, timing and array statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "core/random.h"

namespace {
namespace qxt_core_test_random {

// Strong draws in the order given (each value is one 32-bit draw).
void inject(std::initializer_list<uint32_t> values) {
    std::vector<uint32_t> v(values);
    // The size goes in as bytes, not as a count of draws, so two values make 8.
    random_strong_inject(v.data(), v.size() * sizeof(uint32_t));
}

// Draws a test injected but did not use up would otherwise feed the next test that reads the
// strong source, so every test on this fixture ends by injecting nothing.
struct StrongInjection : ::testing::Test {
    void TearDown() override { random_strong_inject(nullptr, 0); }
};

// A seed whose first two 15-bit draws are 32767 and 32244: u = 1073741300 / 1073676288 > 1.
constexpr unsigned seed_above_one = 3186162;

TEST(Rand15, StaysIn15BitsAndRepeatsPerSeedPerThread) {
    qx_srand(1);
    std::vector<int> first;
    for (int i = 0; i < 200; ++i) {
        int v = qx_rand();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, QX_RAND_MAX);
        first.push_back(v);
    }
    // Reseeding here with 99 is what makes the comparison below mean something: if threads shared
    // one generator, the new thread would go on from this state and its values would not match the
    // run seeded with 1.
    qx_srand(99);
    std::vector<int> other_thread;
    // A new thread starts as if seeded with 1, whatever the creating thread did.
    std::thread([&] {
        for (int i = 0; i < 200; ++i) other_thread.push_back(qx_rand());
    }).join();
    EXPECT_EQ(first, other_thread);
}

TEST(Xorshift96, PublishedStartValuesGiveKnownSequencePerThread) {
    std::vector<uint32_t> got;
    // The start values are only seen on a fresh thread, as earlier tests may have moved this
    // thread's state. The same three words are then set by hand below and must give the same first
    // value.
    std::thread([&] {
        for (int i = 0; i < 3; ++i) got.push_back(xorshift96_next());
    }).join();
    EXPECT_EQ(got, (std::vector<uint32_t>{1588437975u, 2268752316u, 3071397075u}));

    xorshift96_set_state(123456789, 362436069, 521288629);
    EXPECT_EQ(xorshift96_next(), 1588437975u);
    uint32_t x, y, z;
    xorshift96_get_state(&x, &y, &z);
    // One step shifts the state down: the new output becomes z, and the old y (362436069) moves
    // into x.
    EXPECT_EQ(z, 1588437975u);
    EXPECT_EQ(x, 362436069u);
}

TEST(Xorshift96, FastDrawsFollowTheState) {
    xorshift96_set_state(123456789, 362436069, 521288629);
    EXPECT_FLOAT_EQ(random_unit_float_fast(), 1588437975.0f / 4294967296.0f);
    // This takes the second value of the sequence, so it must follow the float draw. The bounds
    // come in reverse and are swapped: ten values from 1 up, 2268752316 % 10 = 6, result 7.
    EXPECT_EQ(random_int_fast(10, 1), 1 + static_cast<int>(2268752316u % 10u));
}

TEST_F(StrongInjection, U64TakesLowBytesFirstHighest) {
    // Each draw gives only its low byte, the first one ending up highest: 0xAAAAAA01 adds 01 at
    // the top, 0xFFFFFF08 adds 08 at the bottom.
    inject({0xAAAAAA01, 0xBBBBBB02, 3, 4, 5, 6, 7, 0xFFFFFF08});
    EXPECT_EQ(random_u64(), 0x0102030405060708ull);
}

TEST_F(StrongInjection, InjectionRunsOutIntoTheSystemSource) {
    inject({42});
    EXPECT_EQ(random_u32_strong(), 42u);
    std::vector<uint32_t> v;
    for (int i = 0; i < 4; ++i) v.push_back(random_u32_strong());
    // The values past the injected one are unpredictable, so the test only asks that they are not
    // all the same; four equal 32-bit draws from a working source are practically impossible.
    EXPECT_FALSE(std::all_of(v.begin(), v.end(), [&](uint32_t x) { return x == v[0]; }));
}

// The bounds may come in either order, and both are inclusive; `draw` is the raw 32-bit value the
// strong source hands out for the case.
struct IntCase {
    int min, max;
    uint32_t draw;
    int expected;
};

TEST_F(StrongInjection, RandomIntBoundsSwapAndFullSpan) {
    const IntCase cases[] = {
        {3, 3, 12345, 3},
        {5, 1, 7, 1 + 7 % 5},
        {1, 5, 4, 5},
        {-2, 2, 0xFFFFFFFF, -2 + static_cast<int>(0xFFFFFFFFu % 5u)},
        // The full 32-bit span has 2^32 values: the count wraps to 0, so the raw draw is the offset.
        {INT_MIN, INT_MAX, 5, INT_MIN + 5},
        {INT_MAX, INT_MIN, 0xFFFFFFFF, INT_MAX},
        {0, 32767, 32768 + 9, 9},
    };
    // The result is the lower bound plus the draw modulo the count of values: for 5 and 1 the
    // count is 5, 7 % 5 = 2, so 3. With 0 and 32767 the draw 32777 wraps at 32768 to 9.
    for (const auto &c : cases) {
        inject({c.draw});
        EXPECT_EQ(random_int(c.min, c.max), c.expected) << c.min << ".." << c.max;
    }
}

TEST_F(StrongInjection, StrongUniformAndScale) {
    inject({0xFFFFFFFF});
    EXPECT_EQ(random_unit_float_strong(), 1.0f);  // rounding reaches 1
    inject({0});
    EXPECT_EQ(random_uniform_strong(5, 2), 2.0f);
    inject({0x80000000u});
    // Half of the way from 2 to 5, the bounds having been swapped: 2 + 0.5 * 3.
    EXPECT_EQ(random_uniform_strong(5, 2), 3.5f);
    // Two draws are used in order: the first picks the factor between 1 and 3, 1 + 0.5 * 2 = 2,
    // and the second decides by its parity whether the factor or its inverse is returned.
    inject({0x80000000u, 1});  // v = 2, odd keeps it
    EXPECT_EQ(random_scale(3), 2.0f);
    inject({0x80000000u, 2});  // even inverts
    EXPECT_EQ(random_scale(3), 0.5f);
    EXPECT_EQ(uniform_from_unit(4, 2, 0.25f), 2.5f);
}

TEST_F(StrongInjection, NormalMakesPairsFromTwoDraws) {
    const uint32_t d1 = 0x40000000u, d2 = 0x20000000u, d3 = 77;
    inject({d1, d2, d3});
    // Box-Muller by hand: d1 is 0.25 of the range and d2 is 0.125, so the radius is sqrt(-2 ln
    // 0.25), about 1.665, and the angle is pi / 4.
    double s = -2.0 * std::log(d1 / 4294967296.0);
    double a = d2 / 4294967296.0 * 2.0 * 3.141592653589793;
    // Drops a second deviate that an earlier call may have left waiting; without this the first
    // call could return that one and leave d1 and d2 undrawn.
    random_normal_reset();
    EXPECT_EQ(random_normal(), static_cast<float>(std::sqrt(s) * std::cos(a)));
    EXPECT_EQ(random_normal(), static_cast<float>(std::sqrt(s) * std::sin(a)));
    EXPECT_EQ(random_u32_strong(), d3);  // the second deviate drew nothing

    inject({0, 0});  // u1 = 0 is raised to 1e-100: still finite
    random_normal_reset();
    // With u1 = 1e-100 the radius is sqrt(460.5), about 21.5, where the logarithm of 0 would have
    // made it infinite.
    EXPECT_TRUE(std::isfinite(random_normal()));
}

TEST(RandomUniform, ClampedToTheBoundsEvenWhenTheUnitExceedsOne) {
    struct Case {
        float min, max;
    };
    const Case cases[] = {{0, 100}, {5, 2}, {-1, 1}};
    for (const auto &c : cases) {
        qx_srand(seed_above_one);
        float v = random_uniform(c.min, c.max);
        // Unclamped, the unit value of about 1.00006 would give roughly 100.006 for the bounds 0
        // and 100. The check is for exact equality with the larger bound, whichever argument holds
        // it.
        EXPECT_EQ(v, std::max(c.min, c.max)) << c.min << "," << c.max;
    }
    qx_srand(7);
    for (int i = 0; i < 2000; ++i) {
        float v = random_uniform(5, 2);
        ASSERT_GE(v, 2.0f);
        ASSERT_LE(v, 5.0f);
    }
}

TEST(RandomUnitDouble, BelowOneAndBelowN) {
    // The seed's first pair of draws is the one that exceeds 1 in the float version, so the first
    // pass tests the upper limit and the rest cover ordinary values.
    qx_srand(seed_above_one);
    for (int i = 0; i < 2000; ++i) {
        double u = random_unit_double();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        ASSERT_LT(random_below(3), 3u);
    }
}

TEST(RandomIndexOrder, PermutesTheRangeFromMin) {
    struct Case {
        int min, max;
    };
    const Case cases[] = {{0, 1}, {0, 6}, {3, 8}, {100, 140}};
    for (const auto &c : cases) {
        for (unsigned seed = 1; seed < 30; ++seed) {
            qx_srand(seed);
            int *order = random_index_order(c.min, c.max);
            // The upper bound is exclusive: 3 and 8 give the five values 3 to 7. The array belongs
            // to the caller, who releases it with free.
            std::vector<int> v(order, order + (c.max - c.min));
            std::free(order);
            std::sort(v.begin(), v.end());
            std::vector<int> expected(c.max - c.min);
            std::iota(expected.begin(), expected.end(), c.min);
            ASSERT_EQ(v, expected) << c.min << ".." << c.max << " seed " << seed;
        }
    }
}

// The test tells the divisor formula from a plain modulo: 32767 % 3 is 1 and would swap the first
// two elements instead of the first and last.
TEST_F(StrongInjection, ShuffleStepUsesDivisorFormula) {
    // i = 0: j = 0 + 32767 / (32767 / 3 + 1) = 2; i = 1: r = 0 keeps element 1.
    inject({32767, 0});
    int a[3] = {10, 20, 30};
    shuffle(a, 3, sizeof(int));
    EXPECT_EQ(std::vector<int>(a, a + 3), (std::vector<int>{30, 20, 10}));
}

TEST(Shuffle, KeepsEveryElementOnceAndOneElementAlone) {
    double one = 1.5;
    shuffle(&one, 1, sizeof one);
    EXPECT_EQ(one, 1.5);
    struct Wide {
        int id;
        char pad[13];
    };
    std::vector<Wide> w(50);
    // The id marks each element, so a swap that moved the wrong number of bytes for this larger,
    // padded type would lose or repeat ids.
    for (int i = 0; i < 50; ++i) w[i].id = i;
    shuffle(w.data(), w.size(), sizeof(Wide));
    std::vector<int> ids;
    for (const auto &e : w) ids.push_back(e.id);
    std::sort(ids.begin(), ids.end());
    for (int i = 0; i < 50; ++i) EXPECT_EQ(ids[i], i);
}

TEST(ShuffleInParts, EachPartStaysInPlace) {
    for (int round = 0; round < 20; ++round) {
        int a[10];
        std::iota(a, a + 10, 0);
        shuffle_in_parts(a, 10, sizeof(int), 3);
        for (int i = 0; i < 10; ++i) {
            // Ten elements in three parts split at 3 and 6, the last part taking the remaining
            // four. The values start equal to their slots, so a value still tells which part it
            // came from.
            int part_of_slot = i < 3 ? 0 : (i < 6 ? 1 : 2);
            int part_of_value = a[i] < 3 ? 0 : (a[i] < 6 ? 1 : 2);
            ASSERT_EQ(part_of_slot, part_of_value) << "slot " << i;
        }
    }
}

TEST(SampleIndex, NormalisesAndWalksTheDraw) {
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, seed_above_one}) {
        qx_srand(seed);
        // The same seed is used twice: once to learn the number the sampler will draw, once for
        // the sampler itself. For the last seed that number is clamped to 1, and the walk must
        // still end on index 1.
        float r = random_uniform(0, 1);
        qx_srand(seed);
        float p[2] = {2, 2};
        int got = sample_index(p, 2);
        EXPECT_EQ(p[0], 0.5f);
        EXPECT_EQ(p[1], 0.5f);
        EXPECT_EQ(got, r <= 0.5f ? 0 : 1) << "seed " << seed << " r " << r;
    }
    float single = 3;
    EXPECT_EQ(sample_index_rotated(&single, 1), 0);
}

TEST_F(StrongInjection, TopMaxIndexDrawsAmongPositiveSlots) {
    const float a[] = {0.5f, -1.0f, 2.0f, 0.1f};  // slots end as {2 (index 2), 0.1 (index 3)}
    inject({0});
    EXPECT_EQ(top_max_index(a, 4, 2), 2);
    inject({1});
    EXPECT_EQ(top_max_index(a, 4, 2), 3);
    const float none[] = {0.0f, -3.0f};
    // No value is above zero, so there is nothing to choose from and the answer is -1, even though
    // three slots were asked for. An empty array gives the same.
    EXPECT_EQ(top_max_index(none, 2, 3), -1);
    EXPECT_EQ(top_max_index(a, 0, 3), -1);
}

struct TopKCase {
    std::vector<float> values;
    int k;
    std::vector<int> expected;
};

TEST(TopK, LargestFirstTiesByIndexMissingAreMinusOne) {
    const TopKCase cases[] = {
        {{1, 3, 3, 2}, 3, {1, 2, 3}},
        {{1, 3, 3, 2}, 6, {1, 2, 3, 0, -1, -1}},
        {{3, 3, 5}, 3, {2, 0, 1}},
        {{}, 2, {-1, -1}},
        {{-1, -2}, 1, {0}},
    };
    for (const auto &c : cases) {
        // The filler 99 is no valid result, so a slot that top_k leaves unwritten shows up, above
        // all when k exceeds the number of values.
        std::vector<int> out(c.k, 99);
        top_k(c.values.data(), static_cast<int>(c.values.size()), c.k, out.data());
        EXPECT_EQ(out, c.expected);
    }
}

TEST(ArrayStatistics, WorkedValues) {
    const float a[] = {1, 2, 3, 4};
    EXPECT_EQ(array_sum(a, 4), 10.0f);
    EXPECT_EQ(array_mean(a, 4), 2.5f);
    // The squared deviations from 2.5 add up to 5 and are divided by 4, the full count, not by 3.
    EXPECT_EQ(array_variance(a, 4), 1.25f);
    EXPECT_FLOAT_EQ(array_rms(a, 4), std::sqrt(7.5f));
    EXPECT_FLOAT_EQ(array_magnitude(a, 4), std::sqrt(30.0f));
    const int mask[] = {1, 0, 1, 2};
    // Only elements whose mask is exactly 1 are left out: 2 and 4 remain, with squares 4 + 16, so
    // a mask of 2 counts as unmasked.
    EXPECT_FLOAT_EQ(array_magnitude_unmasked(a, 4, mask), std::sqrt(20.0f));
    const float zeros[] = {0, 0, 0, 0};
    // A stride of 2 compares elements 0 and 2 only, the values 1 and 3.
    EXPECT_EQ(strided_distance(a, zeros, 4, 2), std::sqrt(1.0f + 9.0f));
    float s[] = {1, 3};
    standardize_array(s, 2);
    EXPECT_EQ(s[0], -1.0f);
    EXPECT_EQ(s[1], 1.0f);
}

TEST(ArrayStatistics, ArgmaxFirstOnTiesAndEmpty) {
    const float f[] = {1, 5, 5, -2};
    const int i[] = {-4, -1, -1};
    EXPECT_EQ(array_argmax(f, 4), 1);
    EXPECT_EQ(array_argmax(f, 0), -1);
    EXPECT_EQ(int_array_argmax(i, 3), 1);
    // A negative length is treated like an empty array.
    EXPECT_EQ(int_array_argmax(i, -1), -1);
    EXPECT_EQ(find_int_in_array(i, -1, 3), 1);
    EXPECT_EQ(find_int_in_array(i, 7, 3), -1);
}

TEST(ArrayStatistics, InPlaceHelpersAndChecks) {
    float a[] = {1, 2, 3};
    array_scale(a, 3, 2);
    array_add(a, 3, -1);
    EXPECT_EQ(std::vector<float>(a, a + 3), (std::vector<float>{1, 3, 5}));
    float r0[] = {1, 2}, r1[] = {3, 6}, r2[] = {5, 1};
    float *rows[] = {r0, r1, r2};
    // The output starts with stale values to show that the means replace them: (1 + 3 + 5) / 3 and
    // (2 + 6 + 1) / 3 are both 3.
    float out[2] = {100, 100};
    mean_of_arrays(rows, 3, 2, out);
    EXPECT_EQ(out[0], 3.0f);
    EXPECT_EQ(out[1], 3.0f);
    const float inf[] = {0, INFINITY}, nan[] = {NAN, 0};
    EXPECT_EQ(array_has_inf(inf, 2), 1);
    EXPECT_EQ(array_has_inf(nan, 2), 0);
    EXPECT_EQ(array_has_nan(nan, 2), 1);
    EXPECT_EQ(array_has_nan(inf, 2), 0);
}

TEST(Clamp, ArgumentOrdersDiffer) {
    // The float version takes the bounds first and the value last, the int version the value
    // first; mixing them up still compiles.
    EXPECT_EQ(clamp_float(0, 1, 1.5f), 1.0f);
    EXPECT_EQ(clamp_float(0, 1, -0.5f), 0.0f);
    EXPECT_EQ(clamp_int(-2, 0, 10), 0);
    EXPECT_EQ(clamp_int(5, 10, 0), 10);  // min is tested first
    EXPECT_EQ(clamp_int(20, 10, 0), 0);
}

TEST(BoxCorners, PixelsAndClipping) {
    box b{0.5f, 0.5f, 1.5f, 0.5f};
    // Corners are the centre plus or minus half the size, scaled to pixels: (0.5 - 0.75) * 100 =
    // -25 and (0.5 + 0.75) * 100 = 125. Clipping stops at the last pixel, 99, not at the width.
    box_corners raw = box_to_clipped_corners(b, 100, 40, 0);
    EXPECT_EQ(raw.left, -25.0f);
    EXPECT_EQ(raw.right, 125.0f);
    EXPECT_EQ(raw.top, 10.0f);
    EXPECT_EQ(raw.bottom, 30.0f);
    box_corners clipped = box_to_clipped_corners(b, 100, 40, 1);
    EXPECT_EQ(clipped.left, 0.0f);
    EXPECT_EQ(clipped.right, 99.0f);
    EXPECT_EQ(clipped.top, 10.0f);
    EXPECT_EQ(clipped.bottom, 30.0f);
}

TEST(OneHot, RowsAreOneHot) {
    const float labels[] = {2, 0};
    float **rows = one_hot_encode(labels, 2, 3);
    EXPECT_EQ(std::vector<float>(rows[0], rows[0] + 3), (std::vector<float>{0, 0, 1}));
    EXPECT_EQ(std::vector<float>(rows[1], rows[1] + 3), (std::vector<float>{1, 0, 0}));
    // Each row is its own allocation, so the rows are freed before the array that holds their
    // pointers.
    std::free(rows[0]);
    std::free(rows[1]);
    std::free(rows);
}

using OneHotDeathTest = ::testing::Test;

TEST_F(OneHotDeathTest, LabelOutsideTheRowIsFatal) {
    // The label 3 is one past the last class. NAN compares false with both limits, so a check that
    // only looks for labels below 0 or above 2 would let it through.
    for (float bad : {3.0f, -1.0f, NAN}) {
        const float labels[] = {0, bad};
        EXPECT_EXIT(one_hot_encode(labels, 2, 3), ::testing::ExitedWithCode(1),
                    "Quillax error location: src/random, one_hot_encode, line #[0-9]+\none_hot_encode: label .* of row "
                    "1 is not in 0..2");
    }
}

TEST(Printing, StatisticsAndMatrixFormats) {
    const float a[] = {1, 3};
    const float m[] = {1, 2.5f, -3, 0};
    ::testing::internal::CaptureStdout();
    print_array_statistics(a, 2);
    print_float_matrix(2, 2, m);
    // The value printed as MSE is the root of the mean square, sqrt((1 + 9) / 2) = 2.236068.
    // Matrix rows are numbered from 1.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "MSE: 2.236068, Mean: 2.000000, Variance: 1.000000\n"
              "1 1.0000, 2.5000, \n2 -3.0000, 0.0000, \n\n");
}

TEST(Timing, ClockConversionAndSteadySeconds) {
    EXPECT_EQ(clock_to_seconds(CLOCKS_PER_SEC * 3), 3.0f);
    double t0 = current_time_seconds();
    double t1 = current_time_seconds();
    EXPECT_GT(t0, 0.0);
    // Two readings in a row may fall on the same clock tick, so equal times are accepted.
    EXPECT_GE(t1, t0);
}

}  // namespace qxt_core_test_random
}  // namespace
