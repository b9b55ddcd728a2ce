// The direct convolution's filter-lane kernel: the bits of the fused chain written out (each output one chain of
// fused multiply-adds over (channel, ky, kx), then the epilogue), on filter counts that fill 1-4 vectors or leave
// padding lanes, rows that end inside a register block or a transposed 16-column group, borders crossed on the left,
// the right or both (a single border column, on its own or in the first register block, and several), every
// epilogue, and on 1, 3 and 8 threads; bands of rows through windows; the weight packing on a worked example.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "core/cpu_features.h"
#include "math/conv/conv_direct.h"
#include "math/conv/conv_direct_lanes.h"
#include "test_conv_util.h"
#include "test_threads_restored.h"

namespace {
namespace qxt_math_conv_test_conv_direct_lanes {

using convtest::direct_conv_shape;
using convtest::random_vector;
using convtest::twice_plus_one;

struct Case {
    DirectConvShape s;
    FusedActivation a;
    bool scale;
    const char *what;
};

DirectConvShape s2(int c, int h, int w, int filters, int size = 3, int pad = 1) {
    return direct_conv_shape(c, h, w, filters, size, 2, pad);
}

const Case kCases[] = {
    {s2(3, 24, 416, 32), FusedActivation::kLeaky, true, "3 channels, 32 filters, 208 columns"},
    {s2(3, 24, 416, 16), FusedActivation::kLeaky, true, "first layer: 3 channels, 16 filters (one vector)"},
    {s2(6, 5, 51, 20), FusedActivation::kCustom, true, "20 filters: one vector and a half-empty second"},
    {s2(16, 6, 208, 32), FusedActivation::kLeaky, true, "16 channels, 32 filters, 104 columns (taps past 128)"},
    {s2(16, 11, 208, 32), FusedActivation::kLeaky, true, "32 filters: rows inside the image between border rows"},
    {s2(5, 5, 57, 48), FusedActivation::kRelu, false, "48 filters, 29 columns: a block and a 16-group cut"},
    {s2(4, 4, 30, 64), FusedActivation::kCustom, true, "64 filters, custom activation on whole rows"},
    {s2(6, 3, 3, 40), FusedActivation::kNone, true, "40 filters (padding lanes), 2 columns"},
    {s2(2, 7, 1, 50), FusedActivation::kLeaky, false, "50 filters, one column crossing both borders"},
    {s2(3, 6, 8, 32, 5, 4), FusedActivation::kLeaky, true, "5x5, pad 4: two columns cross each border"},
    {s2(7, 9, 64, 33, 5, 2), FusedActivation::kLeaky, true, "5x5, pad 2, 33 filters"},
    {s2(8, 8, 40, 32, 3, 0), FusedActivation::kCustom, false, "no padding, 32 filters, 19 columns"},
    {s2(2, 3, 270, 60), FusedActivation::kLeaky, true, "60 filters, 135 columns: a row's lines fetched block by block"},
    // One filter vector: the border column before the span in its first block, or on its own.
    {s2(70, 4, 20, 16), FusedActivation::kLeaky, true, "16 filters over 70 channels: taps in parts, 10 columns"},
    {s2(2, 5, 51, 16), FusedActivation::kCustom, false, "16 filters, 26 columns: the last crosses the right border"},
    {s2(3, 6, 40, 16, 3, 0), FusedActivation::kRelu, true, "16 filters, no padding: every column in place"},
    {s2(1, 5, 3, 16), FusedActivation::kNone, true, "16 filters, 2 columns: both border columns"},
    {s2(4, 5, 58, 16, 5, 2), FusedActivation::kLeaky, true, "5x5, 16 filters: rows of five taps one by one"},
};
// Beyond 64 filters (the AVX2 kernel on several threads): the weights in blocks of 32 filters, a map of few rows in
// items of a group of filters each.
const Case kManyFilterCases[] = {
    {s2(16, 20, 40, 80), FusedActivation::kLeaky, true, "80 filters: blocks of 32, 32 and 16"},
    {s2(16, 26, 26, 128), FusedActivation::kCustom, false, "128 filters, custom activation, 13 columns"},
    {s2(8, 30, 44, 70), FusedActivation::kRelu, true, "70 filters (padding lanes in the last block)"},
};

struct Conv {
    std::vector<float> w, x, scale, bias;
    FusedEpilogue ep;
    Conv(const Case &c, unsigned seed)
        : w(random_vector((size_t)c.s.filters * c.s.channels * c.s.size * c.s.size, seed)),
          x(random_vector((size_t)c.s.channels * c.s.height * c.s.width, seed + 1)),
          scale(random_vector(c.s.filters, seed + 2, 0.5f, 2.f)),
          bias(random_vector(c.s.filters, seed + 3)) {
        ep.scale = c.scale ? scale.data() : nullptr;
        ep.bias = bias.data();
        ep.activation = c.a;
        ep.apply = twice_plus_one;
    }
    std::vector<float> out(const DirectConvShape &s) {
        std::vector<float> o((size_t)s.filters * s.out_h * s.out_w, -7.f);
        conv_direct(s, w.data(), x.data(), o.data(), &ep);
        return o;
    }
};

// The thread count is saved when the fixture is made, so that a skipped test gives back the count it found too.
class ConvDirectLanes : public qxtest::ThreadCountRestored {
  protected:
    void SetUp() override {
        if (!conv_direct_lanes_routines().span) GTEST_SKIP() << "no AVX2 nor AVX-512: the filter-lane kernel is not used";
    }
    void TearDown() override {
        force_cpu_features(-1, -1, -1);
        qxtest::ThreadCountRestored::TearDown();
    }
    // The kernel families to run each case on: the processor's, and AVX2's on a processor with AVX-512 too.
    static std::vector<int> avx512_settings() {
        const CpuFeatures f = detect_cpu_features();
        if (f.avx512 && f.fma_avx2) return {-1, 0};
        return {-1};
    }
};

// Each case on the filter-lane kernel, its output the chain's bits on 1, 3 and 8 threads.
template <std::size_t N>
void expect_chain_bits(const Case (&cases)[N], unsigned seed, const char *family) {
    for (const Case &c : cases) {
        ASSERT_TRUE(conv_direct_supported(c.s)) << c.what;
        ASSERT_TRUE(conv_direct_lanes_shape(c.s)) << c.what << ": not on the filter-lane kernel";
        Conv run(c, seed += 10);
        const std::vector<float> want = convtest::direct_fma_chain(c.s, run.w, run.x, run.ep);
        EXPECT_TRUE(convtest::thread_counts_give(want, [&] { return run.out(c.s); })) << c.what << family;
    }
}

TEST_F(ConvDirectLanes, GivesTheChainBitsOnEveryThreadCountBeyond64Filters) {
    force_cpu_features(-1, -1, 0);
    if (!conv_direct_lanes_routines().groups) GTEST_SKIP() << "no AVX2: the filter-lane kernel takes at most 64 filters";
    expect_chain_bits(kManyFilterCases, 700, "");
}

TEST_F(ConvDirectLanes, GivesTheChainBitsOnEveryThreadCount) {
    for (int avx512 : avx512_settings()) {
        force_cpu_features(-1, -1, avx512);
        expect_chain_bits(kCases, 900, avx512 == 0 ? " (AVX2)" : "");
    }
}

// Bands of output rows (ConvDirectBands, as the banded inference pass runs them), each reading only its input rows
// from a window of its own and writing into one (planes of other strides than the image's): the bits of the whole
// call on every row, bands of one row, of three (a short last band) and of more rows than the output has.
void expect_bands_give_the_whole_calls_bits() {
    unsigned seed = 1900;
    for (const Case &c : kCases) {
        const DirectConvShape &s = c.s;
        Conv run(c, seed += 10);
        const std::vector<float> want = run.out(s);
        for (int rows : {1, 3, 40}) {
            std::vector<float> got(want.size(), -7.f);
            ConvDirectBands bands(s, run.w.data(), nullptr, nullptr, &run.ep, nullptr);
            for (int oy0 = 0; oy0 < s.out_h; oy0 += rows) {
                const int oy1 = std::min(s.out_h, oy0 + rows);
                const int lo = std::clamp(oy0 * 2 - s.pad, 0, s.height);
                const int hi = std::clamp((oy1 - 1) * 2 - s.pad + s.size, lo, s.height);
                // A row to spare in each window plane: its stride is no multiple of the image's.
                const long in_plane = (long)(hi - lo + 1) * s.width, out_plane = (long)(oy1 - oy0 + 1) * s.out_w;
                std::vector<float> in((size_t)s.channels * in_plane, std::numeric_limits<float>::quiet_NaN());
                for (int ch = 0; ch < s.channels; ++ch)
                    std::copy(run.x.begin() + ((long)ch * s.height + lo) * s.width,
                              run.x.begin() + ((long)ch * s.height + hi) * s.width, in.begin() + ch * in_plane);
                std::vector<float> out((size_t)s.filters * out_plane, -7.f);
                bands.rows(oy0, oy1, in.data() - (long)lo * s.width, in_plane, out.data() - (long)oy0 * s.out_w,
                           out_plane);
                for (int f = 0; f < s.filters; ++f)
                    std::copy(out.begin() + f * out_plane, out.begin() + f * out_plane + (long)(oy1 - oy0) * s.out_w,
                              got.begin() + ((long)f * s.out_h + oy0) * s.out_w);
            }
            EXPECT_TRUE(convtest::same_values(got, want, 1)) << c.what << ", bands of " << rows << " rows";
        }
    }
}

TEST_F(ConvDirectLanes, BandsFromAndIntoWindowsGiveTheWholeCallsBits) {
    omp_set_num_threads(1);
    for (int avx512 : avx512_settings()) {
        force_cpu_features(-1, -1, avx512);
        expect_bands_give_the_whole_calls_bits();
    }
}

TEST_F(ConvDirectLanes, PacksTapsWithFiltersSideBySidePaddedToAVector) {
    // 3 filters of 2 taps: weight (f, k) = 10 f + k; tap k's row holds the filters then 13 zeros.
    std::vector<float> w{0, 1, 10, 11, 20, 21}, out(32, -1.f);
    pack_lanes_weights(w.data(), 3, 2, out.data());
    std::vector<float> want(32, 0.f);
    want[0] = 0, want[1] = 10, want[2] = 20, want[16] = 1, want[17] = 11, want[18] = 21;
    EXPECT_EQ(out, want);
}

// Beyond 64 filters, blocks of 32 filters one after another, each tap's 32 weights side by side: 70 filters of 2
// taps pad to 80, so blocks of 32, 32 and 16.
TEST_F(ConvDirectLanes, PacksManyFiltersInBlocksOf32) {
    const int filters = 70, K = 2;
    std::vector<float> w(filters * K);
    for (int f = 0; f < filters; ++f)
        for (int k = 0; k < K; ++k) w[f * K + k] = 10.f * f + k;
    std::vector<float> out(80 * K, -1.f);
    pack_lanes_weights(w.data(), filters, K, out.data());
    for (int f = 0; f < 80; ++f)
        for (int k = 0; k < K; ++k) {
            const int block = f / 32, width = block < 2 ? 32 : 16;
            const float want = f < filters ? 10.f * f + k : 0.f;
            ASSERT_EQ(out[block * 32 * K + k * width + f % 32], want) << "filter " << f << ", tap " << k;
        }
}

}  // namespace qxt_math_conv_test_conv_direct_lanes
}  // namespace
