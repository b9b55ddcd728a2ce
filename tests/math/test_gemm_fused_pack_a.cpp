// Each tile's block of A copied into register-tile order before its panels run: the fused multiply-add chain of
// every element bit for bit, against A read in place, on every kernel family and thread count, over shapes whose
// row tiles end inside a register tile and whose tiles span one panel or several.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/cpu_features.h"
#include "math/gemm_fused.h"
#include "test_gemm_util.h"

namespace {

using qx_test::random_floats;
using qx_test::same_bits;

struct Shape {
    int M, N, K;
    const char *what;
};

const Shape kShapes[] = {
    {13, 100, 300, "rows ending inside a register tile, three depth blocks"},
    {1, 97, 40, "one row"},
    {130, 256, 1152, "a deep product past one row tile"},
    {64, 20, 500, "a single ragged panel (read in place)"},
    {9, 49, 7, "a panel and one column"},
};

class FusedPackA : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = omp_get_max_threads(); }
    void TearDown() override {
        omp_set_num_threads(saved_);
        set_gemm_fused_pack_a(true);
        force_cpu_features(-1, -1, -1);
    }
    int saved_ = 1;
};

TEST_F(FusedPackA, PackedAGivesTheChainOnEveryKernelAndThreadCount) {
    const CpuFeatures f = detect_cpu_features();
    const std::vector<float> scale = random_floats(512, 5), bias = random_floats(512, 6);
    FusedEpilogue leaky;
    leaky.scale = scale.data();
    leaky.bias = bias.data();
    leaky.activation = FusedActivation::kLeaky;
    unsigned seed = 40;
    for (const Shape &s : kShapes)
        for (bool accumulate : {false, true}) {
            const int lda = s.K + 3, ldb = s.N + 1, ldc = s.N + 2;
            const std::vector<float> A = random_floats((size_t)s.M * lda, seed++);
            const std::vector<float> B = random_floats((size_t)s.K * ldb, seed++);
            const std::vector<float> C0 = random_floats((size_t)s.M * ldc, seed++);
            // The chain of each element on the fused kernels: from zero (or C), k increasing; then the epilogue.
            std::vector<float> chain = C0;
            for (int i = 0; i < s.M; ++i)
                for (int j = 0; j < s.N; ++j) {
                    float acc = accumulate ? C0[(size_t)i * ldc + j] : 0.0f;
                    for (int k = 0; k < s.K; ++k) acc = std::fma(A[(size_t)i * lda + k], B[(size_t)k * ldb + j], acc);
                    acc = acc * scale[i] + bias[i];
                    chain[(size_t)i * ldc + j] = std::max(acc, acc * .1f);
                }
            for (int family = 0; family < 3; ++family) {
                if (family == 1 && !f.fma_avx2) continue;
                if (family == 2 && !f.avx512) continue;
                force_cpu_features(1, family >= 1 ? 1 : 0, family == 2 ? 1 : 0);
                auto run = [&](bool pack, int threads) {
                    set_gemm_fused_pack_a(pack);
                    omp_set_num_threads(threads);
                    std::vector<float> c = C0;
                    gemm_fused(s.M, s.N, s.K, A.data(), lda, B.data(), ldb, c.data(), ldc, accumulate, &leaky);
                    return c;
                };
                // The plain kernel rounds products and sums apart: there, A read in place on one thread is the
                // reference.
                const std::vector<float> want = family == 0 ? run(false, 1) : chain;
                for (bool pack : {true, false})
                    for (int threads : {1, 3, 8})
                        EXPECT_TRUE(same_bits(run(pack, threads), want))
                            << s.what << ", kernel family " << family << ", packed A " << pack << ", " << threads
                            << " threads, accumulate " << accumulate;
            }
        }
}

}  // namespace
