// The fused multiply's output-side paths: lines of C fetched ahead of their first stores, and a custom activation
// taking whole rows of a tile instead of the row of each register tile. Neither may change a bit, skip or repeat
// an element, or write outside the columns of C (a row stride wider than N leaves a gap the activation must not
// touch), on any kernel family, thread count or walk.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "core/cpu_features.h"
#include "math/gemm_fused.h"
#include "test_gemm_util.h"

namespace {
namespace qxt_math_test_gemm_fused_epilogue {

using qx_test::Canvas;
using qx_test::FeatureSet;
using qx_test::random_floats;
using qx_test::RowEpilogue;
using qx_test::same_bits;

struct Case {
    int M, N, K, ldb, ldc;
    bool accumulate;
    const char *what;
};

const Case kCases[] = {
    {32, 10816 / 8, 32, 10816 / 8, 10816 / 8, false, "a 1x1 layer's shape: few rows, wide, shallow"},
    {70, 97, 200, 101, 103, false, "ragged rows and columns, gaps after every row of B and C"},
    {260, 530, 290, 533, 532, true, "several tiles every way and two depth blocks, accumulate"},
    {9, 5, 1000, 5, 7, false, "five columns, one register tile wide"},
    {128, 169, 128, 169, 169, false, "small B read in place on several threads"},
    {1, 1, 1, 1, 1, false, "one element"},
};

// Each activated element gets a large mark: one pass of the activation is visible, two are too.
void mark(float *v, int n, void *) {
    for (int i = 0; i < n; ++i) v[i] = v[i] * 2 + 1000;
}

std::vector<float> product(const Case &c, const std::vector<float> &A, const std::vector<float> &B,
                           const FusedEpilogue *ep) {
    return qx_test::fused_on_canvas(c.M, c.N, c.K, A, B, c.ldb, c.ldc, c.accumulate, ep, 5, c.what);
}

class FusedGemmEpilogue : public ::testing::Test {
  protected:
    void TearDown() override {
        force_cpu_features(-1, -1, -1);
        omp_set_num_threads(saved_threads_);
    }
    int saved_threads_ = omp_get_max_threads();
};

TEST_F(FusedGemmEpilogue, EveryElementActivatedOnceAndNothingElseTouched) {
    for (const Case &c : kCases) {
        const std::vector<float> A = random_floats((size_t)c.M * c.K, 31);
        const std::vector<float> B = qx_test::rows_ending_at_last_column(c.K, c.N, c.ldb, 32);
        const RowEpilogue plain(c.M, 33, FusedActivation::kNone);
        FusedEpilogue custom = plain.ep;
        custom.activation = FusedActivation::kCustom;
        custom.apply = mark;
        for (const FeatureSet &family : qx_test::fused_kernel_families()) {
            qx_test::force_features(family);
            // The reference: the product with no activation on one thread, then marked here element by element.
            omp_set_num_threads(1);
            std::vector<float> want = product(c, A, B, &plain.ep);
            for (int i = 0; i < c.M; ++i)
                for (int j = 0; j < c.N; ++j) {
                    float &v = want[Canvas::kGuard + (size_t)i * c.ldc + j];
                    v = v * 2 + 1000;
                }
            for (int threads : {1, 3, 8}) {
                omp_set_num_threads(threads);
                EXPECT_TRUE(same_bits(product(c, A, B, &custom), want))
                    << c.what << " kernel " << (int)gemm_fused_kernel() << " threads=" << threads;
            }
        }
    }
}

}  // namespace qxt_math_test_gemm_fused_epilogue
}  // namespace
