// Wide 3x3 stride-2 layers of many channels and more filters than the filter-lane kernel takes (on the fused
// multiply) and at 64 filters (on the direct convolution): output and kept input within 1e-4 of the reference, the
// same bits on 1, 3 and 8 threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "test_conv_util.h"

namespace {
namespace qxt_layers_convolutional_test_conv_stride2_many_filters {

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
    void TearDown() override { omp_set_num_threads(saved_threads); }
    int saved_threads = 1;
};

TEST_F(ConvStride2ManyFilters, MatchTheReferenceOnEveryThreadCount) {
    for (const LayerCase &c : kCases) {
        OwnedLayer l(build_seeded_layer(c.s, c.a, c.bn, 61));
        auto x = random_vector((size_t)c.s.batch * l->inputs, 62, -3.f, 3.f);
        const std::vector<float> reference = forward_outputs(l.l, x, true);
        std::vector<float> got;
        EXPECT_TRUE(thread_counts_agree([&] { return forward_outputs(l.l, x, false); }, &got)) << c.what;
        float largest = 0;
        for (float v : reference) largest = std::max(largest, std::fabs(v));
        ASSERT_EQ(got.size(), reference.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], reference[i], 1e-4f * largest) << c.what << " at " << i;
    }
}

}  // namespace qxt_layers_convolutional_test_conv_stride2_many_filters
}  // namespace
