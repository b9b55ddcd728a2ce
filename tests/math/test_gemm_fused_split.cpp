// The fused multiply cutting the last round of its tiles into pieces: the pieces and whole tiles cover C once
// (ragged last tiles with fewer register blocks or panels than pieces included), and the products give the fused
// multiply-add chain bit for bit on every thread count, by rows (B packed once and shared) and by columns (one row
// tile packing its own B, or B read in place), accumulating or not, A kept packed or not.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "core/cpu_features.h"
#include "math/gemm_fused.h"
#include "math/gemm_fused_plan.h"
#include "test_gemm_util.h"

namespace {
namespace qxt_math_test_gemm_fused_split {

using qx_test::PaddedCase;
using qx_test::RowEpilogue;
using qx_test::same_bits;

struct OrderCase {
    int M, N, mc, nc, threads;
    bool shared_b;
    const char *what;
};

// Depth 4096 keeps every tile above the size the cut starts at.
const OrderCase kOrders[] = {
    {1000, 256, 128, 144, 8, true, "rows: eight row tiles, two column tiles, ragged last rows"},
    {1040, 288, 128, 288, 8, true, "rows: a last row tile of two register blocks (two empty pieces)"},
    {128, 16384, 128, 432, 8, false, "columns: one row tile, 38 column tiles"},
    {128, 500, 128, 432, 8, false, "columns: a last column tile of two panels"},
    {256, 300, 128, 144, 3, true, "six tiles on three threads"},
    {256, 96, 128, 96, 8, true, "fewer tiles than threads: every tile cut"},
};

TEST(FusedTileOrder, WholeTilesAndPiecesCoverEveryElementOnce) {
    constexpr int kMr = 8, kNr = 48, kDepth = 4096;
    for (const OrderCase &c : kOrders) {
        const FusedPlan plan{c.mc, c.nc, 128};
        const FusedTileOrder order =
            fused_tile_order(c.M, c.N, kDepth, plan, kMr, kNr, c.threads, c.shared_b, false);
        const long tiles = static_cast<long>((c.M + c.mc - 1) / c.mc) * ((c.N + c.nc - 1) / c.nc);
        ASSERT_GT(order.split, 0) << c.what;
        EXPECT_EQ(order.split, std::min<long>(tiles, c.threads)) << c.what;
        EXPECT_EQ(order.whole + order.split, tiles) << c.what;
        std::vector<int> seen(static_cast<size_t>(c.M) * c.N, 0);
        for (long item = 0; item < order.items(); ++item) {
            int m0, m1, n0, n1;
            order.tile(item, m0, m1, n0, n1);
            ASSERT_TRUE(0 <= m0 && m0 <= m1 && m1 <= c.M && 0 <= n0 && n0 <= n1 && n1 <= c.N) << c.what;
            // Pieces start on a register block and a panel, as the kernels and a packed A read them.
            EXPECT_EQ(m0 % kMr, 0) << c.what << " item " << item;
            EXPECT_EQ(n0 % kNr, 0) << c.what << " item " << item;
            if (item >= order.whole && m0 < m1 && n0 < n1) {
                if (c.shared_b)
                    EXPECT_EQ(n1 - n0, std::min(c.nc, c.N - n0)) << c.what << ": cut across columns";
                else
                    EXPECT_EQ(m1 - m0, std::min(c.mc, c.M - m0)) << c.what << ": cut across rows";
            }
            for (int i = m0; i < m1; ++i)
                for (int j = n0; j < n1; ++j) ++seen[static_cast<size_t>(i) * c.N + j];
        }
        for (size_t e = 0; e < seen.size(); ++e)
            ASSERT_EQ(seen[e], 1) << c.what << ": element " << e / c.N << "," << e % c.N;
    }
}

TEST(FusedTileOrder, OneThreadOrSmallTilesKeepEveryTileWhole) {
    const FusedPlan plan{128, 144, 128};
    EXPECT_EQ(fused_tile_order(1000, 256, 4096, plan, 8, 48, 1, true, false).items(), 16);
    // Tiles of 1.2e6 multiply-adds.
    EXPECT_EQ(fused_tile_order(1000, 256, 64, plan, 8, 48, 8, true, false).items(), 16);
    EXPECT_EQ(fused_tile_order(1000, 256, 4096, plan, 8, 48, 8, true, false).items(), 8 + 8 * 4);
}

struct ProductCase {
    int M, N, K;
    int ldb_extra;  // 0 with N a multiple of 64: B packed; 3 with a small B: read in place on several threads
    const char *what;
};

const ProductCase kProducts[] = {
    {1000, 256, 300, 0, "several row tiles: B packed once and shared, cut by rows"},
    {120, 4096, 200, 0, "one row tile packing its own B, cut by columns"},
    {600, 250, 700, 3, "a small B read in place, cut by columns"},
};

class FusedGemmSplit : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = omp_get_max_threads(); }
    void TearDown() override { omp_set_num_threads(saved_); }
    int saved_ = 1;
};

TEST_F(FusedGemmSplit, CutTilesGiveTheFmaChainOnEveryThreadCount) {
    if (!detect_cpu_features().fma_avx2) GTEST_SKIP() << "the processor has no fused multiply-add";
    const RowEpilogue leaky(1024, 7, FusedActivation::kLeaky);
    const FusedKernelInfo kernel = detect_cpu_features().avx512 ? gemm_fused_kernel_avx512() : gemm_fused_kernel_avx2();
    unsigned seed = 70;
    for (const ProductCase &s : kProducts) {
        // The case exercises the cut: its tiles on three and eight threads are large enough.
        for (int threads : {3, 8}) {
            const FusedPlan plan = fused_plan_tiles(s.M, s.N, kernel.mr, kernel.nr, threads);
            ASSERT_GT(fused_tile_order(s.M, s.N, s.K, plan, kernel.mr, kernel.nr, threads, true, false).split, 0)
                << s.what << " threads=" << threads;
        }
        const PaddedCase p = qx_test::padded_case(s.M, s.N, s.K, s.K + 1, s.N + s.ldb_extra, s.N + 2, seed);
        qx_test::expect_fma_chain(p, &leaky.ep, s.what);
    }
}

}  // namespace qxt_math_test_gemm_fused_split
}  // namespace
