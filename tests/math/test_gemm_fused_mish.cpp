// Mish in the fused multiply's register tiles: the output and the kept input must be the bits the plain epilogue
// followed by mish_array_vector gives, on every kernel family (those without mish in registers through the
// callback), thread count and walk, with nothing written outside the columns of C or of the kept copy.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "core/cpu_features.h"
#include "math/activations.h"
#include "math/gemm_fused.h"
#include "test_conv_util.h"
#include "test_gemm_util.h"

namespace {
namespace qxt_math_test_gemm_fused_mish {

using qx_test::Canvas;
using qx_test::FeatureSet;
using qx_test::random_floats;
using qx_test::RowEpilogue;
using qx_test::same_bits;

struct Case {
    int M, N, K, ldb, ldc;
    bool accumulate;
    const char *what;
};

const Case kCases[] = {
    {32, 1352, 32, 1352, 1352, false, "a 1x1 layer's shape: few rows, wide, shallow"},
    {32, 700, 27, 700, 700, false, "a 3-channel 3x3 layer's depth"},
    {70, 97, 200, 101, 103, false, "ragged rows and columns, gaps after every row of B and C"},
    {260, 530, 290, 533, 532, true, "several tiles every way and two depth blocks, accumulate"},
    {9, 5, 1000, 5, 7, false, "five columns, one register tile wide"},
    {128, 169, 128, 169, 169, false, "small B read in place on several threads"},
    {1, 1, 1, 1, 1, false, "one element"},
    {13, 96, 40, 96, 96, false, "every register tile whole (two full panels), the last row block five rows"},
};


// Scaled values spread over [-30, 30], so that mish's every branch shows (below -20 it is nearly zero, past 20 x).
struct Fixture {
    std::vector<float> A, B;
    RowEpilogue rows;
    Fixture(const Case &c, unsigned seed)
        : A(random_floats((size_t)c.M * c.K, seed)), B(qx_test::rows_ending_at_last_column(c.K, c.N, c.ldb, seed + 1)),
          rows(c.M, seed + 2, FusedActivation::kNone) {
        for (float &s : rows.scale) s *= 8.0f;
    }
};

// C and the kept copy (each inside canaries) after the product with mish, kept or not.
std::vector<float> run(const Case &c, const Fixture &f, bool keep_input) {
    Canvas C(c.M, c.ldc, 5), keep(c.M, c.ldc, 6);
    // The callback of kernels without mish in registers: the input kept at the same place in the second canvas.
    convtest::KeptInput kept{C.c(), keep_input ? keep.c() : nullptr};
    FusedEpilogue ep = f.rows.ep;
    ep.activation = FusedActivation::kMish;
    ep.apply = convtest::mish_keeping;
    ep.ctx = &kept;
    ep.keep = kept.keep;
    ep.keep_of = C.c();
    gemm_fused(c.M, c.N, c.K, f.A.data(), c.K, f.B.data(), c.ldb, C.c(), c.ldc, c.accumulate, &ep);
    EXPECT_TRUE(C.canaries_intact() && keep.canaries_intact()) << c.what;
    std::vector<float> out = C.all();
    out.insert(out.end(), keep.all().begin(), keep.all().end());
    return out;
}

// The reference: the plain epilogue on one thread, then each row of C through mish_array_vector here.
std::vector<float> reference(const Case &c, const Fixture &f, bool keep_input) {
    omp_set_num_threads(1);
    Canvas C(c.M, c.ldc, 5), keep(c.M, c.ldc, 6);
    gemm_fused(c.M, c.N, c.K, f.A.data(), c.K, f.B.data(), c.ldb, C.c(), c.ldc, c.accumulate, &f.rows.ep);
    for (int i = 0; i < c.M; ++i) {
        float *row = C.c() + (size_t)i * c.ldc;
        mish_array_vector(row, c.N, keep_input ? keep.c() + (size_t)i * c.ldc : nullptr, row);
    }
    std::vector<float> out = C.all();
    out.insert(out.end(), keep.all().begin(), keep.all().end());
    return out;
}

class FusedGemmMish : public ::testing::Test {
  protected:
    void TearDown() override {
        force_cpu_features(-1, -1, -1);
        omp_set_num_threads(saved_threads_);
    }
    int saved_threads_ = omp_get_max_threads();
};

TEST_F(FusedGemmMish, SameBitsAsTheEpilogueThenTheVectorMish) {
    unsigned seed = 40;
    for (const Case &c : kCases) {
        const Fixture f(c, seed);
        seed += 3;
        for (const FeatureSet &family : qx_test::fused_kernel_families()) {
            qx_test::force_features(family);
            for (bool keep_input : {true, false}) {
                const std::vector<float> want = reference(c, f, keep_input);
                for (int threads : {1, 3, 8}) {
                    omp_set_num_threads(threads);
                    EXPECT_TRUE(same_bits(run(c, f, keep_input), want))
                        << c.what << " kernel " << family.name() << " keep=" << keep_input << " threads=" << threads;
                }
            }
        }
    }
}

}  // namespace qxt_math_test_gemm_fused_mish
}  // namespace
