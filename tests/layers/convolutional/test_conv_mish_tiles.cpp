// Mish layers on the fused multiply computing mish in its register tiles: the output and the kept activation
// input must be the bits of the same layer with a linear activation followed by mish_array_vector, on 1, 3 and 8
// threads, for every way a layer reaches the multiply (1x1 on its input, columns packed from the image, groups, a
// batch, products of several depth blocks), and so must the training pass, which normalizes first.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "test_conv_util.h"

namespace {
namespace qxt_layers_convolutional_test_conv_mish_tiles {

using namespace convtest;

struct LayerCase {
    ConvShape s;
    int bn;
    const char *what;
};

// batch c h w n groups size sx sy dil pad
const LayerCase kCases[] = {
    {{1, 32, 13, 11, 32, 1, 1, 1, 1, 1, 0}, 1, "1x1 on its input, ragged last panel"},
    {{2, 16, 9, 10, 20, 2, 1, 1, 1, 1, 0}, 0, "1x1, 2 groups, batch 2, bias only"},
    {{1, 3, 21, 19, 32, 1, 3, 1, 1, 1, 1}, 1, "3-channel 3x3: columns packed from the image"},
    {{1, 7, 15, 17, 24, 1, 3, 1, 1, 1, 1}, 1, "7-channel 3x3: 63 deep, the deepest product in the tiles"},
    {{1, 64, 12, 12, 40, 1, 1, 1, 1, 1, 0}, 1, "1x1 of 64 channels"},
    {{1, 256, 11, 37, 16, 1, 1, 1, 1, 1, 0}, 1, "1x1, 256 channels: two depth blocks"},
    {{1, 128, 32, 32, 24, 1, 3, 2, 2, 1, 1}, 1, "deep stride 2: weights kept packed, many depth blocks"},
};

class ConvMishTiles : public ::testing::Test {
  protected:
    void TearDown() override { omp_set_num_threads(saved_); }
    int saved_ = omp_get_max_threads();
};

TEST_F(ConvMishTiles, SameBitsAsTheLinearLayerThenTheVectorMish) {
    for (const LayerCase &c : kCases) {
        OwnedLayer l(build_seeded_layer(c.s, MISH, c.bn, 71));
        ASSERT_NE(l->activation_input, nullptr) << c.what;
        auto x = random_vector((size_t)c.s.batch * l->inputs, 72, -4.f, 4.f);
        omp_set_num_threads(1);
        const std::vector<float> want = mish_after_linear(l.l, c.s, c.bn, 71, x);
        EXPECT_TRUE(thread_counts_give(want, [&] {
            std::fill(l->activation_input, l->activation_input + (size_t)l->outputs * l->batch, -9.f);
            return inference_and_training_outputs(l.l, x);
        })) << c.what;
    }
}

}  // namespace qxt_layers_convolutional_test_conv_mish_tiles
}  // namespace
