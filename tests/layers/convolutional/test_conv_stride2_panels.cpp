// Stride-2 layers whose columns are gathered straight into the fused multiply's panels (on several threads per
// tile where the product has few row tiles), deep ones whose kept weights are fetched a tile ahead, full register
// tiles on their own kernel, and the 3x3 layers of few channels in blocks of 8 on input rows staged channels-last
// (AVX-512): the same bits as no fetching and tiles of any width (inference with its kept activation input, and
// training), on every thread count, and near the reference convolution.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "math/gemm_fused.h"
#include "test_conv_util.h"

namespace {
namespace qxt_layers_convolutional_test_conv_stride2_panels {

using namespace convtest;

// batch c h w n groups size sx sy dil pad
const LayerCase kLayerCases[] = {
    {{1, 16, 32, 32, 24, 1, 3, 2, 2, 1, 1}, MISH, 1, "16 columns a row, kept input"},
    {{2, 8, 20, 64, 12, 1, 3, 2, 2, 1, 1}, LEAKY, 1, "32 columns a row, batch 2"},
    {{1, 6, 16, 33, 8, 1, 3, 2, 2, 1, 0}, LINEAR, 0, "no padding, odd width"},
    {{1, 4, 12, 32, 8, 1, 5, 2, 2, 1, 2}, SWISH, 0, "5x5"},
    {{1, 128, 32, 32, 136, 1, 3, 2, 2, 1, 1}, MISH, 1, "deep: weights kept packed, two row tiles"},
    {{1, 114, 32, 32, 24, 1, 3, 2, 2, 1, 1}, MISH, 0, "deep, one row tile"},
    {{1, 16, 32, 32, 600, 1, 3, 2, 2, 1, 1}, MISH, 1, "many row tiles: B packed once for all on several threads"},
    {{1, 24, 64, 64, 200, 1, 3, 2, 2, 1, 1}, LEAKY, 1, "two row tiles of several column tiles, gathered per tile"},
    {{1, 32, 26, 50, 64, 1, 3, 2, 2, 1, 1}, LEAKY, 1, "staged rows: 32 channels into 64 filters, 25 columns"},
    {{2, 16, 15, 33, 40, 1, 3, 2, 2, 1, 1}, MISH, 1, "staged rows: odd sizes, batch 2, kept input, 40 filters"},
    {{1, 32, 12, 14, 32, 2, 3, 2, 2, 1, 1}, SWISH, 0, "staged rows: 2 groups of 16 channels"},
    {{1, 8, 9, 18, 16, 1, 3, 2, 2, 1, 0}, RELU, 1, "staged rows: no padding, one filter vector"},
};

TEST(ConvStride2PanelLayers, SameBitsOnEveryThreadCountAndNearTheReference) {
    const int saved = omp_get_max_threads();
    for (const LayerCase &c : kLayerCases) {
        OwnedLayer l(build_seeded_layer(c.s, c.a, c.bn, 73));
        auto x = random_vector((size_t)c.s.batch * l->inputs, 74, -3.f, 3.f);
        const std::vector<float> want = forward_outputs(l.l, x, true);
        float largest = 0;
        for (float v : want) largest = std::max(largest, std::fabs(v));
        std::vector<float> one_thread;
        // One thread walks column tiles (the weights fetched a tile ahead); on several, products of few row tiles
        // gather per tile, the rest share the packing: the same bits either way.
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            const std::vector<float> got = inference_and_training_outputs(l.l, x);
            if (one_thread.empty()) one_thread = got;
            EXPECT_TRUE(same_bits(got, one_thread)) << c.what << " threads=" << threads;
            for (size_t i = 0; i < want.size(); ++i)
                ASSERT_NEAR(got[i], want[i], 1e-4f * largest) << c.what << " at " << i;
        }
    }
    omp_set_num_threads(saved);
}

}  // namespace qxt_layers_convolutional_test_conv_stride2_panels
}  // namespace
