// The cuBLAS multiply against the host multiply, its failure path, and the measuring routines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "math/gemm.h"
#include "math/gemm_gpu.h"
#include "test_gpu_twin_util.h"

namespace {
namespace qxt_math_test_gemm_gpu {

using gpu_twin::DeviceVector;
using gpu_twin::random_integers;
using gpu_twin::same_bits;

class GemmGpu : public gpu_twin::GpuTwinTest {};

// Row strides wider than the rows, so that an operand read with the wrong stride shows.
struct Problem {
    int TA, TB, M, N, K;
    int lda() const { return (TA ? M : K) + 3; }
    int ldb() const { return (TB ? K : N) + 2; }
    int ldc() const { return N + 1; }
    std::size_t a_size() const { return static_cast<std::size_t>(TA ? K : M) * lda(); }
    std::size_t b_size() const { return static_cast<std::size_t>(TB ? N : K) * ldb(); }
    std::size_t c_size() const { return static_cast<std::size_t>(M) * ldc(); }
};

// On small integers every product and sum is exact: the device result equals the host result whatever the
// order of summation.
TEST_F(GemmGpu, MatchesTheHostMultiplyForEveryTransposePair) {
    for (int TA : {0, 1})
        for (int TB : {0, 1}) {
            const Problem p{TA, TB, 5, 33, 17};
            SCOPED_TRACE(::testing::Message() << "TA=" << TA << " TB=" << TB);
            std::vector<float> a = random_integers(p.a_size(), -3, 3, 1), b = random_integers(p.b_size(), -3, 3, 2),
                               c = random_integers(p.c_size(), -3, 3, 3);
            DeviceVector ad(a), bd(b), cd(c);
            gemm_cpu(TA, TB, p.M, p.N, p.K, 2, a.data(), p.lda(), b.data(), p.ldb(), 0.5f, c.data(), p.ldc());
            gemm_ongpu(TA, TB, p.M, p.N, p.K, 2, ad.get(), p.lda(), bd.get(), p.ldb(), 0.5f, cd.get(), p.ldc());
            EXPECT_TRUE(same_bits(c, cd.pull()));
        }
}

TEST_F(GemmGpu, TransposedAMultipliesItsTranspose) {
    // A is stored 2 x 2 as [[1, 2], [3, 4]]; A^T B with B = I gives A^T = [[1, 3], [2, 4]]; then 2 A^T B + C.
    DeviceVector a(std::vector<float>{1, 2, 3, 4}), b(std::vector<float>{1, 0, 0, 1}), c(std::vector<float>{1, 1, 1, 1});
    gemm_ongpu(1, 0, 2, 2, 2, 2, a.get(), 2, b.get(), 2, 1, c.get(), 2);
    EXPECT_TRUE(same_bits({3, 7, 5, 9}, c.pull()));
}

// With BETA 0 cuBLAS writes C without reading it; the host multiply scales it (NaN * 0 stays NaN).
TEST_F(GemmGpu, BetaZeroOverNan) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> a = {1, 2}, b = {3, 4}, c = {nan};
    DeviceVector ad(a), bd(b), cd(c);
    gemm_ongpu(0, 0, 1, 1, 2, 1, ad.get(), 2, bd.get(), 1, 0, cd.get(), 1);
    EXPECT_EQ(cd.pull()[0], 11.f);
    gemm_cpu(0, 0, 1, 1, 2, 1, a.data(), 2, b.data(), 1, 0, c.data(), 1);
    EXPECT_TRUE(std::isnan(c[0]));
}

TEST_F(GemmGpu, RoundtripOnHostArraysEqualsTheDeviceMultiply) {
    const Problem p{0, 1, 7, 9, 11};
    std::vector<float> a = random_integers(p.a_size(), -3, 3, 4), b = random_integers(p.b_size(), -3, 3, 5),
                       c = random_integers(p.c_size(), -3, 3, 6);
    DeviceVector ad(a), bd(b), cd(c);
    gemm_ongpu(p.TA, p.TB, p.M, p.N, p.K, 1.5f, ad.get(), p.lda(), bd.get(), p.ldb(), 2, cd.get(), p.ldc());
    const unsigned long long device_bytes = gpu_host::device_memory_in_use(0);
    gemm_gpu_roundtrip(p.TA, p.TB, p.M, p.N, p.K, 1.5f, a.data(), p.lda(), b.data(), p.ldb(), 2, c.data(), p.ldc());
    EXPECT_TRUE(same_bits(cd.pull(), c));
    EXPECT_EQ(gpu_host::device_memory_in_use(0), device_bytes);  // the three copies are freed
}

TEST_F(GemmGpu, MeasuringRoutinesPrintTheirLines) {
    ::testing::internal::CaptureStdout();
    const double sse = test_gemm_accuracy(1, 0, 9, 13, 7);
    time_gemm_gpu_roundtrip(0, 0, 8, 8, 8);
    time_gemm_ongpu(1, 1, 8, 8, 8);
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_LT(sse, 1e-10);
    EXPECT_THAT(out, ::testing::HasSubstr("Matrix Multiplication 9x13 * 13x7, TA=1, TB=0: "));
    EXPECT_THAT(out, ::testing::ContainsRegex("Matrix Multiplication 8x8 \\* 8x8, TA=0, TB=0: [0-9.]+ s\n"));
    EXPECT_THAT(out, ::testing::ContainsRegex("TA=1, TB=1: [0-9.]+ s, [0-9.inf]+ GFLOPS\n"));
}

using GemmGpuDeathTest = GemmGpu;

// A failed cuBLAS call leaves C unwritten: the process ends, naming the cuBLAS status.
TEST_F(GemmGpuDeathTest, CublasFailureIsFatal) {
    DeviceVector a(4), b(4), c(4);
    for (const char *call : {"cublasSgemm", "cublasSetStream"}) {
        EXPECT_EXIT(
            {
                gpu_twin::stdout_to_stderr();
                blas_handle();
                gpu_host::inject_blas_status(call, CUBLAS_STATUS_EXECUTION_FAILED);
                gemm_ongpu(0, 0, 2, 2, 2, 1, a.get(), 2, b.get(), 2, 0, c.get(), 2);
            },
            ::testing::ExitedWithCode(1),
            std::string("src/gemm_gpu : gemm_ongpu\\(\\)(.|\n)*") +
                cublasGetStatusString(CUBLAS_STATUS_EXECUTION_FAILED))
            << call;
    }
}

}  // namespace qxt_math_test_gemm_gpu
}  // namespace
#endif
