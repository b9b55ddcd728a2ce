// The fused multiply reading a small B in place on several threads: the same bits as packing it first, on every
// kernel family and thread count, for ragged shapes whose last row of B ends exactly at the end of its array
// (AddressSanitizer sees any read past the last column), with accumulation and every epilogue.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "core/cpu_features.h"
#include "math/gemm_fused.h"
#include "test_gemm_util.h"

namespace {

using qx_test::Canvas;
using qx_test::random_floats;
using qx_test::same_bits;

struct Case {
    int M, N, K, ldb;
    bool accumulate;
    FusedActivation activation;
    const char *what;
};

// All at least 2e6 floating-point operations, so that several threads take them.
const Case kCases[] = {
    {128, 169, 128, 169, false, FusedActivation::kLeaky, "13x13 1x1 layer"},
    {96, 42, 256, 42, false, FusedActivation::kRelu, "fewer columns than one panel"},
    {70, 97, 200, 101, true, FusedActivation::kNone, "ragged rows and columns, wider row stride, accumulate"},
    {33, 48, 700, 48, false, FusedActivation::kCustom, "whole panels only, several depth blocks"},
    {256, 5, 1000, 5, true, FusedActivation::kLeaky, "five columns, accumulate"},
};

void add_one(float *v, int n, void *) {
    for (int i = 0; i < n; ++i) v[i] += 1.f;
}

std::vector<float> product(const Case &c, const std::vector<float> &A, const std::vector<float> &B,
                           const FusedEpilogue &ep) {
    Canvas C(c.M, c.N, 3);
    gemm_fused(c.M, c.N, c.K, A.data(), c.K, B.data(), c.ldb, C.c(), c.N, c.accumulate, &ep);
    EXPECT_TRUE(C.canaries_intact()) << c.what;
    return C.all();
}

class FusedGemmInPlace : public ::testing::Test {
  protected:
    void TearDown() override {
        force_cpu_features(-1, -1, -1);
        set_gemm_fused_in_place(true);
    }
};

TEST_F(FusedGemmInPlace, GivesThePackedBitsOnEveryKernelAndThreadCount) {
    const int saved = omp_get_max_threads();
    const CpuFeatures f = detect_cpu_features();
    struct Family {
        int avx, fma, avx512;
        bool present;
    } families[] = {{1, 0, 0, true}, {1, 1, 0, f.fma_avx2 != 0}, {1, 1, 1, f.avx512 != 0}};
    for (const Case &c : kCases) {
        const std::vector<float> A = random_floats((size_t)c.M * c.K, 21);
        const std::vector<float> B = random_floats((size_t)(c.K - 1) * c.ldb + c.N, 22);  // ends at the last column
        const std::vector<float> scale = random_floats(c.M, 23), bias = random_floats(c.M, 24);
        FusedEpilogue ep;
        ep.scale = scale.data();
        ep.bias = bias.data();
        ep.activation = c.activation;
        ep.apply = add_one;
        for (const Family &fam : families) {
            if (!fam.present) continue;
            force_cpu_features(fam.avx, fam.fma, fam.avx512);
            omp_set_num_threads(8);
            set_gemm_fused_in_place(false);
            const std::vector<float> packed = product(c, A, B, ep);
            set_gemm_fused_in_place(true);
            for (int threads : {1, 3, 8}) {
                omp_set_num_threads(threads);
                EXPECT_TRUE(same_bits(product(c, A, B, ep), packed))
                    << c.what << " threads=" << threads << " kernel " << (int)gemm_fused_kernel();
            }
        }
    }
    omp_set_num_threads(saved);
}

}  // namespace
