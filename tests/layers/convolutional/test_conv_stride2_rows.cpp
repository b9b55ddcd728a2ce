// Stride-2 layers on the fused multiply with their columns gathered a whole output row at a time: near the
// reference convolution (inference with its kept activation input), and the same bits (training too) on every
// thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "test_conv_util.h"

namespace {
namespace qxt_layers_convolutional_test_conv_stride2_rows {

using namespace convtest;

// batch c h w n groups size sx sy dil pad
// Wide rows (past 96 columns) go to the fused multiply only with more filters than the direct convolution's
// filter-lane kernel takes.
const LayerCase kLayerCases[] = {
    {{1, 16, 20, 18, 24, 1, 3, 2, 2, 1, 1}, LEAKY, 1, "rows of 9 columns cut by the panels"},
    {{2, 8, 17, 23, 12, 1, 3, 2, 2, 1, 1}, MISH, 1, "odd sizes, batch 2, kept input"},
    {{1, 12, 15, 16, 10, 1, 3, 2, 2, 1, 0}, SWISH, 0, "no padding"},
    {{1, 6, 14, 19, 8, 1, 5, 2, 2, 1, 2}, LINEAR, 0, "5x5"},
    {{1, 32, 12, 12, 16, 1, 1, 2, 2, 1, 0}, LEAKY, 0, "1x1 stride 2"},
    {{2, 16, 11, 13, 12, 2, 3, 2, 2, 1, 1}, MISH, 1, "2 groups, batch 2"},
    {{1, 128, 32, 32, 24, 1, 3, 2, 2, 1, 1}, MISH, 1, "deep: weights kept packed"},
    {{1, 8, 6, 205, 80, 1, 3, 2, 2, 1, 1}, LEAKY, 1, "103 columns a row, 80 filters"},
    {{1, 5, 1, 1, 4, 1, 3, 2, 2, 1, 1}, LEAKY, 0, "1x1 image"},
};

TEST(ConvStride2Rows, NearTheReference) {
    for (const LayerCase &c : kLayerCases) {
        OwnedLayer l(build_seeded_layer(c.s, c.a, c.bn, 63));
        auto x = random_vector((size_t)c.s.batch * l->inputs, 64, -3.f, 3.f);
        const std::vector<float> want = forward_outputs(l.l, x, true);
        const std::vector<float> rows = inference_and_training_outputs(l.l, x);
        float largest = 0;
        for (float v : want) largest = std::max(largest, std::fabs(v));
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_NEAR(rows[i], want[i], 1e-4f * largest) << c.what << " at " << i;
    }
}

TEST(ConvStride2Rows, ThreadCountsGiveTheSameBits) {
    const int saved = omp_get_max_threads();
    const LayerCase cases[] = {
        {{1, 64, 26, 26, 64, 1, 3, 2, 2, 1, 1}, MISH, 1, "64 channels, 13 columns a row"},
        {{2, 128, 30, 28, 32, 1, 3, 2, 2, 1, 1}, LEAKY, 1, "deep, batch 2"},
        {{1, 16, 9, 210, 80, 1, 3, 2, 2, 1, 1}, MISH, 0, "105 columns a row, 80 filters"},
    };
    for (const LayerCase &c : cases) {
        OwnedLayer l(build_seeded_layer(c.s, c.a, c.bn, 65));
        auto x = random_vector((size_t)c.s.batch * l->inputs, 66, -3.f, 3.f);
        std::vector<float> first;
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            const std::vector<float> got = inference_and_training_outputs(l.l, x);
            if (first.empty()) first = got;
            EXPECT_TRUE(same_bits(got, first)) << c.what << " threads=" << threads;
        }
    }
    omp_set_num_threads(saved);
}

}  // namespace qxt_layers_convolutional_test_conv_stride2_rows
}  // namespace
