// The fused multiply's two walks over tiles with several row tiles (one column tile at a time on a single
// thread, B packed whole and shared on several): the fused multiply-add chain of every element bit for bit from both
// walks (one thread, and three and eight), epilogue and accumulation included; also with a B packed by a source
// that asks for deeper blocks or packs a few panels at a time.
#include <gtest/gtest.h>
#include <omp.h>

#include <iterator>
#include <vector>

#include "core/cpu_features.h"
#include "math/gemm_fused.h"
#include "test_gemm_util.h"

namespace {
namespace qxt_math_test_gemm_fused_walks {

using qx_test::PaddedCase;
using qx_test::RowEpilogue;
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
        force_cpu_features(-1, -1, -1);
    }
    int saved_ = 1;
};

// Row strides one, three and two past the widths of A, B and C.
PaddedCase padded(const Shape &s, unsigned &seed) {
    return qx_test::padded_case(s.M, s.N, s.K, s.K + 1, s.N + 3, s.N + 2, seed);
}

std::vector<float> product(const PaddedCase &c, bool accumulate, const FusedEpilogue *ep) {
    std::vector<float> out = c.C;
    gemm_fused(c.M, c.N, c.K, c.A.data(), c.lda, c.B.data(), c.ldb, out.data(), c.ldc, accumulate, ep);
    return out;
}

TEST_F(FusedGemmWalks, BothWalksGiveTheFmaChainOnEveryThreadCount) {
    const CpuFeatures f = detect_cpu_features();
    if (!f.fma_avx2) GTEST_SKIP() << "the processor has no fused multiply-add";
    const RowEpilogue leaky(512, 3, FusedActivation::kLeaky);
    unsigned seed = 10;
    for (const Shape &s : kShapes)
        for (bool accumulate : {false, true}) {
            const PaddedCase c = padded(s, seed);
            const std::vector<float> want = qx_test::fma_chain(c, accumulate, &leaky.ep);
            for (int threads : {1, 3, 8}) {
                omp_set_num_threads(threads);
                EXPECT_TRUE(same_bits(product(c, accumulate, &leaky.ep), want))
                    << s.what << " accumulate=" << accumulate << " threads=" << threads;
            }
        }
}

// B given by a packing routine (the documented panel layout, zero past the last column).
struct RowMajor {
    const float *B;
    int ldb;
};
void pack_row_major(const void *ctx, int k0, int kc, int n0, int n1, int nr, float *out) {
    const RowMajor &m = *static_cast<const RowMajor *>(ctx);
    for (int j = n0; j < (n1 - n0 + nr - 1) / nr * nr + n0; ++j)
        for (int k = k0; k < k0 + kc; ++k)
            out[static_cast<long>((j - n0) / nr) * kc * nr + static_cast<long>(k - k0) * nr + (j - n0) % nr] =
                j < n1 ? m.B[static_cast<long>(k) * m.ldb + j] : 0.0f;
}

// A source that asks for deeper blocks than the multiply's own (one block of the whole depth, or the fewest equal
// ones), or to be packed a few panels at a time, each group just before its tiles (ragged groups too): the same
// chain per element on one thread (the column walk) and three (tiles packing their own blocks).
struct SourceCase {
    int block_depth, pack_panels;
};
const SourceCase kSourceCases[] = {{200, 0}, {320, 0}, {0, 1}, {0, 3}};

TEST_F(FusedGemmWalks, SourcesBlocksGiveTheFmaChainOnEveryThreadCount) {
    const CpuFeatures f = detect_cpu_features();
    if (!f.fma_avx2) GTEST_SKIP() << "the processor has no fused multiply-add";
    const RowEpilogue leaky(512, 3, FusedActivation::kLeaky);
    // With one row tile as well: the tiles that pack their own blocks.
    std::vector<Shape> shapes(std::begin(kShapes), std::end(kShapes));
    shapes.push_back({100, 481, 300, "one row tile, a column past a column tile"});
    shapes.push_back({128, 37, 129, "one row tile, a ragged last panel"});
    unsigned seed = 40;
    for (const Shape &s : shapes)
        for (const SourceCase &k : kSourceCases) {
            const PaddedCase c = padded(s, seed);
            const RowMajor m{c.B.data(), c.ldb};
            FusedSource source{pack_row_major, &m};
            source.block_depth = k.block_depth;
            source.pack_panels = k.pack_panels;
            for (bool accumulate : {false, true}) {
                const std::vector<float> want = qx_test::fma_chain(c, accumulate, &leaky.ep);
                for (int threads : {1, 3}) {
                    omp_set_num_threads(threads);
                    std::vector<float> got = c.C;
                    gemm_fused_source(c.M, c.N, c.K, c.A.data(), c.lda, source, got.data(), c.ldc, accumulate,
                                      &leaky.ep);
                    EXPECT_TRUE(same_bits(got, want))
                        << s.what << " block depth " << k.block_depth << ", panels " << k.pack_panels
                        << " accumulate=" << accumulate << " threads=" << threads;
                }
            }
        }
}

// The custom activation runs once per element, after the last depth block, in both walks.
TEST_F(FusedGemmWalks, CustomActivationSeesEveryFinishedElementOnce) {
    const Shape s{260, 530, 290, "several tiles every way"};
    unsigned seed = 21;
    const PaddedCase c = padded(s, seed);
    FusedEpilogue custom;
    custom.activation = FusedActivation::kCustom;
    custom.apply = [](float *v, int n, void *) {
        for (int i = 0; i < n; ++i) v[i] = v[i] * 2 + 1000;
    };
    omp_set_num_threads(1);
    const std::vector<float> plain = product(c, false, nullptr);
    for (int threads : {1, 8}) {  // the column walk, and B packed whole and shared
        omp_set_num_threads(threads);
        const std::vector<float> got = product(c, false, &custom);
        for (int i = 0; i < s.M; ++i)
            for (int j = 0; j < s.N; ++j) {
                const size_t at = (size_t)i * c.ldc + j;
                ASSERT_EQ(got[at], plain[at] * 2 + 1000) << "threads=" << threads << " at " << i << "," << j;
            }
    }
}

}  // namespace qxt_math_test_gemm_fused_walks
}  // namespace
