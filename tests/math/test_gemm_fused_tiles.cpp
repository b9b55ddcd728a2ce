// The fused multiply's tiles: whole register blocks and panels, two tiles a thread or more where the product has them
// (halved until four a thread past the threads the planner weighs), and the fused multiply-add chain of every element
// bit for bit on every thread count, on shapes whose even split leaves ragged last tiles (rows not a multiple of the
// register block, columns past whole panels).
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "core/cpu_features.h"
#include "math/gemm_fused.h"
#include "math/gemm_fused_plan.h"
#include "test_gemm_util.h"

namespace {
namespace qxt_math_test_gemm_fused_tiles {

using qx_test::PaddedCase;
using qx_test::random_floats;
using qx_test::same_bits;

struct PlanCase {
    int M, N, threads;
    long least_tiles;  // tiles the plan must give at least
    const char *what;
};

const PlanCase kPlans[] = {
    {1000, 40, 8, 16, "many filters, one panel: two tiles a thread"},
    {40, 3000, 8, 16, "few filters, many columns"},
    {255, 169, 3, 6, "a head at 13x13 on three threads"},
    {8, 48, 8, 1, "one register tile: nothing to cut"},
    {1000, 3000, 1, 1, "one thread"},
    {1000, 3000, 65, 4 * 65, "more threads than the planner weighs: halved until four a thread"},
    {64, 96, 65, 16, "halved down to single register tiles"},
};

TEST(FusedPlanTiles, WholeRegisterBlocksAndEnoughTilesForTheThreads) {
    constexpr int kMr = 8, kNr = 48;
    for (const PlanCase &c : kPlans) {
        const FusedPlan p = fused_plan_tiles(c.M, c.N, kMr, kNr, c.threads);
        ASSERT_TRUE(p.mc > 0 && p.nc > 0 && p.kc > 0) << c.what;
        EXPECT_EQ(p.mc % kMr, 0) << c.what;
        EXPECT_EQ(p.nc % kNr, 0) << c.what;
        EXPECT_LE(p.mc, 128) << c.what;  // a block of A in L2
        const long tiles = static_cast<long>((c.M + p.mc - 1) / p.mc) * ((c.N + p.nc - 1) / p.nc);
        EXPECT_GE(tiles, c.least_tiles) << c.what << ": " << p.mc << " x " << p.nc;
    }
}

struct Shape {
    int M, N, K;
    int ldb_extra;  // 3: small B read in place on several threads; 0 with N a multiple of 64: always packed
    const char *what;
};

const Shape kShapes[] = {
    {1000, 40, 60, 3, "many filters, few columns"},
    {259, 1030, 40, 0, "ragged rows and columns, packed"},
    {130, 256, 100, 0, "a row past one row tile, columns a multiple of 64"},
    {40, 3000, 30, 3, "few filters, many columns"},
    {7, 500, 700, 3, "fewer rows than a register block"},
};

class FusedGemmTiles : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = omp_get_max_threads(); }
    void TearDown() override { omp_set_num_threads(saved_); }
    int saved_ = 1;
};

TEST_F(FusedGemmTiles, EveryThreadCountGivesTheFmaChain) {
    if (!detect_cpu_features().fma_avx2) GTEST_SKIP() << "the processor has no fused multiply-add";
    const std::vector<float> bias = random_floats(1024, 5);
    FusedEpilogue ep;
    ep.bias = bias.data();
    ep.activation = FusedActivation::kRelu;
    unsigned seed = 40;
    for (const Shape &s : kShapes) {
        const PaddedCase p = qx_test::padded_case(s.M, s.N, s.K, s.K + 1, s.N + s.ldb_extra, s.N + 2, seed);
        const std::vector<float> want = qx_test::fma_chain(p, false, &ep);
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            std::vector<float> c = p.C;
            gemm_fused(p.M, p.N, p.K, p.A.data(), p.lda, p.B.data(), p.ldb, c.data(), p.ldc, false, &ep);
            EXPECT_TRUE(same_bits(c, want)) << s.what << " threads=" << threads;
        }
    }
}

}  // namespace qxt_math_test_gemm_fused_tiles
}  // namespace
