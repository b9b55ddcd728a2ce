// The staged stride-2 convolution: a staged row's layout against its definition (borders, paddings, odd widths,
// several channel blocks, nothing written past the row), the vector weight packing against the plain one (groups cut
// unevenly, taps in ranges and past a vector), and the convolution against the direct convolution's chain written out
// (each output one chain of fused multiply-adds over (channel, ky, kx) in increasing order from zero), bit for bit on
// 1, 3 and 8 threads: register blocks of every width, a last group of fewer filter vectors, a last vector of fewer
// filters, channels past one span, rows outside the image.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "core/cpu_features.h"
#include "math/conv/conv_stride2_staged.h"
#include "test_conv_util.h"
#include "test_threads_restored.h"

namespace {
namespace qxt_math_conv_test_conv_stride2_staged {

using convtest::random_vector;

bool have_avx512() { return detect_cpu_features().avx512; }

struct StageCase {
    int channels, width, pad, pixels;
    const char *what;
};

const StageCase kStageCases[] = {
    {8, 32, 1, 33, "one block, pad 1: the left zero and the row's end inside the last vector"},
    {16, 21, 1, 21, "odd width, two blocks"},
    {8, 40, 0, 39, "no padding"},
    {24, 19, 2, 21, "pad 2: two zeros on each side, three blocks"},
    {8, 5, 1, 7, "a row shorter than a vector"},
    {8, 64, 1, 65, "past four vectors: the last one a single pixel"},
};

TEST(ConvStride2Staged, StagesEachPixelsChannelsSideBySide) {
    if (!have_avx512()) GTEST_SKIP() << "no AVX-512";
    for (const StageCase &c : kStageCases) {
        const long plane = 3L * c.width;  // the staged row is the middle one of three
        const std::vector<float> image = random_vector((size_t)c.channels * plane, 91);
        const long pitch = (long)(c.pixels + 15) / 16 * 16 * kStagedChannels;
        const int blocks = c.channels / kStagedChannels;
        constexpr long kGuard = 64;
        std::vector<float> row((size_t)(blocks * pitch + kGuard), -9.f);
        stage_row_avx512({image.data() + c.width, plane, c.channels, c.width, c.pad, c.pixels, pitch}, row.data());
        for (int ch = 0; ch < c.channels; ++ch)
            for (int p = 0; p < c.pixels; ++p) {
                const int x = p - c.pad;
                const float want = x >= 0 && x < c.width ? image[(size_t)(ch * plane + c.width + x)] : 0.f;
                const long at = (ch / kStagedChannels) * pitch + (long)p * kStagedChannels + ch % kStagedChannels;
                ASSERT_EQ(row[(size_t)at], want) << c.what << ": channel " << ch << ", pixel " << p;
            }
        for (long i = blocks * pitch; i < blocks * pitch + kGuard; ++i)
            ASSERT_EQ(row[(size_t)i], -9.f) << c.what << ": written past the row at " << i;
    }
}

TEST(ConvStride2Staged, PacksGroupsOfFiltersTapByTap) {
    // 70 filters of 2 taps: a group of 64, then one of 6 padded to 16; weight (f, k) = 10 f + k.
    std::vector<float> w(140);
    for (int f = 0; f < 70; ++f)
        for (int k = 0; k < 2; ++k) w[(size_t)f * 2 + k] = 10.f * f + k;
    std::vector<float> out(2 * 64 + 2 * 16, -1.f);
    pack_staged_weights(w.data(), 70, 2, out.data());
    EXPECT_EQ(out[0], 0.f);
    EXPECT_EQ(out[63], 630.f);
    EXPECT_EQ(out[64], 1.f);
    EXPECT_EQ(out[128], 640.f);            // the second group, tap 0
    EXPECT_EQ(out[128 + 5], 690.f);
    EXPECT_EQ(out[128 + 6], 0.f);          // padding filters
    EXPECT_EQ(out[128 + 16 + 5], 691.f);   // tap 1
    EXPECT_EQ(out[128 + 31], 0.f);
}

TEST(ConvStride2Staged, VectorPackingGivesThePlainOnesLayout) {
    if (!have_avx512()) GTEST_SKIP() << "no AVX-512";
    struct Case {
        int filters, K;
        std::vector<int> cuts;  // the tap ranges packed one after another
        const char *what;
    };
    const Case cases[] = {
        {64, 72, {0, 72}, "one whole group"},
        {20, 27, {0, 27}, "a group of 20 padded to 32, taps past a vector"},
        {80, 81, {0, 16, 40, 81}, "64 + 16 filters, taps in three ranges"},
        {130, 9, {0, 9}, "three groups, the last of 2 filters"},
    };
    for (const Case &c : cases) {
        const std::vector<float> w = random_vector((size_t)c.filters * c.K, 93);
        const size_t floats = (size_t)(c.filters + 15) / 16 * 16 * c.K;
        std::vector<float> want(floats, -7.f), got(floats, -7.f);
        pack_staged_weights(w.data(), c.filters, c.K, want.data());
        for (size_t i = 0; i + 1 < c.cuts.size(); ++i)
            pack_staged_weights_avx512(w.data(), c.filters, c.K, c.cuts[i], c.cuts[i + 1], got.data());
        EXPECT_EQ(got, want) << c.what;
    }
}

struct ConvCase {
    DirectConvShape s;
    FusedActivation a;
    bool scale;
    const char *what;
};

DirectConvShape shape(int c, int h, int w, int filters, int pad) {
    return convtest::direct_conv_shape(c, h, w, filters, 3, 2, pad);
}

const ConvCase kConvCases[] = {
    {shape(8, 9, 30, 16, 1), FusedActivation::kLeaky, true, "one filter vector, 15 columns"},
    {shape(16, 11, 27, 40, 1), FusedActivation::kCustom, false, "40 filters: a last vector of 8, 14 columns"},
    {shape(24, 7, 12, 64, 0), FusedActivation::kRelu, true, "no padding, 64 filters, 5 columns"},
    {shape(8, 10, 21, 80, 2), FusedActivation::kLeaky, false, "pad 2, 64 + 16 filters"},
    {shape(72, 6, 10, 20, 1), FusedActivation::kCustom, true, "72 channels: two spans, the chain through the tile"},
    {shape(8, 1, 40, 32, 1), FusedActivation::kNone, false, "one input row: rows above and below are zero"},
    {shape(8, 4, 210, 24, 1), FusedActivation::kLeaky, true, "105 columns: many register blocks"},
    {shape(32, 8, 104, 64, 1), FusedActivation::kLeaky, true, "the 104 -> 52 layer's rows: blocks of 6 and 5"},
};

class ConvStride2StagedThreads : public qxtest::ThreadCountRestored {};

TEST_F(ConvStride2StagedThreads, GivesTheChainOnEveryThreadCount) {
    if (!have_avx512()) GTEST_SKIP() << "no AVX-512";
    unsigned seed = 500;
    for (const ConvCase &c : kConvCases) {
        ASSERT_TRUE(conv_stride2_staged_shape(c.s)) << c.what;
        convtest::DirectConv run(c.s, c.a, seed += 10);
        const std::vector<float> scale = random_vector(c.s.filters, seed + 5, 0.5f, 1.5f);
        if (c.scale) run.ep.scale = scale.data();
        const std::vector<float> want = convtest::direct_fma_chain(c.s, run.w, run.x, run.ep);
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            std::vector<float> got((size_t)c.s.filters * c.s.out_h * c.s.out_w, -7.f);
            conv_stride2_staged(c.s, run.w.data(), run.x.data(), got.data(), &run.ep);
            EXPECT_EQ(got, want) << c.what << " on " << threads << " threads";
        }
    }
}

TEST(ConvStride2Staged, TakesOnly3x3Stride2InWholeChannelBlocks) {
    if (!have_avx512()) GTEST_SKIP() << "no AVX-512";
    EXPECT_TRUE(conv_stride2_staged_shape(shape(32, 104, 104, 64, 1)));
    EXPECT_FALSE(conv_stride2_staged_shape(shape(12, 20, 20, 16, 1))) << "channels not in blocks of 8";
    EXPECT_FALSE(conv_stride2_staged_shape(convtest::direct_conv_shape(16, 20, 20, 16, 5, 2, 2))) << "5x5";
    EXPECT_FALSE(conv_stride2_staged_shape(convtest::direct_conv_shape(16, 20, 20, 16, 3, 1, 1))) << "stride 1";
    force_cpu_features(1, 1, 0);
    EXPECT_FALSE(conv_stride2_staged_shape(shape(32, 104, 104, 64, 1))) << "AVX2 only";
    force_cpu_features(-1, -1, -1);
}

}  // namespace qxt_math_conv_test_conv_stride2_staged
}  // namespace
