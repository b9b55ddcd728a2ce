// The host multiply against an independent scalar oracle of its documented arithmetic, bit for bit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/cpu_features.h"
#include "math/gemm.h"
#include "test_gemm_util.h"
#include "quillax/gemm.h"
#include "core/random.h"

namespace {
namespace qxt_math_test_gemm {

using qx_test::Canvas;
using qx_test::FeatureSet;
using qx_test::oracle_gemm;
using qx_test::random_floats;
using qx_test::same_bits;
using qx_test::supported_feature_sets;

struct Shape {
    int M, N, K;
};

// Edge sizes: empty dimensions, exact and ragged vector widths, the three remainders of the blocked kernel.
const Shape kShapes[] = {
    {0, 5, 3},  {3, 0, 4},  {4, 5, 0},  {1, 1, 1},   {2, 8, 3},   {3, 9, 5},   {4, 16, 16},  {5, 17, 17},
    {5, 33, 17}, {7, 31, 33}, {13, 47, 65}, {17, 64, 9}, {33, 100, 40}, {6, 129, 300}, {70, 3, 260}, {31, 40, 1},
    {50, 254, 20},  // row stride 256: plain B is packed
};

// Runs gemm_cpu (or the given multiply) for one case and compares with the oracle; C sits inside canaries with
// a row stride wider than N.
template <typename Multiply>
void check_case(Multiply multiply, int TA, int TB, Shape s, float alpha, float beta, unsigned seed) {
    const int lda = (TA ? s.M : s.K) + 3, ldb = (TB ? s.K : s.N) + 2, ldc = s.N + 5;
    const std::vector<float> A = random_floats((TA ? s.K : s.M) * lda + 1, seed);
    const std::vector<float> B = random_floats((TB ? s.N : s.K) * ldb + 1, seed + 1);
    Canvas got(s.M, ldc, seed + 2), want(s.M, ldc, seed + 2);
    multiply(TA, TB, s.M, s.N, s.K, alpha, A.data(), lda, B.data(), ldb, beta, got.c(), ldc);
    oracle_gemm(TA, TB, s.M, s.N, s.K, alpha, A.data(), lda, B.data(), ldb, beta, want.c(), ldc);
    EXPECT_TRUE(got.canaries_intact()) << "write outside C";
    EXPECT_TRUE(same_bits(got.all(), want.all()))
        << "TA=" << TA << " TB=" << TB << " M=" << s.M << " N=" << s.N << " K=" << s.K << " beta=" << beta;
}

class GemmFeatures : public ::testing::TestWithParam<FeatureSet> {
  protected:
    void SetUp() override {
        const FeatureSet f = GetParam();
        force_cpu_features(f.avx, f.fma_avx2, f.avx512);
    }
    void TearDown() override { force_cpu_features(-1, -1, -1); }
};

TEST_P(GemmFeatures, AllTransposePairsMatchOracleBitForBit) {
    unsigned seed = 1;
    for (int TA = 0; TA < 2; ++TA)
        for (int TB = 0; TB < 2; ++TB)
            for (const Shape &s : kShapes)
                for (float beta : {1.0f, 0.0f, 0.75f}) check_case(gemm_cpu, TA, TB, s, 0.3f, beta, seed++);
}

TEST_P(GemmFeatures, GemmForwardsToHostMultiply) {
    check_case(gemm, 1, 0, {9, 21, 18}, -1.7f, 0.5f, 77);
}

// The reference kernels themselves, row by row as the plain host multiply runs them.
TEST_P(GemmFeatures, ReferenceKernelsMatchOracle) {
    using Kernel = void (*)(int, int, int, float, const float *, int, const float *, int, float *, int);
    struct Row {
        int TA, TB;
        Kernel kernel;
    };
    const Row rows[] = {{0, 0, gemm_nn}, {0, 0, gemm_nn_fma_blocked}, {0, 0, gemm_nn_scalar},
                        {1, 0, gemm_tn}, {0, 1, gemm_nt},            {1, 1, gemm_tt}};
    unsigned seed = 100;
    for (const Row &r : rows)
        for (const Shape &s : kShapes)
            check_case(
                [&](int TA, int TB, int M, int N, int K, float alpha, const float *A, int lda, const float *B, int ldb,
                    float, float *C, int ldc) {
                    (void)TA, (void)TB;
                    r.kernel(M, N, K, alpha, A, lda, B, ldb, C, ldc);
                },
                r.TA, r.TB, s, 1.3f, 1.0f, seed++);
}

// Large enough for several tiles in both directions, packed B and threads: every thread count gives the
// oracle's bits.
TEST_P(GemmFeatures, ThreadCountDoesNotChangeResult) {
    const int saved = omp_get_max_threads();
    const Shape s{120, 100, 300};
    const std::vector<float> A = random_floats(s.M * s.K, 31), B = random_floats(s.K * s.N, 32);
    for (int TA = 0; TA < 2; ++TA)
        for (int TB = 0; TB < 2; ++TB) {
            const int lda = TA ? s.M : s.K, ldb = TB ? s.K : s.N;
            Canvas want(s.M, s.N, 33);
            oracle_gemm(TA, TB, s.M, s.N, s.K, 0.9f, A.data(), lda, B.data(), ldb, 1.0f, want.c(), s.N);
            for (int threads : {1, 3, 8}) {
                omp_set_num_threads(threads);
                Canvas got(s.M, s.N, 33);
                gemm_cpu(TA, TB, s.M, s.N, s.K, 0.9f, A.data(), lda, B.data(), ldb, 1.0f, got.c(), s.N);
                EXPECT_TRUE(same_bits(got.all(), want.all())) << "TA=" << TA << " TB=" << TB << " threads=" << threads;
            }
        }
    omp_set_num_threads(saved);
}

INSTANTIATE_TEST_SUITE_P(Flags, GemmFeatures, ::testing::ValuesIn(supported_feature_sets()),
                         [](const auto &info) { return info.param.name(); });

// The AVX row kernel directly: N around the vector width, N = 0 must not touch anything before C.
TEST(GemmNnAvx, EdgeWidthsMatchScalarLoop) {
    if (!detect_cpu_features().avx) GTEST_SKIP() << "no AVX";
    for (int N : {0, 1, 7, 8, 9, 15, 16, 17, 24, 25}) {
        for (int M : {1, 3}) {
            const int K = 5, ldc = N + 1;
            const std::vector<float> A = random_floats(M * K, N + 1), B = random_floats(K * (N + 1), N + 2);
            Canvas got(M, ldc, 9), want(M, ldc, 9);
            gemm_nn_avx(M, N, K, 0.9f, A.data(), K, B.data(), N + 1, got.c(), ldc);
            gemm_nn_scalar(M, N, K, 0.9f, A.data(), K, B.data(), N + 1, want.c(), ldc);
            EXPECT_TRUE(got.canaries_intact()) << "N=" << N;
            EXPECT_TRUE(same_bits(got.all(), want.all())) << "N=" << N;
        }
    }
}

TEST(GemmBeta, OneLeavesCZeroKeepsNan) {
    float C[4] = {1.5f, NAN, -2.0f, INFINITY};
    const float A[1] = {0}, B[2] = {0, 0};
    gemm_cpu(0, 0, 2, 2, 0, 1.0f, A, 1, B, 2, 1.0f, C, 2);
    EXPECT_EQ(C[0], 1.5f);
    EXPECT_TRUE(std::isnan(C[1]));
    EXPECT_EQ(C[3], INFINITY);
    gemm_cpu(0, 0, 2, 2, 0, 1.0f, A, 1, B, 2, 0.0f, C, 2);
    EXPECT_EQ(C[0], 0.0f);
    EXPECT_TRUE(std::isnan(C[1]));  // NaN * 0 stays NaN: BETA = 0 is a multiply, not a clear
    EXPECT_TRUE(std::isnan(C[3]));  // and so is inf * 0
}

// With B transposed the products are summed from zero and added to C once: C = 2^24 plus the products 1 and 1
// gives 2^24 + 2 exactly, where adding each product to C on its own rounds both away (ties to even).
TEST(GemmTransposedB, SumAddedOnce) {
    const float A[2] = {1, 1}, B[2] = {1, 1};
    for (int TA = 0; TA < 2; ++TA) {
        float C[1] = {16777216.0f};
        gemm_cpu(TA, 1, 1, 1, 2, 1.0f, A, TA ? 1 : 2, B, 2, 1.0f, C, 1);
        EXPECT_EQ(C[0], 16777218.0f) << "TA=" << TA;
        float D[1] = {16777216.0f};
        gemm_cpu(TA, 0, 1, 1, 2, 1.0f, A, TA ? 1 : 2, B, 1, 1.0f, D, 1);
        EXPECT_EQ(D[0], 16777216.0f) << "TA=" << TA;  // B untransposed: each product rounds away on its own
    }
}

// The plain module scales C by BETA even when it is 1 (so NaN stays, -0 stays) and its TT form adds each
// product to C directly.
TEST(GemmCpuCopy, PlainModuleRules) {
    unsigned seed = 500;
    for (int TA = 0; TA < 2; ++TA)
        for (int TB = 0; TB < 2; ++TB)
            for (const Shape &s : {Shape{5, 17, 33}, Shape{3, 9, 1}, Shape{0, 4, 4}}) {
                if (TA && TB) continue;  // the TT form differs from the main kernels, checked below
                check_case(gemm_cpu_copy, TA, TB, s, 0.6f, 0.5f, seed++);
            }
    const float A[2] = {1, 1}, B[2] = {1, 1};
    float C[1] = {16777216.0f};
    gemm_cpu_copy(1, 1, 1, 1, 2, 1.0f, A, 1, B, 2, 1.0f, C, 1);
    EXPECT_EQ(C[0], 16777216.0f);  // each 1 rounds away against 2^24
}

TEST(InitCpu, ReportsEachLineOnce) {
    force_cpu_features(0, 0, 0);
    rearm_cpu_feature_report();
    testing::internal::CaptureStdout();
    init_cpu();
    init_cpu();
    cpu_has_avx();
    const std::string out = testing::internal::GetCapturedStdout();
    force_cpu_features(-1, -1, -1);
    EXPECT_EQ(out, " Not used AVX \n Not used FMA & AVX2 \n");
}

TEST(Transpose, BlockedMatchesElementwise) {
    for (auto [n, m, block] : {std::tuple{9, 13, 4}, std::tuple{16, 16, 8}, std::tuple{20, 7, 8},
                               std::tuple{3, 5, 4}, std::tuple{33, 40, 16}}) {
        const int lda = m + 2, ldb = n + 3;
        const std::vector<float> A = random_floats(n * lda, n * 31 + m);
        std::vector<float> B(m * ldb, -7.0f);
        transpose_blocked(A.data(), B.data(), n, m, lda, ldb, block);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < m; ++j) ASSERT_EQ(B[j * ldb + i], A[i * lda + j]) << n << "x" << m << " " << i << "," << j;
        for (int j = 0; j < m; ++j)
            for (int i = n; i < ldb; ++i) ASSERT_EQ(B[j * ldb + i], -7.0f);
    }
}

}  // namespace qxt_math_test_gemm
}  // namespace

namespace {
namespace qxt_math_test_gemm {

TEST(CpuFeatures, DetectionAgreesWithCompilerRuntime) {
    const CpuFeatures f = detect_cpu_features();
    EXPECT_EQ(f.avx, static_cast<bool>(__builtin_cpu_supports("avx")));
    EXPECT_EQ(f.fma_avx2, __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
    EXPECT_EQ(f.avx512, static_cast<bool>(__builtin_cpu_supports("avx512f")));
}

TEST(RandomMatrix, DrawsFromTheSeededGenerator) {
    qx_srand(7);
    float *m = random_matrix(3, 5);
    qx_srand(7);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(m[i], static_cast<float>(qx_rand()) / 32767) << i;
    std::free(m);
}

TEST(TimeGemmCpu, PrintsOneLine) {
    testing::internal::CaptureStdout();
    time_gemm_cpu(1, 0, 7, 5, 3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::MatchesRegex(
                         "( (Not )?[Uu]sed [A-Z0-9& ]+ \n)*Matrix Multiplication 7x5 \\* 5x3, TA=1, TB=0: [0-9.]+ ms\n"));
}

}  // namespace qxt_math_test_gemm
}  // namespace
