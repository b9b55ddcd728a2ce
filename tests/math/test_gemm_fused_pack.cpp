// The fused multiply's packing of B row after row into line-aligned scratch: the same bits as the panel-by-panel
// packing it replaced, on every kernel family and thread count, for widths that end inside a panel, exactly on
// one, past a column tile, row strides a multiple of 64 floats, and arrays that end at B's last column
// (AddressSanitizer sees any read past it).
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "core/cpu_features.h"
#include "math/gemm_fused.h"
#include "test_gemm_util.h"

namespace {

using qx_test::Canvas;
using qx_test::FeatureSet;
using qx_test::random_floats;
using qx_test::RowEpilogue;
using qx_test::same_bits;

struct Case {
    int M, N, K, ldb;
    bool accumulate;
    const char *what;
};

const Case kCases[] = {
    {8, 48, 16, 48, false, "one whole panel"},
    {20, 1000, 70, 1000, true, "one row tile, three column tiles, ragged last panel, accumulate"},
    {150, 517, 300, 517, false, "two row tiles, a column past a column tile, three depth blocks"},
    {40, 200, 130, 256, false, "row stride a multiple of 64 floats, wider than the matrix"},
    {130, 7, 33, 9, true, "fewer columns than a panel, accumulate"},
    {3, 2000, 5, 2048, false, "three rows, a wide matrix"},
};

std::vector<float> product(const Case &c, const std::vector<float> &A, const std::vector<float> &B,
                           const FusedEpilogue &ep) {
    return qx_test::fused_on_canvas(c.M, c.N, c.K, A, B, c.ldb, c.N, c.accumulate, &ep, 3, c.what);
}

// The transposed product's panels come from the same scratch.
std::vector<float> product_bt(const Case &c, const std::vector<float> &A, const std::vector<float> &S) {
    Canvas C(c.M, c.N, 3);
    gemm_fused_bt(c.M, c.N, c.K, A.data(), c.K, S.data(), c.K, C.c(), c.N, c.accumulate);
    EXPECT_TRUE(C.canaries_intact()) << c.what;
    return C.all();
}

class FusedGemmPack : public ::testing::Test {
  protected:
    void TearDown() override {
        force_cpu_features(-1, -1, -1);
        set_gemm_fused_panel_pack(false);
    }
};

TEST_F(FusedGemmPack, RowPackingGivesThePanelPackingBitsOnEveryKernelAndThreadCount) {
    const int saved = omp_get_max_threads();
    for (const Case &c : kCases) {
        const std::vector<float> A = random_floats((size_t)c.M * c.K, 31);
        const std::vector<float> B = qx_test::rows_ending_at_last_column(c.K, c.N, c.ldb, 32);
        const std::vector<float> S = random_floats((size_t)c.N * c.K, 33);
        const RowEpilogue rows(c.M, 34, FusedActivation::kLeaky);
        const FusedEpilogue &ep = rows.ep;
        for (const FeatureSet &family : qx_test::fused_kernel_families()) {
            qx_test::force_features(family);
            set_gemm_fused_panel_pack(true);
            omp_set_num_threads(1);
            const std::vector<float> want = product(c, A, B, ep), want_bt = product_bt(c, A, S);
            set_gemm_fused_panel_pack(false);
            for (int threads : {1, 3, 8}) {
                omp_set_num_threads(threads);
                EXPECT_TRUE(same_bits(product(c, A, B, ep), want))
                    << c.what << " threads=" << threads << " kernel " << (int)gemm_fused_kernel();
                EXPECT_TRUE(same_bits(product_bt(c, A, S), want_bt))
                    << c.what << " transposed, threads=" << threads << " kernel " << (int)gemm_fused_kernel();
            }
        }
    }
    omp_set_num_threads(saved);
}

}  // namespace
