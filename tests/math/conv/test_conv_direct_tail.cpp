// The column-lane kernels' rows in blocks of three vectors and a last block of only the vectors it needs: each output
// the fused chain written out in the test, bit for bit, with the last block one, two or three vectors wide and full or
// cut inside its last vector, filter counts whose register blocks differ between the widths, stride 1 and 2 (filter
// counts the filter-lane kernel does not take), and on 1, 3 and 8 threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "core/cpu_features.h"
#include "math/conv/conv_direct.h"
#include "math/conv/conv_direct_lanes.h"
#include "test_conv_util.h"

namespace {
namespace qxt_math_conv_test_conv_direct_tail {

using convtest::direct_conv_shape;
using convtest::random_vector;

struct Case {
    DirectConvShape s;
    FusedActivation a;
    const char *what;
};

// Widths in output columns (16 floats a vector on AVX-512, 8 on AVX2).
const Case kCases[] = {
    {direct_conv_shape(3, 9, 416, 12, 3, 2, 1), FusedActivation::kLeaky, "208 columns: 4 blocks of 48 and one of 16"},
    {direct_conv_shape(3, 7, 160, 14, 3, 2, 1), FusedActivation::kRelu, "80 columns: 48 and a last block of 32"},
    {direct_conv_shape(2, 6, 101, 9, 3, 1, 1), FusedActivation::kLeaky, "101 columns: 96 and 5 of a vector"},
    {direct_conv_shape(4, 5, 30, 20, 3, 1, 0), FusedActivation::kNone, "28 columns: a single block of two vectors"},
    {direct_conv_shape(1, 4, 96, 7, 1, 2, 0), FusedActivation::kCustom, "48 columns, 1x1: the tail a whole block"},
    {direct_conv_shape(3, 8, 275, 270, 5, 2, 2), FusedActivation::kLeaky, "138 columns, 5x5: 96 and 42"},
};

struct Conv {
    std::vector<float> w, x, bias;
    FusedEpilogue ep;
    Conv(const Case &c, unsigned seed)
        : w(random_vector((size_t)c.s.filters * c.s.channels * c.s.size * c.s.size, seed)),
          x(random_vector((size_t)c.s.channels * c.s.height * c.s.width, seed + 1)),
          bias(random_vector(c.s.filters, seed + 2)) {
        ep.bias = bias.data();
        ep.activation = c.a;
        ep.apply = convtest::twice_plus_one;
    }
    std::vector<float> out(const DirectConvShape &s) {
        std::vector<float> o((size_t)s.filters * s.out_h * s.out_w, -7.f);
        conv_direct(s, w.data(), x.data(), o.data(), &ep);
        return o;
    }
};

class ConvDirectTail : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!detect_cpu_features().fma_avx2) GTEST_SKIP() << "no FMA: the plain kernel rounds apart";
        saved_threads = omp_get_max_threads();
    }
    void TearDown() override { omp_set_num_threads(saved_threads); }
    int saved_threads = 1;
};

TEST_F(ConvDirectTail, GivesTheFusedChainOnEveryThreadCountAndWidth) {
    unsigned seed = 500;
    for (const Case &c : kCases) {
        ASSERT_TRUE(conv_direct_supported(c.s)) << c.what;
        ASSERT_FALSE(conv_direct_lanes_shape(c.s)) << c.what << ": on the filter-lane kernel";
        Conv run(c, seed += 10);
        const std::vector<float> want = convtest::direct_fma_chain(c.s, run.w, run.x, run.ep);
        EXPECT_TRUE(convtest::thread_counts_give(want, [&] { return run.out(c.s); })) << c.what;
    }
}

}  // namespace qxt_math_conv_test_conv_direct_tail
}  // namespace
