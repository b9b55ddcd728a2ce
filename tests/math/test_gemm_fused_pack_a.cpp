// A packed once into register-tile order (a layer's kept weights): the fused multiply-add chain of every element bit
// for bit, against A read in place, on every kernel family and thread count, over shapes whose rows end inside a
// register tile and whose columns span one panel or several; and A read in place where the copy does not fit.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "core/cpu_features.h"
#include "math/gemm_fused.h"
#include "test_gemm_util.h"

namespace {
namespace qxt_math_test_gemm_fused_pack_a {

using qx_test::FeatureSet;
using qx_test::PaddedCase;
using qx_test::random_floats;
using qx_test::RowEpilogue;
using qx_test::same_bits;

struct Shape {
    int M, N, K;
    const char *what;
};

const Shape kShapes[] = {
    {13, 100, 300, "rows ending inside a register tile, three depth blocks"},
    {1, 97, 40, "one row"},
    {130, 256, 1152, "a deep product past one row tile"},
    {64, 20, 500, "a single ragged panel"},
    {9, 49, 7, "a panel and one column"},
};

// B given by its packing routine, as a convolution gives its columns.
struct SourceMatrix {
    const float *B;
    int ldb;
};
void pack_source(const void *ctx, int k0, int kc, int n0, int n1, int nr, float *out) {
    const SourceMatrix &s = *static_cast<const SourceMatrix *>(ctx);
    for (int j = n0; j < n1; j += nr)
        for (int k = 0; k < kc; ++k)
            for (int t = 0; t < nr; ++t)
                out[(long)((j - n0) / nr) * kc * nr + (long)k * nr + t] =
                    j + t < n1 ? s.B[(long)(k0 + k) * s.ldb + j + t] : 0.0f;
}

class FusedPackA : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = omp_get_max_threads(); }
    void TearDown() override {
        omp_set_num_threads(saved_);
        force_cpu_features(-1, -1, -1);
    }
    int saved_ = 1;
};

TEST_F(FusedPackA, KeptAGivesTheChainOnEveryKernelAndThreadCount) {
    const RowEpilogue leaky(512, 5, FusedActivation::kLeaky);
    unsigned seed = 40;
    for (const Shape &s : kShapes)
        for (bool accumulate : {false, true}) {
            const PaddedCase c = qx_test::padded_case(s.M, s.N, s.K, s.K + 3, s.N + 1, s.N + 2, seed);
            const std::vector<float> chain = qx_test::fma_chain(c, accumulate, &leaky.ep);
            for (const FeatureSet &family : qx_test::fused_kernel_families()) {
                qx_test::force_features(family);
                FusedPackedA kept;
                gemm_fused_pack_a(c.M, c.K, c.A.data(), c.lda, kept);
                const SourceMatrix src{c.B.data(), c.ldb};
                auto run = [&](bool pack, int threads) {
                    omp_set_num_threads(threads);
                    std::vector<float> out = c.C;
                    gemm_fused_source_packed(c.M, c.N, c.K, c.A.data(), c.lda, pack ? &kept : nullptr,
                                             FusedSource{pack_source, &src},
                                             out.data(), c.ldc, accumulate, &leaky.ep);
                    return out;
                };
                // The plain kernel rounds products and sums apart: there, A read in place on one thread is the
                // reference.
                const std::vector<float> want = family.fma_avx2 ? chain : run(false, 1);
                for (bool pack : {true, false})
                    for (int threads : {1, 3, 8})
                        EXPECT_TRUE(same_bits(run(pack, threads), want))
                            << s.what << ", kernel family " << family.name() << ", packed A " << pack << ", "
                            << threads << " threads, accumulate " << accumulate;
            }
        }
}

// Columns past whole panels of one vector, of two, and a whole panel; depths ending inside a depth block.
const Shape kKeptShapes[] = {
    {21, 65, 1200, "one column past a panel, rows ending inside a register tile"},
    {16, 80, 300, "a last panel of two vectors"},
    {8, 96, 129, "whole panels, one depth past a block"},
    {40, 256, 1152, "a 16x16 map's columns"},
};

// Every thread count gives the chain, last panels one or two vectors wide included; a copy made for another kernel
// family or for more rows is not used.
TEST_F(FusedPackA, KeptPackedAGivesTheChainAndIsSkippedWhereItDoesNotFit) {
    const CpuFeatures f = detect_cpu_features();
    if (!f.fma_avx2) GTEST_SKIP() << "the processor has no fused multiply-add";
    unsigned seed = 80;
    for (const Shape &s : kKeptShapes) {
        const int lda = s.K + 1, ldb = s.N + 2, ldc = s.N;
        const std::vector<float> A = random_floats((size_t)s.M * lda, seed++);
        const std::vector<float> B = random_floats((size_t)s.K * ldb, seed++);
        const std::vector<float> bias = random_floats(s.M, seed++);
        FusedEpilogue ep;
        ep.bias = bias.data();
        std::vector<float> want((size_t)s.M * ldc);
        qx_test::fused_oracle(s.M, s.N, s.K, A.data(), lda, B.data(), ldb, want.data(), ldc, false, &ep);
        const SourceMatrix src{B.data(), ldb};
        const FusedSource source{pack_source, &src};
        for (const FeatureSet &family : qx_test::fused_kernel_families()) {
            if (!family.fma_avx2) continue;
            qx_test::force_features(family);
            FusedPackedA kept;
            gemm_fused_pack_a(s.M, s.K, A.data(), lda, kept);
            for (int threads : {1, 3, 8}) {
                omp_set_num_threads(threads);
                std::vector<float> c(want.size(), -7.0f);
                gemm_fused_source_packed(s.M, s.N, s.K, A.data(), lda, &kept, source, c.data(), ldc, false, &ep);
                EXPECT_TRUE(same_bits(c, want))
                    << s.what << ", family " << family.name() << ", " << threads << " threads";
            }
            // Packed for another kernel family (other register tiles), or for fewer rows: A read in place.
            if (f.avx512) {
                force_cpu_features(1, 1, family.avx512 ? 0 : 1);
                std::vector<float> c(want.size(), -7.0f);
                gemm_fused_source_packed(s.M, s.N, s.K, A.data(), lda, &kept, source, c.data(), ldc, false, &ep);
                EXPECT_TRUE(same_bits(c, want)) << s.what << ", packed for another family";
                qx_test::force_features(family);
            }
            std::vector<float> c(want.size(), -7.0f);
            gemm_fused_source_packed(s.M - 1, s.N, s.K, A.data(), lda, &kept, source, c.data(), ldc, false, &ep);
            const std::vector<float> first_rows(want.begin(), want.end() - ldc);
            c.resize(first_rows.size());
            EXPECT_TRUE(same_bits(c, first_rows)) << s.what << ", packed for more rows";
        }
    }
}

}  // namespace qxt_math_test_gemm_fused_pack_a
}  // namespace
