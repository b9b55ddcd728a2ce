// The fused multiply reading a small B in place on several threads: the same bits as packing it first (what one
// thread does), on every kernel family and thread count, for ragged shapes whose last row of B ends exactly at the
// end of its array (AddressSanitizer sees any read past the last column), with accumulation and every epilogue.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "core/cpu_features.h"
#include "math/gemm_fused.h"
#include "test_gemm_util.h"

namespace {
namespace qxt_math_test_gemm_fused_in_place {

using qx_test::FeatureSet;
using qx_test::random_floats;
using qx_test::RowEpilogue;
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
    return qx_test::fused_on_canvas(c.M, c.N, c.K, A, B, c.ldb, c.N, c.accumulate, &ep, 3, c.what);
}

class FusedGemmInPlace : public ::testing::Test {
  protected:
    void TearDown() override { force_cpu_features(-1, -1, -1); }
};

TEST_F(FusedGemmInPlace, GivesThePackedBitsOnEveryKernelAndThreadCount) {
    const int saved = omp_get_max_threads();
    for (const Case &c : kCases) {
        const std::vector<float> A = random_floats((size_t)c.M * c.K, 21);
        const std::vector<float> B = qx_test::rows_ending_at_last_column(c.K, c.N, c.ldb, 22);
        RowEpilogue rows(c.M, 23, c.activation);
        rows.ep.apply = add_one;
        const FusedEpilogue &ep = rows.ep;
        for (const FeatureSet &family : qx_test::fused_kernel_families()) {
            qx_test::force_features(family);
            omp_set_num_threads(1);  // B packed: read in place only on several threads
            const std::vector<float> packed = product(c, A, B, ep);
            for (int threads : {3, 8}) {
                omp_set_num_threads(threads);
                EXPECT_TRUE(same_bits(product(c, A, B, ep), packed))
                    << c.what << " threads=" << threads << " kernel " << (int)gemm_fused_kernel();
            }
        }
    }
    omp_set_num_threads(saved);
}

}  // namespace qxt_math_test_gemm_fused_in_place
}  // namespace
