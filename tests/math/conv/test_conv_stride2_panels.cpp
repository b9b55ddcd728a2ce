// The stride-2 gather into the packed panels against the row packer (itself checked against the column matrix's
// definition), bit for bit, with the output prefilled so that a value or zero not written shows: borders on
// every side, ranges starting mid-row and mid-channel and ending mid-vector, panel widths, the taps of a 3x3 row
// gathered together (and one by one where a range cuts them, or for 5x5), output rows of a width that is no
// multiple of 16 (a vector then filled from two or three rows), and ranges starting inside a vector.
#include <gtest/gtest.h>

#include <vector>

#include "math/conv/conv_stride2_panels.h"
#include "test_conv_util.h"

namespace {
namespace qxt_math_conv_test_conv_stride2_panels {

using convtest::random_vector;

struct PanelCase {
    int channels, height, width, size, pad;
    int k0, kc, n0, n1, nr;
    const char *what;
};

const PanelCase kPanelCases[] = {
    {3, 10, 32, 3, 1, 0, 27, 0, 80, 48, "16 columns a row: left, top and bottom borders"},
    {2, 9, 31, 3, 1, 0, 18, 0, 80, 48, "odd width: the right border inside the last vector"},
    {2, 11, 33, 3, 0, 0, 18, 0, 80, 48, "no padding"},
    {4, 12, 64, 3, 1, 5, 22, 16, 16 + 37, 48, "32 columns a row, from mid-row to mid-vector, from mid-channel"},
    {2, 12, 32, 5, 2, 3, 40, 0, 96, 48, "5x5 taps"},
    {3, 8, 32, 3, 1, 2, 20, 32, 64, 16, "panels of one vector"},
    {3, 8, 64, 3, 1, 0, 27, 64, 64 + 40, 32, "panels of two vectors, a last panel past the range"},
    {2, 4, 96, 3, 1, 9, 9, 0, 96, 48, "48 columns a row: a whole row per panel, one channel"},
    {2, 9, 26, 3, 1, 0, 18, 0, 60, 48, "13 columns a row: vectors across three rows"},
    {2, 10, 32, 3, 1, 0, 18, 8, 60, 48, "a range starting inside a vector"},
    {3, 26, 26, 3, 1, 0, 27, 0, 169, 48, "13 x 13 output (26 -> 13): every row's end inside a vector"},
    {2, 12, 52, 3, 1, 4, 14, 5, 26 * 6, 32, "26 columns a row, from mid-channel and column 5"},
    {2, 13, 104, 3, 1, 0, 18, 40, 52 * 7, 48, "52 columns a row, bottom border, range from mid-row"},
    {2, 8, 16, 3, 1, 0, 18, 0, 32, 16, "8 columns a row: two whole rows per vector"},
    {1, 7, 3, 3, 1, 0, 9, 0, 8, 16, "2 columns a row: eight rows per vector"},
    {2, 11, 27, 5, 2, 0, 50, 3, 70, 48, "5x5 taps, 14 columns a row"},
    {2, 9, 26, 3, 1, 0, 18, 0, 60, 8, "panels narrower than a vector: the row packer"},
};

TEST(ConvStride2Panels, SameBitsAsTheRowPacker) {
    for (const PanelCase &p : kPanelCases) {
        const int out_h = (p.height + 2 * p.pad - p.size) / 2 + 1, out_w = (p.width + 2 * p.pad - p.size) / 2 + 1;
        const std::vector<float> image = random_vector((size_t)p.channels * p.height * p.width, 71);
        const Stride2Panels s{{image.data(), p.height, p.width, p.size, p.pad, out_h, out_w}, p.channels};
        ASSERT_LE(p.n1, out_h * out_w) << p.what;
        ASSERT_LE(p.k0 + p.kc, p.channels * p.size * p.size) << p.what;
        const size_t floats = (size_t)((p.n1 - p.n0 + p.nr - 1) / p.nr) * p.kc * p.nr;
        std::vector<float> want(floats, -7.f);
        pack_stride2_columns(&s.columns, p.k0, p.kc, p.n0, p.n1, p.nr, want.data());
        // A guard of a vector and more on each side: the gather's masked stores run from addresses before and
        // past a panel's row, and must write nothing outside the panels.
        constexpr size_t kGuard = 40;
        std::vector<float> got(floats + 2 * kGuard, -9.f);
        pack_stride2_panels(&s, p.k0, p.kc, p.n0, p.n1, p.nr, got.data() + kGuard);
        for (size_t i = 0; i < floats; ++i) ASSERT_EQ(got[kGuard + i], want[i]) << p.what << " at " << i;
        for (size_t i = 0; i < kGuard; ++i) {
            ASSERT_EQ(got[i], -9.f) << p.what << ": written before the panels at " << i;
            ASSERT_EQ(got[kGuard + floats + i], -9.f) << p.what << ": written past the panels at " << i;
        }
    }
}

}  // namespace qxt_math_conv_test_conv_stride2_panels
}  // namespace
