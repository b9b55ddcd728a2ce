// Wide 3x3 stride-2 layers of many channels and more filters than the filter-lane kernel takes: on the fused multiply
// (the default) they give the output and kept input of the direct convolution's column-lane kernels bit for bit, on
// 1, 3 and 8 threads; at 64 filters they stay on the direct convolution either way.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "layers/convolutional_forward.h"
#include "test_conv_util.h"

namespace {

using namespace convtest;

// batch c h w n groups size sx sy dil pad
const LayerCase kCases[] = {
    {{1, 16, 6, 200, 80, 1, 3, 2, 2, 1, 1}, MISH, 1, "80 filters, mish, 100 columns"},
    {{1, 24, 5, 256, 128, 1, 3, 2, 2, 1, 1}, LEAKY, 1, "128 filters, leaky, 128 columns"},
    {{2, 8, 4, 193, 65, 1, 3, 2, 2, 1, 1}, MISH, 0, "65 filters: one past the filter-lane kernel, batch 2"},
    {{1, 16, 6, 200, 64, 1, 3, 2, 2, 1, 1}, MISH, 1, "64 filters: still the direct convolution"},
};

class ConvStride2ManyFilters : public ::testing::Test {
  protected:
    void SetUp() override { saved_threads = omp_get_max_threads(); }
    void TearDown() override {
        set_convolution_stride2_fused_many_filters(true);
        omp_set_num_threads(saved_threads);
    }
    int saved_threads = 1;
};

TEST_F(ConvStride2ManyFilters, FusedMultiplyGivesTheDirectBits) {
    for (const LayerCase &c : kCases) {
        OwnedLayer l(build_seeded_layer(c.s, c.a, c.bn, 61));
        auto x = random_vector((size_t)c.s.batch * l->inputs, 62, -3.f, 3.f);
        set_convolution_stride2_fused_many_filters(false);
        omp_set_num_threads(1);
        const std::vector<float> want = forward_outputs(l.l, x, false);
        set_convolution_stride2_fused_many_filters(true);
        EXPECT_TRUE(thread_counts_give(want, [&] { return forward_outputs(l.l, x, false); })) << c.what;
    }
}

}  // namespace
