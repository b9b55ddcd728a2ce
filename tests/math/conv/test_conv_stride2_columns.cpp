// The stride-2 column packing against the column matrix written out from its definition, over ranges that start
// and end inside output rows, panels wider than the range and images smaller than the taps.
#include <gtest/gtest.h>

#include <vector>

#include "math/conv/conv_stride2_columns.h"
#include "test_conv_util.h"

namespace {
namespace qxt_math_conv_test_conv_stride2_columns {

using convtest::random_vector;

// Element (row r, column j) of the column matrix, written out from its definition.
float column_value(const Stride2Columns &s, const std::vector<float> &image, int r, int j) {
    const int taps = s.size * s.size, c = r / taps, ky = r % taps / s.size, kx = r % s.size;
    const int iy = 2 * (j / s.out_w) + ky - s.pad, ix = 2 * (j % s.out_w) + kx - s.pad;
    if (iy < 0 || iy >= s.height || ix < 0 || ix >= s.width) return 0.f;
    return image[((size_t)c * s.height + iy) * s.width + ix];
}

struct PackCase {
    int channels, height, width, size, pad;
    int k0, kc, n0, n1, nr;
    const char *what;
};

const PackCase kPackCases[] = {
    {3, 9, 11, 3, 1, 0, 27, 0, 30, 16, "every row and column, odd image"},
    {2, 8, 8, 3, 1, 5, 9, 3, 13, 16, "columns from inside one output row to inside the next"},
    {4, 13, 7, 3, 0, 10, 20, 2, 17, 48, "no padding, a panel wider than the range"},
    {2, 10, 12, 5, 2, 7, 31, 7, 29, 32, "5x5 taps, odd first column and depth"},
    {3, 6, 5, 1, 0, 1, 2, 0, 9, 16, "1x1 taps"},
    {1, 1, 1, 3, 1, 0, 9, 0, 1, 16, "a 1x1 image: one output, eight taps outside"},
    {2, 17, 33, 3, 1, 3, 15, 0, 153, 48, "rows of 17 columns cut by panels of 48"},
};

// Packed straight from the image, or (3x3 taps, padding 1) from the image split into its parity planes first.
TEST(ConvStride2Columns, PacksTheColumnMatrixInPanels) {
    for (const PackCase &p : kPackCases)
        for (const bool from_phases : {false, true}) {
            if (from_phases && !(p.size == 3 && p.pad == 1)) continue;
            const int out_h = (p.height + 2 * p.pad - p.size) / 2 + 1;
            const int out_w = (p.width + 2 * p.pad - p.size) / 2 + 1;
            const std::vector<float> image = random_vector((size_t)p.channels * p.height * p.width, 61);
            Stride2Columns s{image.data(), p.height, p.width, p.size, p.pad, out_h, out_w};
            std::vector<float> phases;
            if (from_phases) {
                phases.assign((size_t)stride2_phase_floats(s, p.channels), -9.f);
                stride2_phase_planes(s, p.channels, phases.data());
                s.phases = phases.data();
            }
            ASSERT_LE(p.n1, out_h * out_w) << p.what;
            ASSERT_LE(p.k0 + p.kc, p.channels * p.size * p.size) << p.what;
            const int panels = (p.n1 - p.n0 + p.nr - 1) / p.nr;
            std::vector<float> got((size_t)panels * p.kc * p.nr, -7.f);
            pack_stride2_columns(&s, p.k0, p.kc, p.n0, p.n1, p.nr, got.data());
            for (int j = p.n0; j < p.n0 + panels * p.nr; ++j)
                for (int k = 0; k < p.kc; ++k) {
                    const int rel = j - p.n0;
                    const float want = j < p.n1 ? column_value(s, image, p.k0 + k, j) : 0.f;
                    ASSERT_EQ(got[(size_t)(rel / p.nr) * p.kc * p.nr + (size_t)k * p.nr + rel % p.nr], want)
                        << p.what << (from_phases ? ", from the phase planes" : "") << ": row " << p.k0 + k
                        << ", column " << j;
                }
        }
}

}  // namespace qxt_math_conv_test_conv_stride2_columns
}  // namespace
