// Stride-2 layers on the direct convolution's filter-lane kernel read their weights packed once and kept until they
// change: the kept path gives the bits of the layer without a cache on every thread count, and a change of the
// weights reaches the next forward.
#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <vector>

#include "layers/convolutional/convolutional_cache.h"
#include "layers/convolutional/convolutional_layer.h"
#include "math/conv/conv_direct_lanes.h"
#include "test_conv_util.h"
#include "test_threads_restored.h"

namespace {
namespace qxt_layers_convolutional_test_conv_cache_lanes {

using namespace convtest;

struct Case {
    int batch, c, h, w, n, bn;
    ACTIVATION a;
    const char *what;
};

// 3x3 stride-2 layers the direct convolution takes (few channels, or output rows of at least 96 columns): filters
// of one to four vectors and between them (the kept copy pads them to whole vectors), odd maps whose last output
// column reads past the image.
const Case kCases[] = {
    {1, 16, 24, 200, 32, 1, LEAKY, "32 filters, batch norm"},
    {1, 3, 20, 210, 16, 0, LINEAR, "3 channels, 16 filters (the kernel on one thread only)"},
    {1, 8, 17, 195, 40, 1, MISH, "40 filters: the last vector padded; odd map; mish"},
    {2, 16, 12, 194, 64, 0, LEAKY, "64 filters, batch 2"},
};

layer build(const Case &c) {
    const ConvShape shape{c.batch, c.c, c.h, c.w, c.n, 1, 3, 2, 2, 1, 1};
    return kept_weights_layer(shape, c.a, c.bn, 53);
}

class ConvCacheLanes : public qxtest::ThreadCountRestored {};

TEST_F(ConvCacheLanes, KeptWeightsGiveTheBitsOfTheLayerWithoutCacheOnEveryThreadCount) {
    for (const Case &c : kCases) {
        OwnedLayer l(build(c));
        expect_kept_weights_give_uncached_bits(l.l, c.what, convolutional_lanes_weights);
    }
}

// The forward reads the kept copy rather than packing again: a value planted in it shows in the next output.
TEST_F(ConvCacheLanes, TheForwardReadsTheKeptCopy) {
    // Without the kernel (processors without AVX-512) these layers take another path, which keeps no copy to read.
    if (!conv_direct_lanes_routines().span) GTEST_SKIP() << "no filter-lane kernel on this processor";
    omp_set_num_threads(1);
    for (const Case &c : kCases) {
        OwnedLayer l(build(c));
        EXPECT_TRUE(planted_nan_shows(l.l, c.what, [](const layer &k) {
            return const_cast<float *>(convolutional_lanes_weights(k));
        })) << c.what;
    }
}

TEST_F(ConvCacheLanes, ChangedWeightsReachTheNextForward) {
    for (const Case &c : kCases)
        expect_changed_weights_reach_the_next_forward([&c] { return build(c); }, c.what, {1, 8});
}

// With AVX2, layers of 65-256 filters take the kernel on several threads (their weights in blocks of 32 filters):
// kept as well, and read by the forward there.
TEST_F(ConvCacheLanes, ManyFiltersOnSeveralThreadsReadTheKeptCopy) {
    if (!conv_direct_lanes_routines().groups) GTEST_SKIP() << "no AVX2 filter-lane kernel on this processor";
    const Case many{1, 16, 26, 104, 128, 1, LEAKY, "128 filters, 13 output rows"};
    {
        OwnedLayer l(build(many));
        expect_kept_weights_give_uncached_bits(l.l, many.what, convolutional_lanes_weights);
    }
    omp_set_num_threads(8);
    OwnedLayer l(build(many));
    EXPECT_TRUE(planted_nan_shows(l.l, many.what, [](const layer &k) {
        return const_cast<float *>(convolutional_lanes_weights(k));
    }));
}

// Layers the kernel never takes keep nothing for it: grouped, and more filters than its widest block.
TEST_F(ConvCacheLanes, OtherShapesKeepNothing) {
    const Case wide{1, 16, 24, 200, 257, 0, LEAKY, "257 filters"};
    OwnedLayer l(build(wide));
    EXPECT_EQ(convolutional_lanes_weights(l.l), nullptr);
    CaptureStderr();
    CaptureStdout();
    OwnedLayer grouped(make_convolutional_layer(1, 1, 24, 200, 16, 32, 2, 3, 2, 2, 1, 1, LEAKY, 0, 0, 0, 0, 0, 0, 0,
                                                nullptr, 0, 0, 1));
    GetCapturedStdout();
    GetCapturedStderr();
    EXPECT_EQ(convolutional_lanes_weights(grouped.l), nullptr);
}

}  // namespace qxt_layers_convolutional_test_conv_cache_lanes
}  // namespace
