// Winograd F(4x4, 3x3)'s output transform four tiles of a row at once (whole 16-pixel rows per filter) against
// tile by tile: the kernel itself on random products (partial bottom rows, filters that are not a whole vector, a
// first filter past zero, every epilogue), and every driver path on images whose widths leave tiles past the last
// whole group: within 1e-4 of the exact convolution through the epilogue, bit for bit on 1, 3 and 8 threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <limits>
#include <random>
#include <vector>

#include "core/cpu_features.h"
#include "math/conv/winograd.h"
#include "math/conv/winograd_f4_internal.h"
#include "test_conv_util.h"
#include "winograd_test_util.h"

namespace {
namespace qxt_math_conv_test_winograd_row_outputs {

using wintest::FoldedLeaky;
using wintest::Shape;
using wintest::convolve;

class WinogradRowOutputs : public ::testing::Test {
  protected:
    void TearDown() override {
        force_cpu_features(-1, -1, -1);
        omp_set_num_threads(saved_threads_);
    }
    int saved_threads_ = omp_get_max_threads();
};

// Tiles t .. t + 3 through output_row4 and through output one by one, into outputs filled with NaN beforehand:
// the same bits wherever either writes, and NaN left in the same places (no pixel past the tiles' rows or
// filters written).
TEST_F(WinogradRowOutputs, FourTilesAtOnceWriteTheBitsOfTileByTile) {
    const CpuFeatures features = detect_cpu_features();
    if (!features.avx512) GTEST_SKIP() << "only the AVX-512 family has the four-tile output";
    struct Case {
        int H, W;
        long t;
        int m0, m1, m_first, M;
        FusedActivation activation;
        bool scale, bias, prefetch;
        const char *what;
    };
    const Case cases[] = {
        {8, 16, 0, 0, 16, 0, 16, FusedActivation::kLeaky, true, true, true, "one whole group, leaky, batch norm"},
        {6, 20, 5, 0, 20, 0, 20, FusedActivation::kRelu, false, true, false,
         "bottom tile row of 2 pixels, 20 filters (a vector and 4)"},
        {16, 40, 34, 32, 61, 32, 61, FusedActivation::kNone, true, false, true,
         "filters from 32 (products from the 32nd), 29 of them, a group inside a row of 10 tiles"},
        {13, 35, 31, 16, 48, 0, 48, FusedActivation::kLeaky, false, false, true,
         "bottom row of 1 pixel, filters 16 to 48 of a full product row"},
    };
    const wf4::Family fam = wf4::family_of(FusedKernel::kAvx512, 16);
    ASSERT_NE(fam.transforms.output_row4, nullptr);
    for (const Case &c : cases) {
        const int tw = (c.W + 3) / 4, th = (c.H + 3) / 4;
        const long tiles = static_cast<long>(tw) * th;
        const int mp = static_cast<int>(wf4::round_up(c.m1 - c.m_first, 16));
        const long plane = tiles * mp + 16;
        const std::vector<float> p = convtest::random_vector(static_cast<size_t>(36 * plane), 41, -2.f, 2.f);
        const std::vector<float> scale = convtest::random_vector(static_cast<size_t>(c.M) + 16, 42, .5f, 1.5f);
        const std::vector<float> bias = convtest::random_vector(static_cast<size_t>(c.M) + 16, 43, -.5f, .5f);
        WinogradF4Output o{p.data(), plane, 0, tw, mp, c.M, c.H, c.W, c.scale ? scale.data() : nullptr,
                           c.bias ? bias.data() : nullptr, c.activation, nullptr, c.m_first, c.prefetch};
        const size_t n = static_cast<size_t>(c.M) * c.H * c.W;
        std::vector<float> want(n, std::numeric_limits<float>::quiet_NaN()), got = want;
        o.out = want.data();
        for (long t = c.t; t < c.t + 4; ++t) fam.transforms.output(o, t, c.m0, c.m1);
        o.out = got.data();
        fam.transforms.output_row4(o, c.t, c.m0, c.m1);
        EXPECT_TRUE(convtest::same_bits(want, got)) << c.what;
    }
}

// Blocks (many tiles), the fused items and the plane items (few tiles, filters prepared), and the plane rounds of
// filters transformed on the call; widths of whole groups and of tiles left over, ragged bottom rows, filters past
// a vector.
const Shape kShapes[] = {
    {20, 24, 64, 64, "64x64: whole groups, blocks"},
    {40, 17, 37, 45, "37x45: tiles past the last group, ragged rows, blocks"},
    {70, 30, 9, 38, "9x38: two groups a row and two tiles, fused items"},
    {96, 200, 16, 40, "16x40: two groups a row and two tiles, plane items"},
};

// The exact convolution through folded batch norm and leaky.
std::vector<float> exact_folded_leaky(const Shape &s, const std::vector<float> &w, const std::vector<float> &in,
                                      const FoldedLeaky &folded) {
    const convtest::ConvShape cs{1, s.C, s.H, s.W, s.M, 1, 3, 1, 1, 1, 1};
    std::vector<float> out = convtest::direct_convolution(cs, in.data(), w.data());
    const size_t hw = static_cast<size_t>(s.H) * s.W;
    for (size_t i = 0; i < out.size(); ++i) {
        const float v = out[i] * folded.scale[i / hw] + folded.bias[i / hw];
        out[i] = v > 0 ? v : .1f * v;
    }
    return out;
}

TEST_F(WinogradRowOutputs, EveryPathNearTheExactConvolutionWithTheBitsOfOneThread) {
    const FoldedLeaky folded(128);
    const FusedEpilogue &ep = folded.ep;
    for (const Shape &s : kShapes) {
        const std::vector<float> w = convtest::random_vector(static_cast<size_t>(s.M) * s.C * 9, 51, -.1f, .1f);
        const std::vector<float> in = convtest::random_vector(static_cast<size_t>(s.C) * s.H * s.W, 52, -1.f, 2.f);
        const std::vector<float> exact = exact_folded_leaky(s, w, in, folded);
        for (bool prepared : {true, false}) {
            omp_set_num_threads(1);
            const std::vector<float> want = convolve(w, s, in, &ep, prepared);
            EXPECT_TRUE(wintest::within_of_largest(want, exact, 1e-4f))
                << s.what << (prepared ? ", prepared filters" : ", filters on the call");
            for (int threads : {3, 8}) {
                omp_set_num_threads(threads);
                EXPECT_TRUE(convtest::same_bits(want, convolve(w, s, in, &ep, prepared)))
                    << s.what << (prepared ? ", prepared filters, " : ", filters on the call, ") << threads
                    << " threads";
            }
        }
    }
}

}  // namespace qxt_math_conv_test_winograd_row_outputs
}  // namespace
