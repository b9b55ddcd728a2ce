// The fused multiply's two walks over tiles with several row tiles (one column tile at a time on a single
// thread, B packed whole and shared on several): the fused multiply-add chain of every element bit for bit, and
// the same bits from both walks and every thread count, epilogue and accumulation included.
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

// Rows past one row tile (128), columns past one column tile (480), depths across depth blocks.
const Shape kShapes[] = {
    {129, 50, 30, "one row past a row tile"},
    {200, 70, 150, "two depth blocks"},
    {257, 1000, 300, "three row tiles, three column tiles, three depth blocks"},
    {300, 481, 129, "a column past a column tile"},
    {136, 7, 1, "depth one"},
};

class FusedGemmWalks : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = omp_get_max_threads(); }
    void TearDown() override {
        omp_set_num_threads(saved_);
        set_gemm_fused_shared_pack_only(false);
        force_cpu_features(-1, -1, -1);
    }
    int saved_ = 1;
};

std::vector<float> product(const Shape &s, const std::vector<float> &A, const std::vector<float> &B,
                           const std::vector<float> &C0, bool accumulate, const FusedEpilogue *ep) {
    std::vector<float> c = C0;
    gemm_fused(s.M, s.N, s.K, A.data(), s.K + 1, B.data(), s.N + 3, c.data(), s.N + 2, accumulate, ep);
    return c;
}

TEST_F(FusedGemmWalks, BothWalksAndEveryThreadCountGiveTheFmaChain) {
    const CpuFeatures f = detect_cpu_features();
    if (!f.fma_avx2) GTEST_SKIP() << "the processor has no fused multiply-add";
    const std::vector<float> scale = random_floats(512, 3), bias = random_floats(512, 4);
    FusedEpilogue leaky;
    leaky.scale = scale.data();
    leaky.bias = bias.data();
    leaky.activation = FusedActivation::kLeaky;
    unsigned seed = 10;
    for (const Shape &s : kShapes)
        for (bool accumulate : {false, true}) {
            const int lda = s.K + 1, ldb = s.N + 3, ldc = s.N + 2;
            const std::vector<float> A = random_floats((size_t)s.M * lda, seed++);
            const std::vector<float> B = random_floats((size_t)s.K * ldb, seed++);
            const std::vector<float> C0 = random_floats((size_t)s.M * ldc, seed++);
            // The chain of each element: from zero (or C), k increasing, fused; then scale, bias, leaky.
            std::vector<float> want = C0;
            for (int i = 0; i < s.M; ++i)
                for (int j = 0; j < s.N; ++j) {
                    float acc = accumulate ? C0[(size_t)i * ldc + j] : 0.0f;
                    for (int k = 0; k < s.K; ++k) acc = std::fma(A[(size_t)i * lda + k], B[(size_t)k * ldb + j], acc);
                    acc = acc * scale[i] + bias[i];
                    want[(size_t)i * ldc + j] = std::max(acc, acc * .1f);
                }
            for (bool shared_only : {false, true})
                for (int threads : {1, 3, 8}) {
                    set_gemm_fused_shared_pack_only(shared_only);
                    omp_set_num_threads(threads);
                    EXPECT_TRUE(same_bits(product(s, A, B, C0, accumulate, &leaky), want))
                        << s.what << " accumulate=" << accumulate << " shared=" << shared_only
                        << " threads=" << threads;
                }
        }
}

// The custom activation runs once per element, after the last depth block, in both walks.
TEST_F(FusedGemmWalks, CustomActivationSeesEveryFinishedElementOnce) {
    const Shape s{260, 530, 290, "several tiles every way"};
    const std::vector<float> A = random_floats((size_t)s.M * (s.K + 1), 21);
    const std::vector<float> B = random_floats((size_t)s.K * (s.N + 3), 22);
    const std::vector<float> C0((size_t)s.M * (s.N + 2), 0.0f);
    FusedEpilogue custom;
    custom.activation = FusedActivation::kCustom;
    custom.apply = [](float *v, int n, void *) {
        for (int i = 0; i < n; ++i) v[i] = v[i] * 2 + 1000;
    };
    omp_set_num_threads(1);
    const std::vector<float> plain = product(s, A, B, C0, false, nullptr);
    for (bool shared_only : {false, true}) {
        set_gemm_fused_shared_pack_only(shared_only);
        const std::vector<float> got = product(s, A, B, C0, false, &custom);
        for (int i = 0; i < s.M; ++i)
            for (int j = 0; j < s.N; ++j) {
                const size_t at = (size_t)i * (s.N + 2) + j;
                ASSERT_EQ(got[at], plain[at] * 2 + 1000) << "shared=" << shared_only << " at " << i << "," << j;
            }
    }
}

}  // namespace
