// Stride-2 layers on the fused multiply with their columns gathered a whole output row at a time: the packing
// against a plain column matrix over odd ranges, and the layer's outputs the same bits as the piece-by-piece
// packing (inference, kept activation input and training alike) on every thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "layers/convolutional_forward.h"
#include "math/conv_stride2_columns.h"
#include "test_conv_util.h"

namespace {

using namespace convtest;

// Element (row r, column j) of the column matrix, written out from its definition.
float column_value(const Stride2Columns &s, const std::vector<float> &image, int r, int j) {
    // Rows run over channels, then tap rows, then tap columns, so r = (c * size + ky) * size + kx.
    // With size 3, row 14 is channel 1, ky 1, kx 2. With 6 output columns and pad 1, column 13 is
    // output row 2, column 1, and the pair reads image row 4, column 3.
    const int taps = s.size * s.size, c = r / taps, ky = r % taps / s.size, kx = r % s.size;
    const int iy = 2 * (j / s.out_w) + ky - s.pad, ix = 2 * (j % s.out_w) + kx - s.pad;
    if (iy < 0 || iy >= s.height || ix < 0 || ix >= s.width) return 0.f;
    return image[((size_t)c * s.height + iy) * s.width + ix];
}

// k0 and kc give the first matrix row and the number of rows, n0 and n1 the half-open range of
// columns, and nr the columns in a panel.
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

TEST(ConvStride2Columns, PacksTheColumnMatrixInPanels) {
    for (const PackCase &p : kPackCases) {
        const int out_h = (p.height + 2 * p.pad - p.size) / 2 + 1, out_w = (p.width + 2 * p.pad - p.size) / 2 + 1;
        const std::vector<float> image = random_vector((size_t)p.channels * p.height * p.width, 61);
        const Stride2Columns s{image.data(), p.height, p.width, p.size, p.pad, out_h, out_w};
        ASSERT_LE(p.n1, out_h * out_w) << p.what;
        // Checks the table, not the packing: a row past the matrix would make column_value read a
        // channel beyond the image.
        ASSERT_LE(p.k0 + p.kc, p.channels * p.size * p.size) << p.what;
        // Rounds up, so the last panel may be partly filled: 153 columns in panels of 48 take 4
        // panels, or 192 column slots.
        const int panels = (p.n1 - p.n0 + p.nr - 1) / p.nr;
        std::vector<float> got((size_t)panels * p.kc * p.nr, -7.f);
        pack_stride2_columns(&s, p.k0, p.kc, p.n0, p.n1, p.nr, got.data());
        // Runs past n1 to the end of the last panel, because the packing has to write zeros there.
        // The -7 fill exposes a padding slot that was left alone.
        for (int j = p.n0; j < p.n0 + panels * p.nr; ++j)
            for (int k = 0; k < p.kc; ++k) {
                const int rel = j - p.n0;
                const float want = j < p.n1 ? column_value(s, image, p.k0 + k, j) : 0.f;
                // Panels follow one another, each holding kc rows of nr columns. With kc 15 and nr
                // 48, k 2 and rel 50 lie at 720 + 96 + 2 = 818.
                ASSERT_EQ(got[(size_t)(rel / p.nr) * p.kc * p.nr + (size_t)k * p.nr + rel % p.nr], want)
                    << p.what << ": row " << p.k0 + k << ", column " << j;
            }
    }
}

struct LayerCase {
    ConvShape s;
    ACTIVATION a;
    int bn;
    bool direct_off;  // wide rows the direct path would otherwise take
    const char *what;
};

// batch c h w n groups size sx sy dil pad
const LayerCase kLayerCases[] = {
    {{1, 16, 20, 18, 24, 1, 3, 2, 2, 1, 1}, LEAKY, 1, false, "rows of 9 columns cut by the panels"},
    {{2, 8, 17, 23, 12, 1, 3, 2, 2, 1, 1}, MISH, 1, false, "odd sizes, batch 2, kept input"},
    {{1, 12, 15, 16, 10, 1, 3, 2, 2, 1, 0}, SWISH, 0, false, "no padding"},
    {{1, 6, 14, 19, 8, 1, 5, 2, 2, 1, 2}, LINEAR, 0, false, "5x5"},
    {{1, 32, 12, 12, 16, 1, 1, 2, 2, 1, 0}, LEAKY, 0, false, "1x1 stride 2"},
    {{2, 16, 11, 13, 12, 2, 3, 2, 2, 1, 1}, MISH, 1, false, "2 groups, batch 2"},
    {{1, 128, 32, 32, 24, 1, 3, 2, 2, 1, 1}, MISH, 1, false, "deep: weights kept packed"},
    {{1, 8, 6, 205, 16, 1, 3, 2, 2, 1, 1}, LEAKY, 1, true, "103 columns a row"},
    {{1, 5, 1, 1, 4, 1, 3, 2, 2, 1, 1}, LEAKY, 0, false, "1x1 image"},
};

class ConvStride2Rows : public ::testing::Test {
  protected:
    // The switches outlive a test, so both are turned back on here, which also covers a test that
    // a failed ASSERT ends early.
    void TearDown() override {
        set_convolution_stride2_rows(true);
        set_convolution_direct(true);
    }
};

// Outputs and kept inputs of an inference pass, then the output of a training pass (batch statistics).
std::vector<float> passes(layer &l, std::vector<float> &x) {
    std::vector<float> out = forward_outputs(l, x, false);
    const std::vector<float> train = layer_forward(l, x, 1);
    out.insert(out.end(), train.begin(), train.end());
    return out;
}

TEST_F(ConvStride2Rows, SameBitsAsPiecesAndNearTheReference) {
    for (const LayerCase &c : kLayerCases) {
        OwnedLayer l(build_seeded_layer(c.s, c.a, c.bn, 63));
        auto x = random_vector((size_t)c.s.batch * l->inputs, 64, -3.f, 3.f);
        const std::vector<float> want = forward_outputs(l.l, x, true);
        // With 205 input columns an output row has (205 + 2 - 3) / 2 + 1 = 103 columns, and the
        // direct path has to be off for such a layer to reach the packings compared here.
        set_convolution_direct(!c.direct_off);
        set_convolution_stride2_rows(false);
        const std::vector<float> pieces = passes(l.l, x);
        set_convolution_stride2_rows(true);
        const std::vector<float> rows = passes(l.l, x);
        EXPECT_TRUE(same_bits(rows, pieces)) << c.what;
        float largest = 0;
        for (float v : want) largest = std::max(largest, std::fabs(v));
        // want holds no training pass, so this loop covers the leading part of rows; the training
        // output behind it is compared only with the pieces. The tolerance scales with the largest
        // reference value.
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_NEAR(rows[i], want[i], 1e-4f * largest) << c.what << " at " << i;
    }
}

TEST_F(ConvStride2Rows, ThreadCountsGiveTheSameBits) {
    // The fixture's TearDown does not reset the thread count, so the test restores it itself. The
    // checks in the loop are EXPECTs, which let a failing run still reach that restore.
    const int saved = omp_get_max_threads();
    const LayerCase cases[] = {
        {{1, 64, 26, 26, 64, 1, 3, 2, 2, 1, 1}, MISH, 1, false, "64 channels, 13 columns a row"},
        {{2, 128, 30, 28, 32, 1, 3, 2, 2, 1, 1}, LEAKY, 1, false, "deep, batch 2"},
        {{1, 16, 9, 210, 24, 1, 3, 2, 2, 1, 1}, MISH, 0, true, "105 columns a row"},
    };
    for (const LayerCase &c : cases) {
        OwnedLayer l(build_seeded_layer(c.s, c.a, c.bn, 65));
        auto x = random_vector((size_t)c.s.batch * l->inputs, 66, -3.f, 3.f);
        set_convolution_direct(!c.direct_off);
        std::vector<float> first;
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            const std::vector<float> got = passes(l.l, x);
            if (first.empty()) first = got;
            EXPECT_TRUE(same_bits(got, first)) << c.what << " threads=" << threads;
        }
    }
    omp_set_num_threads(saved);
}

}  // namespace
