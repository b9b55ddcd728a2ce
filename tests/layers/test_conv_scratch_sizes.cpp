// The direct weight gradient's rows grow with the square of the stride: their count must not wrap, so that the
// memory budget sees how large they are.
#include <gtest/gtest.h>

#include <cmath>

#include "layers/convolutional/convolutional_weight_gradient_direct.h"

namespace {
namespace qxt_layers_test_conv_scratch_sizes {

TEST(ConvDirectScratch, AHugeStrideCountsWithoutWrapping) {
    layer l{};
    l.n = 4;
    l.c = 3;
    l.size = 1;
    l.w = l.h = 16;
    l.out_w = l.out_h = 1;
    l.batch = 1;
    l.pad = 0;
    const struct {
        int stride;
        double at_least;  // c x 7 strides of rows x stride phases x 17 floats
    } cases[] = {{1000, 3.0 * 7000 * 1000 * 17}, {1000000000, 3.0 * 7e9 * 1e9 * 17}};
    for (const auto &c : cases) {
        l.stride = l.stride_x = l.stride_y = c.stride;
        const double floats = weight_gradient_direct_scratch_floats(l, 1);
        EXPECT_TRUE(std::isfinite(floats)) << c.stride;
        EXPECT_GE(floats, c.at_least) << c.stride;
        EXPECT_GE(weight_gradient_direct_scratch_floats(l, 8), 7 * floats) << "each thread keeps its own rows";
    }
}

}  // namespace qxt_layers_test_conv_scratch_sizes
}  // namespace
