// Products reading B in place on several threads (small maps' 1x1 layers) cut their row tiles thinner, columns as
// planned: which plans are cut and how far, and the products giving the fused multiply-add chain bit for bit on
// every thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "core/cpu_features.h"
#include "math/gemm_fused.h"
#include "math/gemm_fused_plan.h"
#include "test_gemm_util.h"

namespace {
namespace qxt_math_test_gemm_fused_row_cut {

using qx_test::PaddedCase;
using qx_test::RowEpilogue;

constexpr int kMr = 8;

struct CutCase {
    int M, N, mc, nc, threads;
    int want_mc;
    const char *what;
};

const CutCase kCuts[] = {
    {255, 169, 64, 48, 8, 32, "a head at 13x13: 4 x 4 tiles become 8 x 4"},
    {255, 676, 128, 96, 8, 64, "a head at 26x26: 2 x 8 tiles become 4 x 8"},
    {128, 169, 32, 48, 8, 16, "128 filters at 13x13: down to two register blocks"},
    {124, 169, 64, 48, 8, 16, "filters ending inside a register block"},
    {64, 169, 16, 48, 8, 16, "two register blocks already: as planned"},
    {8, 169, 8, 48, 8, 8, "one register block: as planned"},
    {64, 2704, 64, 96, 8, 64, "more column tiles than threads: as planned"},
    {255, 169, 64, 48, 1, 64, "one thread: as planned"},
    {255, 169, 64, 48, 4, 64, "four threads: 16 tiles, four a thread already: as planned"},
    {255, 169, 128, 48, 4, 64, "four threads: 2 x 4 tiles become 4 x 4"},
};

TEST(FusedInPlaceRowCut, CutsRowsOnlyUntilFourTilesAThread) {
    for (const CutCase &c : kCuts) {
        const FusedPlan plan{c.mc, c.nc, 128};
        const FusedPlan cut = fused_in_place_row_cut(plan, c.M, c.N, kMr, c.threads);
        EXPECT_EQ(cut.mc, c.want_mc) << c.what;
        EXPECT_EQ(cut.nc, c.nc) << c.what;
        EXPECT_EQ(cut.kc, plan.kc) << c.what;
        EXPECT_EQ(cut.mc % kMr, 0) << c.what;
    }
}

struct ProductCase {
    int M, N, K;
    const char *what;
};

// Row strides that are not a multiple of 64 floats and B under 1 MB: read in place on several threads.
const ProductCase kProducts[] = {
    {255, 169, 256, "a head at 13x13, two depth blocks"},
    {255, 676, 128, "a head at 26x26"},
    {124, 169, 128, "filters ending inside a register block"},
};

class FusedGemmRowCut : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = omp_get_max_threads(); }
    void TearDown() override { omp_set_num_threads(saved_); }
    int saved_ = 1;
};

TEST_F(FusedGemmRowCut, CutTilesGiveTheFmaChainOnEveryThreadCount) {
    if (!detect_cpu_features().fma_avx2) GTEST_SKIP() << "the processor has no fused multiply-add";
    const RowEpilogue leaky(256, 21, FusedActivation::kLeaky);
    const FusedKernelInfo kernel = detect_cpu_features().avx512 ? gemm_fused_kernel_avx512() : gemm_fused_kernel_avx2();
    unsigned seed = 170;
    for (const ProductCase &s : kProducts) {
        if (kernel.mr == kMr) {  // the case is cut on eight threads (the AVX-512 kernel's register blocks)
            const FusedPlan plan = fused_plan_tiles(s.M, s.N, kernel.mr, kernel.nr, 8);
            ASSERT_LT(fused_in_place_row_cut(plan, s.M, s.N, kernel.mr, 8).mc, plan.mc) << s.what;
        }
        const PaddedCase p = qx_test::padded_case(s.M, s.N, s.K, s.K + 1, s.N, s.N + 2, seed);
        qx_test::expect_fma_chain(p, &leaky.ep, s.what);
    }
}

}  // namespace qxt_math_test_gemm_fused_row_cut
}  // namespace
