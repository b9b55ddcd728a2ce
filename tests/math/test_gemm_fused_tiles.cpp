// The fused multiply's tiles on several threads, chosen for an even share per thread or halved until four per
// thread: the fused multiply-add chain of every element bit for bit either way, on shapes whose even split
// leaves ragged last tiles (rows not a multiple of the register block, columns past whole panels).
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "core/cpu_features.h"
#include "math/gemm_fused.h"
#include "test_gemm_util.h"

namespace {

using qx_test::PaddedCase;
using qx_test::random_floats;
using qx_test::same_bits;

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
    void TearDown() override {
        omp_set_num_threads(saved_);
        set_gemm_fused_balanced_tiles(true);
    }
    int saved_ = 1;
};

TEST_F(FusedGemmTiles, BothTilingsAndEveryThreadCountGiveTheFmaChain) {
    if (!detect_cpu_features().fma_avx2) GTEST_SKIP() << "the processor has no fused multiply-add";
    const std::vector<float> bias = random_floats(1024, 5);
    FusedEpilogue ep;
    ep.bias = bias.data();
    ep.activation = FusedActivation::kRelu;
    unsigned seed = 40;
    for (const Shape &s : kShapes) {
        const PaddedCase p = qx_test::padded_case(s.M, s.N, s.K, s.K + 1, s.N + s.ldb_extra, s.N + 2, seed);
        const std::vector<float> want = qx_test::fma_chain(p, false, &ep);
        for (bool balanced : {true, false})
            for (int threads : {1, 3, 8}) {
                set_gemm_fused_balanced_tiles(balanced);
                omp_set_num_threads(threads);
                std::vector<float> c = p.C;
                gemm_fused(p.M, p.N, p.K, p.A.data(), p.lda, p.B.data(), p.ldb, c.data(), p.ldc, false, &ep);
                EXPECT_TRUE(same_bits(c, want)) << s.what << " balanced=" << balanced << " threads=" << threads;
            }
    }
}

}  // namespace
