// The fused multiply's packing of B (row after row into line-aligned scratch, and transposed for gemm_fused_bt):
// the fused multiply-add chain of every element on every kernel family and thread count (within rounding on the
// plain kernel, which rounds each product), for widths that end inside a panel, exactly on one, past a column tile,
// row strides a multiple of 64 floats, and arrays that end at B's last column (AddressSanitizer sees any read past
// it).
#include <gtest/gtest.h>
#include <omp.h>

#include <string>
#include <vector>

#include "core/cpu_features.h"
#include "math/gemm_fused.h"
#include "test_gemm_util.h"

namespace {
namespace qxt_math_test_gemm_fused_pack {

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

// The chain of the case on a canvas like the product's (C from the same seed), element (k, j) of B at B[k * ldb + j].
std::vector<float> chain(const Case &c, const std::vector<float> &A, const float *B, int ldb, const FusedEpilogue *ep,
                         bool fma) {
    Canvas C(c.M, c.N, 3);
    qx_test::fused_oracle(c.M, c.N, c.K, A.data(), c.K, B, ldb, C.c(), c.N, c.accumulate, ep, fma);
    return C.all();
}

void expect_chain(const std::vector<float> &got, const std::vector<float> &want, bool fma, int K, const char *what) {
    if (fma) {
        EXPECT_TRUE(same_bits(got, want)) << what;
        return;
    }
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5f * (1 + K)) << what << " at " << i;
}

class FusedGemmPack : public ::testing::Test {
  protected:
    void TearDown() override { force_cpu_features(-1, -1, -1); }
};

TEST_F(FusedGemmPack, PackedProductsGiveTheFmaChainOnEveryKernelAndThreadCount) {
    const int saved = omp_get_max_threads();
    for (const Case &c : kCases) {
        const std::vector<float> A = random_floats((size_t)c.M * c.K, 31);
        const std::vector<float> B = qx_test::rows_ending_at_last_column(c.K, c.N, c.ldb, 32);
        const std::vector<float> S = random_floats((size_t)c.N * c.K, 33);
        std::vector<float> St((size_t)c.K * c.N);  // S transposed: the B of the transposed product
        for (int j = 0; j < c.N; ++j)
            for (int k = 0; k < c.K; ++k) St[(size_t)k * c.N + j] = S[(size_t)j * c.K + k];
        const RowEpilogue rows(c.M, 34, FusedActivation::kLeaky);
        const FusedEpilogue &ep = rows.ep;
        for (const FeatureSet &family : qx_test::fused_kernel_families()) {
            qx_test::force_features(family);
            const bool fma = family.fma_avx2;
            const std::vector<float> want = chain(c, A, B.data(), c.ldb, &ep, fma);
            const std::vector<float> want_bt = chain(c, A, St.data(), c.N, nullptr, fma);
            for (int threads : {1, 3, 8}) {
                omp_set_num_threads(threads);
                const std::string at = std::string(c.what) + " threads=" + std::to_string(threads) + " kernel " +
                                       family.name();
                expect_chain(product(c, A, B, ep), want, fma, c.K, at.c_str());
                expect_chain(product_bt(c, A, S), want_bt, fma, c.K, (at + " transposed").c_str());
            }
        }
    }
    omp_set_num_threads(saved);
}

}  // namespace qxt_math_test_gemm_fused_pack
}  // namespace
