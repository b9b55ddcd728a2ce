// Products of one row tile deal their tiles by shares of the columns (each thread its own consecutive tiles first):
// the products giving the fused multiply-add chain bit for bit with the shares on and off on every thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include "core/cpu_features.h"
#include "math/gemm_fused.h"
#include "math/gemm_fused_plan.h"
#include "test_gemm_util.h"

namespace {

using qx_test::PaddedCase;
using qx_test::RowEpilogue;

struct ProductCase {
    int M, N, K, ldb;
    const char *what;
};

// B packed per tile (over 1 MB, or rows a multiple of 64 floats apart), one row tile of filters.
const ProductCase kProducts[] = {
    {32, 10816, 32, 10816, "32 filters at 104x104: 23 tiles"},
    {20, 6000, 70, 6016, "20 filters, a ragged last panel, depth past a vector"},
    {64, 16384, 130, 16384, "64 filters at 128x128, two depth blocks"},
};

class FusedGemmByShares : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = omp_get_max_threads(); }
    void TearDown() override {
        omp_set_num_threads(saved_);
        set_gemm_fused_tiles_by_shares(true);
    }
    int saved_ = 1;
};

TEST_F(FusedGemmByShares, SharedAndFreeTilesGiveTheFmaChainOnEveryThreadCount) {
    if (!detect_cpu_features().fma_avx2) GTEST_SKIP() << "the processor has no fused multiply-add";
    const RowEpilogue leaky(64, 41, FusedActivation::kLeaky);
    const FusedKernelInfo kernel = detect_cpu_features().avx512 ? gemm_fused_kernel_avx512() : gemm_fused_kernel_avx2();
    unsigned seed = 210;
    for (const ProductCase &s : kProducts) {
        // One row tile on eight threads: the tiles are dealt by shares.
        ASSERT_GE(fused_plan_tiles(s.M, s.N, kernel.mr, kernel.nr, 8).mc, s.M) << s.what;
        const PaddedCase p = qx_test::padded_case(s.M, s.N, s.K, s.K + 1, s.ldb, s.N + 2, seed);
        qx_test::expect_fma_chain_either_way(p, &leaky.ep, set_gemm_fused_tiles_by_shares, s.what);
    }
}

}  // namespace
