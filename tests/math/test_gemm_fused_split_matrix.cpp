// Matrix products (1x1 layers) cutting their last round of tiles from smaller tiles than other products: which
// products are cut (several threads, tiles large enough, at least two depth blocks), the pieces and whole tiles
// covering C once, and the products giving the fused multiply-add chain bit for bit on every thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <vector>

#include "core/cpu_features.h"
#include "math/gemm_fused.h"
#include "math/gemm_fused_plan.h"
#include "test_gemm_util.h"

namespace {
namespace qxt_math_test_gemm_fused_split_matrix {

using qx_test::PaddedCase;
using qx_test::RowEpilogue;
using qx_test::same_bits;

// Checks how a matrix product's tiles are ordered and cut, first on the plan alone and then on
// real products. The order tests feed hand-picked tile sizes to fused_tile_order and count how
// often each element of C is visited. The product test takes its tiles from fused_plan_tiles,
// makes sure they would be cut, and then compares results with the fused multiply-add chain.
constexpr int kMr = 8, kNr = 48, kDepthBlock = 128;

struct MatrixOrderCase {
    int M, N, K, mc, nc, threads;
    // shared_b is both an input and the expected direction: true means cut by rows, false by
    // columns. cut says whether any tile should be split.
    bool shared_b, cut;
    const char *what;
};

const MatrixOrderCase kOrders[] = {
    {255, 256, 1024, 64, 48, 8, true, true, "a head at 16x16: 24 tiles of 3.1e6 multiply-adds, cut by rows"},
    {256, 256, 512, 64, 48, 8, true, true, "16x16, 512 deep: tiles of 1.6e6"},
    {128, 1024, 256, 64, 144, 8, true, true, "32x32, 256 deep: two depth blocks exactly"},
    {64, 1000, 256, 64, 96, 3, false, true, "one row tile, a ragged last column tile, cut by columns on three threads"},
    {255, 676, 128, 128, 144, 8, true, false, "one depth block: whole"},
    {128, 169, 256, 32, 48, 8, true, false, "tiles of 3.9e5 multiply-adds: whole"},
    {255, 256, 1024, 64, 48, 1, true, false, "one thread: whole"},
};

TEST(FusedMatrixTileOrder, SmallerDeepTilesAreCutAndCoverEveryElementOnce) {
    for (const MatrixOrderCase &c : kOrders) {
        const FusedPlan plan{c.mc, c.nc, kDepthBlock};
        const FusedTileOrder order = fused_tile_order(c.M, c.N, c.K, plan, kMr, kNr, c.threads, c.shared_b, true);
        // Both divisions round up to count ragged last tiles: 255 x 256 in tiles of 64 x 48 gives
        // 4 x 6 = 24.
        const long tiles = static_cast<long>((c.M + c.mc - 1) / c.mc) * ((c.N + c.nc - 1) / c.nc);
        EXPECT_EQ(order.whole + order.split, tiles) << c.what;
        EXPECT_EQ(order.split > 0, c.cut) << c.what;
        if (c.cut) {
            // At most one tile a thread is split: 11 column tiles on three threads leave 8 whole
            // and 3 cut.
            EXPECT_EQ(order.split, std::min<long>(tiles, c.threads)) << c.what;
            EXPECT_EQ(order.by_rows, c.shared_b) << c.what;
        }
        // One counter per element of C, so a gap shows as 0 and an overlap as 2 or more.
        std::vector<int> seen(static_cast<size_t>(c.M) * c.N, 0);
        for (long item = 0; item < order.items(); ++item) {
            int m0, m1, n0, n1;
            order.tile(item, m0, m1, n0, n1);
            // Empty ranges are allowed, since a ragged tile can have fewer panels than pieces.
            ASSERT_TRUE(0 <= m0 && m0 <= m1 && m1 <= c.M && 0 <= n0 && n0 <= n1 && n1 <= c.N) << c.what;
            // Only starts must be aligned; an end may be ragged, as at row 255.
            EXPECT_EQ(m0 % kMr, 0) << c.what << " item " << item;
            EXPECT_EQ(n0 % kNr, 0) << c.what << " item " << item;
            for (int i = m0; i < m1; ++i)
                for (int j = n0; j < n1; ++j) ++seen[static_cast<size_t>(i) * c.N + j];
        }
        for (size_t e = 0; e < seen.size(); ++e)
            ASSERT_EQ(seen[e], 1) << c.what << ": element " << e / c.N << "," << e % c.N;
    }
}

TEST(FusedMatrixTileOrder, TilesOtherProductsKeepWholeAreCutForAMatrix) {
    const FusedPlan plan{64, 48, kDepthBlock};
    EXPECT_EQ(fused_tile_order(255, 256, 1024, plan, kMr, kNr, 8, true, false).split, 0);
    // Of 24 tiles, 16 stay whole and 8 become four pieces each, 48 items in all.
    EXPECT_EQ(fused_tile_order(255, 256, 1024, plan, kMr, kNr, 8, true, true).items(), 16 + 8 * 4);
}

struct ProductCase {
    int M, N, K, ldb;  // ldb a multiple of 64 floats: B packed, never read in place
    const char *what;
};

const ProductCase kProducts[] = {
    {255, 256, 1024, 256, "a head at 16x16: B packed once and shared, cut by rows"},
    {128, 1024, 256, 1024, "32x32, 256 deep"},
};

class FusedGemmSplitMatrix : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = omp_get_max_threads(); }
    // The OpenMP thread count outlives a test, so it is put back even after a skip or a failed
    // assertion.
    void TearDown() override { omp_set_num_threads(saved_); }
    int saved_ = 1;
};

TEST_F(FusedGemmSplitMatrix, CutTilesGiveTheFmaChainOnEveryThreadCount) {
    if (!detect_cpu_features().fma_avx2) GTEST_SKIP() << "the processor has no fused multiply-add";
    const RowEpilogue leaky(1024, 11, FusedActivation::kLeaky);
    const FusedKernelInfo kernel = detect_cpu_features().avx512 ? gemm_fused_kernel_avx512() : gemm_fused_kernel_avx2();
    unsigned seed = 150;
    for (const ProductCase &s : kProducts) {
        if (kernel.mr == kMr && kernel.nr == kNr) {  // the case is cut on eight threads (the AVX-512 kernel's tiles)
            const FusedPlan plan = fused_plan_tiles(s.M, s.N, kernel.mr, kernel.nr, 8);
            // B counts as shared once the plan has more than one row tile.
            const bool shared = (s.M + plan.mc - 1) / plan.mc > 1;
            // Without this check, a changed plan could leave the tiles whole and the product
            // comparison would still pass without running any piece.
            ASSERT_GT(fused_tile_order(s.M, s.N, s.K, plan, kernel.mr, kernel.nr, 8, shared, true).split, 0)
                << s.what;
        }
        const PaddedCase p = qx_test::padded_case(s.M, s.N, s.K, s.K + 1, s.ldb, s.N + 2, seed);
        qx_test::expect_fma_chain(p, &leaky.ep, s.what);
    }
}

}  // namespace qxt_math_test_gemm_fused_split_matrix
}  // namespace
