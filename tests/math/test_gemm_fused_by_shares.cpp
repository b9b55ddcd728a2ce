// Products deal their tiles by shares of the columns (each thread its own consecutive tiles first): those of one row
// tile, and those reading B in place, column tile after column tile. The order by columns covering C once, and the
// products giving the fused multiply-add chain bit for bit on every thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "core/cpu_features.h"
#include "math/gemm_fused.h"
#include "math/gemm_fused_plan.h"
#include "test_gemm_util.h"

namespace {
namespace qxt_math_test_gemm_fused_by_shares {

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
    void TearDown() override { omp_set_num_threads(saved_); }
    int saved_ = 1;
};

TEST_F(FusedGemmByShares, TilesOfOneRowTileGiveTheFmaChainOnEveryThreadCount) {
    if (!detect_cpu_features().fma_avx2) GTEST_SKIP() << "the processor has no fused multiply-add";
    const RowEpilogue leaky(64, 41, FusedActivation::kLeaky);
    const FusedKernelInfo kernel = detect_cpu_features().avx512 ? gemm_fused_kernel_avx512() : gemm_fused_kernel_avx2();
    unsigned seed = 210;
    for (const ProductCase &s : kProducts) {
        // One row tile on eight threads: the tiles are dealt by shares.
        ASSERT_GE(fused_plan_tiles(s.M, s.N, kernel.mr, kernel.nr, 8).mc, s.M) << s.what;
        const PaddedCase p = qx_test::padded_case(s.M, s.N, s.K, s.K + 1, s.ldb, s.N + 2, seed);
        qx_test::expect_fma_chain(p, &leaky.ep, s.what);
    }
}

struct OrderCase {
    int M, N, mc, nc;
    const char *what;
};

const OrderCase kOrders[] = {
    {255, 169, 32, 48, "a head at 13x13: 8 x 4 tiles, the last row and column tiles ragged"},
    {255, 676, 64, 96, "a head at 26x26: 4 x 8 tiles"},
    {64, 2704, 64, 96, "one row tile"},
    {40, 40, 48, 48, "one tile"},
};

TEST(FusedTileOrderByColumns, CoversEveryElementOnceColumnTileAfterColumnTile) {
    for (const OrderCase &c : kOrders) {
        FusedTileOrder order = fused_tile_order(c.M, c.N, 64, FusedPlan{c.mc, c.nc, 128}, 8, 48, 8, false, true);
        ASSERT_EQ(order.split, 0) << c.what;
        order.by_columns = true;
        std::vector<int> seen(static_cast<size_t>(c.M) * c.N, 0);
        int last_n0 = 0;
        for (long item = 0; item < order.items(); ++item) {
            int m0, m1, n0, n1;
            order.tile(item, m0, m1, n0, n1);
            ASSERT_TRUE(0 <= m0 && m0 < m1 && m1 <= c.M && 0 <= n0 && n0 < n1 && n1 <= c.N) << c.what;
            EXPECT_GE(n0, last_n0) << c.what << " item " << item;
            last_n0 = n0;
            for (int i = m0; i < m1; ++i)
                for (int j = n0; j < n1; ++j) ++seen[static_cast<size_t>(i) * c.N + j];
        }
        for (size_t e = 0; e < seen.size(); ++e)
            ASSERT_EQ(seen[e], 1) << c.what << ": element " << e / c.N << "," << e % c.N;
    }
}

// Row strides that are not a multiple of 64 floats and B under 1 MB: read in place on several threads.
const ProductCase kInPlaceProducts[] = {
    {255, 169, 256, 169, "a head at 13x13, two depth blocks"},
    {255, 676, 128, 676, "a head at 26x26"},
    {124, 169, 128, 170, "filters ending inside a register block, B rows padded"},
};

TEST_F(FusedGemmByShares, InPlaceByColumnsGivesTheFmaChainOnEveryThreadCount) {
    if (!detect_cpu_features().fma_avx2) GTEST_SKIP() << "the processor has no fused multiply-add";
    const RowEpilogue leaky(256, 43, FusedActivation::kLeaky);
    unsigned seed = 230;
    for (const ProductCase &s : kInPlaceProducts) {
        const PaddedCase p = qx_test::padded_case(s.M, s.N, s.K, s.K + 1, s.ldb, s.N + 2, seed);
        qx_test::expect_fma_chain(p, &leaky.ep, s.what);
    }
}

}  // namespace qxt_math_test_gemm_fused_by_shares
}  // namespace
