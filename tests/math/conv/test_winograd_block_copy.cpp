// Winograd F(4x4, 3x3) on images of many tiles, whose blocks copy the pixels of their own tiles channels-last as
// they go: the patch copy against a plain reading of the image (borders, padding channels, ragged edges), and the
// whole path against one thread's, bit for bit on 1, 3 and 8 threads and every kernel family, with a call on NaNs
// of another shape in between; within 1e-4 of the exact convolution.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/cpu_features.h"
#include "math/conv/winograd.h"
#include "math/conv/winograd_f4_internal.h"
#include "sanitized_rows.h"
#include "test_conv_util.h"
#include "winograd_test_util.h"

namespace {
namespace qxt_math_conv_test_winograd_block_copy {

using namespace wintest;

// Every shape has 64 tiles or more and planes small enough for blocks of 16 tiles, so that the blocks take it.
const Shape kShapes[] = {
    {16, 16, 104, 104, "104x104, 16 channels and filters"},
    {24, 20, 33, 35, "odd sizes: ragged last tile row and column, channels past a vector"},
    {32, 40, 259, 3, "one tile column: every block spans many tile rows"},
    {40, 50, 9, 130, "three tile rows of 33: blocks start and end inside them"},
    {130, 100, 36, 36, "several panels of filters, a ragged one"},
    {48, 200, 32, 34, "two depth blocks"},
};

class WinogradBlockCopy : public ::testing::Test {
  protected:
    void TearDown() override {
        force_cpu_features(-1, -1, -1);
        omp_set_num_threads(saved_threads_);
    }
    int saved_threads_ = omp_get_max_threads();
};

// The patch of tiles [tx0, tx1) of tile row ty, pixel by pixel against the image read directly, written over NaNs
// so that every float the patch must set shows: the top and bottom borders, the left border (tx0 = 0), columns
// past a width that is not a whole number of tiles, the padding channels past C, and a one-pixel-wide image.
TEST_F(WinogradBlockCopy, PatchHoldsTheImagePixelsWithZerosOutsideAndInThePaddingChannels) {
    struct Case {
        int C, H, W;
        long ty, tx0, tx1;
        const char *what;
    };
    const Case cases[] = {
        {5, 9, 10, 0, 0, 3, "top-left corner, the whole row of tiles, ragged right edge"},
        {16, 9, 10, 2, 1, 2, "bottom tile row past the image, one inner tile"},
        {37, 12, 23, 1, 2, 6, "an inner row to the right edge, channels past two vectors"},
        {20, 7, 1, 1, 0, 1, "a one-pixel-wide image"},
        {17, 16, 40, 1, 3, 7, "inner tiles of a wide image (16 pixels and more a row)"},
    };
    for (const Forced &k : families()) {
        k.force();
        for (const Case &c : cases) {
            wf4::Geometry g{};
            g.C = c.C;
            g.H = c.H;
            g.W = c.W;
            g.cp = static_cast<int>(wf4::round_up(c.C, wf4::kPad));
            g.th = (c.H + 3) / 4;
            g.tw = (c.W + 3) / 4;
            const wf4::Family fam = wf4::family_of(k.kernel(), 16);
            const Shape s{1, c.C, c.H, c.W, c.what};
            const std::vector<float> in = leaky_input(s, 21);
            const long pw = 4 * (c.tx1 - c.tx0) + 2;
            std::vector<float> x(static_cast<size_t>(6 * pw * g.cp), std::numeric_limits<float>::quiet_NaN());
            wf4::copy_tile_patch(g, fam, in.data(), c.ty, 1, c.tx0, c.tx1, x.data());
            int wrong = 0;
            for (long r = 0; r < 6; ++r)
                for (long px = 0; px < pw; ++px)
                    for (int ch = 0; ch < g.cp; ++ch) {
                        const long y = 4 * c.ty + r - 1, xi = 4 * c.tx0 + px - 1;
                        const bool inside = ch < c.C && y >= 0 && y < c.H && xi >= 0 && xi < c.W;
                        const float want = inside ? in[(static_cast<size_t>(ch) * c.H + y) * c.W + xi] : 0.0f;
                        const float got = x[static_cast<size_t>((r * pw + px) * g.cp + ch)];
                        if (!(got == want) && wrong++ < 3)
                            ADD_FAILURE() << k.name << ", " << c.what << ": row " << r << " pixel " << px
                                          << " channel " << ch << " holds " << got << ", not " << want;
                    }
        }
    }
}

// One thread's result, then 1, 3 and 8 threads each after a call on NaN inputs of a wider, deeper map, which
// leaves NaN in every kept array wherever this call relies on the border and the padding channels being zero.
// Folded batch norm and leaky in the output transform.
TEST_F(WinogradBlockCopy, GivesTheBitsOfOneThreadAfterACallOnNaNs) {
    const Shape wide{64, 210, 40, 140, "NaN map"};
    const std::vector<float> nan_in(static_cast<size_t>(wide.C) * wide.H * wide.W,
                                    std::numeric_limits<float>::quiet_NaN());
    const std::vector<float> wide_w = he_weights(wide, 7);
    const FoldedLeaky folded(256);
    const FusedEpilogue &ep = folded.ep;
    for (const Forced &k : families()) {
        k.force();
        WinogradFilters wide_f;
        winograd_prepare_filters(wide_w.data(), wide.M, wide.C, wide_f);
        std::vector<float> nan_out(static_cast<size_t>(wide.M) * wide.H * wide.W);
        for (const Shape &s : qxtest::sanitized_rows(kShapes)) {
            const std::vector<float> w = he_weights(s, 3), in = leaky_input(s, 4);
            WinogradFilters f;
            winograd_prepare_filters(w.data(), s.M, s.C, f);
            omp_set_num_threads(1);
            const std::vector<float> want = convolve(f, s, in, &ep);
            for (int threads : {1, 3, 8}) {
                omp_set_num_threads(threads);
                winograd_convolve_prepared(wide_f, wide.H, wide.W, nan_in.data(), nan_out.data(), nullptr);
                EXPECT_TRUE(convtest::same_bits(want, convolve(f, s, in, &ep)))
                    << k.name << ", " << s.what << ", " << threads << " threads";
            }
        }
    }
}

TEST_F(WinogradBlockCopy, StaysWithin1e4OfTheLargestMagnitudeOfTheExactConvolution) {
    omp_set_num_threads(8);
    for (const Forced &k : families()) {
        k.force();
        for (const Shape &s : qxtest::sanitized_rows(kShapes)) {
            const std::vector<float> w = he_weights(s, 5), in = leaky_input(s, 6);
            WinogradFilters f;
            winograd_prepare_filters(w.data(), s.M, s.C, f);
            const std::vector<float> got = convolve(f, s, in, nullptr);
            const convtest::ConvShape cs{1, s.C, s.H, s.W, s.M, 1, 3, 1, 1, 1, 1};
            const std::vector<float> exact = convtest::direct_convolution(cs, in.data(), w.data());
            EXPECT_TRUE(within_of_largest(got, exact, 1e-4f)) << k.name << ", " << s.what;
        }
    }
}

}  // namespace qxt_math_conv_test_winograd_block_copy
}  // namespace
