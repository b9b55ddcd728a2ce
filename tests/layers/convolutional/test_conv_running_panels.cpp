// The column matrix packed piece by piece straight from the image (each run of whole panel rows that an image row
// fills copied in one call, the pieces' panels followed as they go): every element of the documented panel layout
// for pieces that start and end inside rows and panels, with padding, dilation and strides; and layers through it
// giving the same values on 1, 3 and 8 threads (inference with its kept activation input, and training) and near
// the reference convolution.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "layers/convolutional/convolutional_layer.h"
#include "math/conv/conv_columns.h"
#include "test_conv_util.h"

namespace {
namespace qxt_layers_convolutional_test_conv_running_panels {

using namespace convtest;

struct PackCase {
    int channels, height, width, size, stride_x, stride_y, dilation, pad;
    int n0, n1, k0, kc, nr;  // n1 < 0: to the last column
    const char *what;
};

const PackCase kPackCases[] = {
    {3, 12, 200, 3, 1, 1, 1, 1, 0, -1, 0, 27, 48, "3 channels, 200 columns, whole: runs of whole panels, rows cut"},
    {3, 12, 200, 3, 1, 1, 1, 1, 37, 37 + 48 * 5 + 7, 4, 9, 48, "a piece from inside a row to inside a panel"},
    {2, 9, 97, 5, 1, 1, 1, 2, 90, -1, 3, 40, 16, "5x5 in panels of 16, from the end of a row"},
    {2, 7, 120, 3, 1, 1, 1, 1, 5, 700, 0, 18, 32, "panels of 32 starting off a row"},
    {4, 10, 100, 3, 1, 1, 2, 2, 0, -1, 0, 36, 48, "dilation 2"},
    {4, 6, 110, 1, 1, 1, 1, 1, 0, -1, 0, 4, 48, "1x1 with padding: border rows and columns of zeros"},
    {3, 13, 101, 3, 2, 2, 1, 1, 10, -1, 0, 27, 48, "stride 2: the gather"},
    {2, 11, 40, 3, 3, 3, 1, 1, 0, -1, 0, 18, 16, "stride 3"},
    {2, 12, 60, 3, 1, 2, 1, 1, 0, -1, 0, 18, 48, "stride 1 across, 2 down"},
    {3, 9, 7, 3, 1, 1, 1, 0, 2, -1, 0, 27, 48, "rows narrower than a panel: a panel over several rows"},
};

TEST(ImageColumnsPacking, EveryElementOfThePanelsAsTheColumnMatrixHasIt) {
    for (const PackCase &c : kPackCases) {
        const int out_w = (c.width + 2 * c.pad - c.dilation * (c.size - 1) - 1) / c.stride_x + 1;
        const int out_h = (c.height + 2 * c.pad - c.dilation * (c.size - 1) - 1) / c.stride_y + 1;
        const int n1 = c.n1 < 0 ? out_h * out_w : c.n1;
        const std::vector<float> image = random_vector((size_t)c.channels * c.height * c.width, 61);
        const ImageColumns cols{image.data(), c.height, c.width, c.size, c.stride_x, c.stride_y, c.dilation, c.pad,
                                out_w};
        const int panels = (n1 - c.n0 + c.nr - 1) / c.nr;
        std::vector<float> want((size_t)panels * c.kc * c.nr, 0.f);
        for (int k = 0; k < c.kc; ++k) {
            const int row = c.k0 + k, taps = c.size * c.size;
            const int ch = row / taps, ky = row % taps / c.size, kx = row % c.size;
            for (int j = c.n0; j < n1; ++j) {
                const int y = j / out_w * c.stride_y + ky * c.dilation - c.pad;
                const int x = j % out_w * c.stride_x + kx * c.dilation - c.pad;
                const bool inside = y >= 0 && y < c.height && x >= 0 && x < c.width;
                want[(size_t)(j - c.n0) / c.nr * c.kc * c.nr + (size_t)k * c.nr + (j - c.n0) % c.nr] =
                    inside ? image[((size_t)ch * c.height + y) * c.width + x] : 0.f;
            }
        }
        std::vector<float> got(want.size(), std::nanf(""));  // every element must be written
        pack_image_columns(&cols, c.k0, c.kc, c.n0, n1, c.nr, got.data());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0) << c.what;
    }
}

// batch c h w n groups size sx sy dil pad
const LayerCase kCases[] = {
    {{1, 3, 12, 200, 32, 1, 3, 1, 1, 1, 1}, MISH, 1, "3 channels, 200 columns: runs of whole panels, rows cut"},
    {{2, 3, 5, 150, 16, 1, 3, 1, 1, 1, 1}, LEAKY, 1, "batch 2, 150 columns"},
    {{1, 8, 9, 97, 16, 1, 5, 1, 1, 1, 2}, LEAKY, 0, "5x5, 97 columns"},
    {{1, 4, 10, 100, 24, 1, 3, 1, 1, 2, 2}, SWISH, 1, "dilation 2"},
    {{1, 6, 7, 37, 20, 1, 3, 1, 1, 1, 0}, LINEAR, 0, "no padding, 35 columns: less than a panel a row"},
    {{1, 4, 6, 110, 16, 1, 1, 1, 1, 1, 1}, LEAKY, 0, "1x1 with padding: border rows and columns of zeros"},
    {{1, 64, 6, 100, 15, 1, 3, 1, 1, 1, 1}, MISH, 1, "576 rows: several depth blocks (15 filters: not Winograd's)"},
    {{1, 8, 6, 120, 16, 2, 3, 1, 1, 1, 1}, LEAKY, 1, "2 groups"},
};

class ConvRunningPanels : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_threads = omp_get_max_threads();
    }
    void TearDown() override {
        omp_set_num_threads(saved_threads);
    }
    int saved_threads = 1;
};

TEST_F(ConvRunningPanels, SameValuesOnEveryThreadCountAndNearTheReference) {
    unsigned seed = 71;
    for (const LayerCase &c : kCases) {
        OwnedLayer l(build_seeded_layer(c.s, c.a, c.bn, seed += 4));
        auto x = random_vector((size_t)c.s.batch * l->inputs, seed + 1, -3.f, 3.f);
        const std::vector<float> reference = forward_outputs(l.l, x, true);
        std::vector<float> want;
        ASSERT_TRUE(thread_counts_agree([&] { return inference_and_training_outputs(l.l, x); }, &want)) << c.what;
        float largest = 0;
        for (float v : reference) largest = std::max(largest, std::fabs(v));
        for (size_t i = 0; i < reference.size(); ++i)
            ASSERT_NEAR(want[i], reference[i], 1e-4f * largest) << c.what << " at " << i;
    }
}

}  // namespace qxt_layers_convolutional_test_conv_running_panels
}  // namespace
