// The fused multiply's packing of a matrix B a vector at a time on the AVX-512 kernel: the panel layout element by
// element (the zeros past the last column included, which a register tile multiplies but never stores, so only the
// layout itself shows them), nothing read past a row's last column (the arrays end there: AddressSanitizer sees
// it), and whole products the fused multiply-add chain bit for bit on every thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <vector>

#include "core/cpu_features.h"
#include "math/gemm_fused.h"
#include "test_gemm_util.h"

namespace {
namespace qxt_math_test_gemm_fused_vector_pack {

using qx_test::random_floats;
using qx_test::RowEpilogue;
using qx_test::same_bits;

constexpr int kNr = 48;  // the AVX-512 kernel's panel

struct PackCase {
    int kc, cols;
    long ldb;
    const char *what;
};

const PackCase kPackCases[] = {
    {1, 48, 48, "one row, one whole panel"},
    {5, 480, 500, "whole panels only"},
    {7, 53, 64, "a panel and a tail of five"},
    {3, 64, 70, "a panel and one whole vector"},
    {4, 90, 96, "a panel, two whole vectors and a tail of ten"},
    {6, 31, 31, "less than a panel: a vector and a tail, the rest zero"},
    {2, 1, 1, "a single column"},
    {9, 200, 4096, "rows 16 KB apart, a tail of eight"},
};

// Element (k, j) at out[(j / nr) * kc * nr + k * nr + j % nr], zero past cols.
std::vector<float> reference_panels(const PackCase &c, const std::vector<float> &B) {
    const int panels = (c.cols + kNr - 1) / kNr;
    std::vector<float> out((size_t)panels * c.kc * kNr, 0.0f);
    for (int k = 0; k < c.kc; ++k)
        for (int j = 0; j < c.cols; ++j)
            out[(size_t)(j / kNr) * c.kc * kNr + (size_t)k * kNr + j % kNr] = B[(size_t)k * c.ldb + j];
    return out;
}

TEST(FusedVectorPack, PanelsHoldEveryColumnInPlaceAndZerosPastTheLast) {
    if (!cpu_has_avx512()) GTEST_SKIP() << "the processor has no AVX-512";
    for (const PackCase &c : kPackCases) {
        // The last row ends at the last column read.
        const std::vector<float> B = qx_test::rows_ending_at_last_column(c.kc, c.cols, (int)c.ldb, 41);
        const std::vector<float> want = reference_panels(c, B);
        std::vector<float> out(want.size(), std::nanf(""));  // every element must be written
        pack_matrix_rows_avx512(B.data(), c.ldb, c.kc, c.cols, kNr, out.data());
        EXPECT_TRUE(same_bits(out, want)) << c.what;
    }
}

struct ProductCase {
    int M, N, K, ldb;
    const char *what;
};

const ProductCase kProducts[] = {
    {128, 4096, 256, 4096, "a 1x1 layer at 64x64: two depth blocks, ragged last column tile"},
    {40, 1000, 70, 1000, "a ragged last panel of eight columns"},
    {150, 517, 300, 520, "two row tiles packed once for both, a tail of five"},
    {9, 30, 20, 30, "fewer columns than a panel"},
};

TEST(FusedVectorPack, ProductsGiveTheFmaChainOnEveryThreadCount) {
    if (!cpu_has_avx512()) GTEST_SKIP() << "the processor has no AVX-512";
    const int saved = omp_get_max_threads();
    for (const ProductCase &c : kProducts) {
        const std::vector<float> A = random_floats((size_t)c.M * c.K, 42);
        const std::vector<float> B = qx_test::rows_ending_at_last_column(c.K, c.N, c.ldb, 43);
        const RowEpilogue rows(c.M, 44, FusedActivation::kLeaky);
        qx_test::Canvas C(c.M, c.N, 3);  // as fused_on_canvas draws it
        qx_test::fused_oracle(c.M, c.N, c.K, A.data(), c.K, B.data(), c.ldb, C.c(), c.N, false, &rows.ep);
        const std::vector<float> want = C.all();
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            EXPECT_TRUE(same_bits(
                qx_test::fused_on_canvas(c.M, c.N, c.K, A, B, c.ldb, c.N, false, &rows.ep, 3, c.what), want))
                << c.what << " threads=" << threads;
        }
    }
    omp_set_num_threads(saved);
}

}  // namespace qxt_math_test_gemm_fused_vector_pack
}  // namespace
