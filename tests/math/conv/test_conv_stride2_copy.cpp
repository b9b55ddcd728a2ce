// The stride-2 direct convolution's one-pass copy of its input rows into both column phases: the row split
// against the definition (borders, rows shorter than a vector, phases past the row, nothing written past q), the
// whole convolution against the chain written out, bit for bit, and the layer against the reference convolution, on
// 1, 3 and 8 threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/cpu_features.h"
#include "math/conv/conv_direct.h"
#include "math/conv/conv_stride2_copy.h"
#include "test_conv_util.h"

namespace {
namespace qxt_math_conv_test_conv_stride2_copy {

using convtest::random_vector;
using convtest::twice_plus_one;

// Both phases of one row, each q long, as the definition gives them.
std::vector<float> split_by_definition(const std::vector<float> &row, int pad, int q) {
    std::vector<float> out(2 * (size_t)q, 0.f);
    for (int phase = 0; phase < 2; ++phase)
        for (int j = 0; j < q; ++j) {
            const int x = 2 * j + phase - pad;
            if (x >= 0 && x < (int)row.size()) out[(size_t)phase * q + j] = row[x];
        }
    return out;
}

struct RowCase {
    int width, pad, q;
    const char *what;
};
const RowCase kRows[] = {
    {1, 0, 1, "one column"},
    {1, 1, 3, "one column, padded both sides"},
    {7, 1, 5, "shorter than a vector, the odd phase runs past the row"},
    {31, 1, 17, "odd width, q one past a vector"},
    {32, 0, 16, "exactly one step"},
    {33, 1, 18, "one column into a second step"},
    {208, 1, 106, "the small detector's layer 1 (104 outputs plus the taps' reach)"},
    {100, 2, 80, "pad 2, q far past the row"},
    {66, 0, 40, "no padding, q past the row"},
};

TEST(SplitStride2Row, EveryRoutineGivesTheDefinitionAndWritesNothingPastQ) {
    std::vector<std::pair<SplitStride2Row, const char *>> routines{{split_stride2_row_plain, "plain"}};
    if (cpu_has_avx512()) routines.push_back({split_stride2_row_avx512, "avx512"});
    if (cpu_has_fma_avx2()) routines.push_back({split_stride2_row_avx2, "avx2"});
    unsigned seed = 40;
    for (const RowCase &c : kRows) {
        // The row sits inside a larger array whose neighbours are NaN: a read outside the row shows in the output.
        std::vector<float> padded(c.width + 64, std::nanf(""));
        const std::vector<float> row = random_vector(c.width, ++seed);
        std::copy(row.begin(), row.end(), padded.begin() + 32);
        const std::vector<float> want = split_by_definition(row, c.pad, c.q);
        for (const auto &[split, name] : routines)
            for (long ahead : {0L, 16L}) {
                std::vector<float> out(2 * (size_t)c.q + 16, -5.f);
                split(padded.data() + 32, c.width, c.pad, c.q, out.data(), out.data() + c.q + 16, ahead);
                std::vector<float> got(out.begin(), out.begin() + c.q);
                got.insert(got.end(), out.begin() + c.q + 16, out.end());
                EXPECT_TRUE(convtest::same_bits(got, want)) << c.what << " on " << name;
                for (int i = c.q; i < c.q + 16; ++i) EXPECT_EQ(out[i], -5.f) << c.what << " on " << name << " at " << i;
            }
    }
}

struct ConvCase {
    DirectConvShape s;
    FusedActivation a;
    const char *what;
};
DirectConvShape shape(int c, int h, int w, int filters, int pad, int size = 3) {
    return convtest::direct_conv_shape(c, h, w, filters, size, 2, pad);
}

// Odd sizes, 1..64 channels, filter counts off the register blocks, pad 0 and 1;
// maps of several blocks of output rows (the next block takes the rows it shares with the last from the buffer:
// one for 3x3, three for 5x5).
const ConvCase kConvs[] = {
    {shape(1, 33, 52, 1, 1), FusedActivation::kLeaky, "one channel, one filter (a depth-wise group)"},
    {shape(3, 27, 417, 16, 1), FusedActivation::kLeaky, "3 channels, an image input layer of odd width"},
    {shape(4, 19, 97, 21, 1), FusedActivation::kCustom, "4 channels, custom activation: filter blocks along rows"},
    {shape(5, 9, 31, 37, 1), FusedActivation::kLeaky, "5 channels, odd sizes"},
    {shape(16, 17, 209, 33, 1), FusedActivation::kLeaky, "16 channels, rows of several column blocks"},
    {shape(32, 15, 67, 20, 0), FusedActivation::kCustom, "32 channels, no padding, custom activation"},
    {shape(64, 11, 45, 70, 1), FusedActivation::kNone, "64 channels, depth past one block, linear"},
    {shape(7, 2, 3, 3, 1), FusedActivation::kCustom, "a map smaller than a vector"},
    {shape(12, 3, 140, 17, 0), FusedActivation::kLeaky, "one output row, no padding"},
    {shape(6, 41, 37, 9, 2, 5), FusedActivation::kLeaky, "5x5, pad 2: three rows shared between blocks"},
    {shape(8, 64, 50, 19, 1), FusedActivation::kCustom, "tall map: many blocks per thread"},
};

using Conv = convtest::DirectConv;

class Stride2SplitCopy : public ::testing::Test {
  protected:
    void TearDown() override {
        force_cpu_features(-1, -1, -1);
        omp_set_num_threads(saved_threads);
    }
    int saved_threads = omp_get_max_threads();
};

TEST_F(Stride2SplitCopy, ConvolutionGivesTheChainOnEveryThreadCount) {
    const CpuFeatures f = detect_cpu_features();
    std::vector<std::vector<int>> families{{1, 0, 0}};
    if (f.fma_avx2) families.push_back({1, 1, 0});
    if (f.avx512) families.push_back({1, 1, 1});
    unsigned seed = 500;
    for (const ConvCase &c : kConvs) {
        ASSERT_TRUE(conv_direct_supported(c.s)) << c.what;
        Conv run(c.s, c.a, seed += 10);
        for (const auto &fam : families) {
            force_cpu_features(fam[0], fam[1], fam[2]);
            const std::vector<float> want = convtest::direct_fma_chain(c.s, run.w, run.x, run.ep, fam[1] == 1);
            EXPECT_TRUE(convtest::thread_counts_give(want, [&] { return run.out(c.s); }))
                << c.what << ", avx512=" << fam[2] << " fma=" << fam[1];
        }
    }
}

// Through the layer: a batch of 2, widths that take the direct path (96 output columns and more), the layer's own
// activations: the same bits on every thread count, near the reference convolution.
TEST_F(Stride2SplitCopy, LayerOfABatchAgreesWithTheReference) {
    struct LayerCase {
        convtest::ConvShape s;
        ACTIVATION a;
        int bn;
    };
    const LayerCase cases[] = {
        {{2, 16, 9, 193, 21, 1, 3, 2, 2, 1, 1}, LEAKY, 0},
        {{2, 24, 6, 200, 16, 1, 3, 2, 2, 1, 1}, MISH, 1},
        {{3, 9, 7, 211, 35, 1, 3, 2, 2, 1, 0}, LINEAR, 0},
    };
    unsigned seed = 900;
    for (const LayerCase &c : cases) {
        convtest::OwnedLayer l(convtest::build_seeded_layer(c.s, c.a, c.bn, seed += 7));
        const std::vector<float> w = random_vector(l->nweights, seed + 4);
        std::copy(w.begin(), w.end(), l->weights);
        std::vector<float> x = random_vector((size_t)l->inputs * l->batch, seed + 5);
        std::vector<float> got;
        EXPECT_TRUE(convtest::thread_counts_agree([&] { return convtest::layer_forward_uncached(l.l, x); }, &got))
            << c.s.c << " channels, batch " << c.s.batch;
        std::vector<float> want = convtest::forward_outputs(l.l, x, true);
        want.resize(got.size());  // the outputs, without the kept activation input
        float largest = 0;
        for (float v : want) largest = std::max(largest, std::fabs(v));
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_NEAR(got[i], want[i], 1e-4f * largest) << c.s.c << " channels, batch " << c.s.batch << " at " << i;
    }
}

}  // namespace qxt_math_conv_test_conv_stride2_copy
}  // namespace
