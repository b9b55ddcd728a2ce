// Layers whose columns the fused multiply packs piece by piece from the image, each run of whole panel rows that an
// image row fills copied in one call and the pieces' panels followed as they go: the same bits as the packing that
// divides for every piece's panel (inference with its kept activation input, and training) on 1, 3 and 8 threads,
// and near the reference convolution.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "layers/convolutional_layer.h"
#include "math/conv_columns.h"
#include "test_conv_util.h"

namespace {

using namespace convtest;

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
        set_conv_columns_running_panels(true);
        omp_set_num_threads(saved_threads);
    }
    int saved_threads = 1;
};

TEST_F(ConvRunningPanels, SameBitsAsDividingForEachPieceAndNearTheReference) {
    unsigned seed = 71;
    for (const LayerCase &c : kCases) {
        OwnedLayer l(build_seeded_layer(c.s, c.a, c.bn, seed += 4));
        auto x = random_vector((size_t)c.s.batch * l->inputs, seed + 1, -3.f, 3.f);
        const std::vector<float> reference = forward_outputs(l.l, x, true);
        omp_set_num_threads(1);
        set_conv_columns_running_panels(false);
        const std::vector<float> want = inference_and_training_outputs(l.l, x);
        set_conv_columns_running_panels(true);
        EXPECT_TRUE(thread_counts_give(want, [&] { return inference_and_training_outputs(l.l, x); })) << c.what;
        float largest = 0;
        for (float v : reference) largest = std::max(largest, std::fabs(v));
        for (size_t i = 0; i < reference.size(); ++i)
            ASSERT_NEAR(want[i], reference[i], 1e-4f * largest) << c.what << " at " << i;
    }
}

}  // namespace
