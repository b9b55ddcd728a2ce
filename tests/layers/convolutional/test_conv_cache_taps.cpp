// Deep 3x3 layers on maps of few tiles transform their filters on every call: in inference they read the weights'
// taps kept in the transforms' lanes until the weights change. The kept path gives the bits of the layer without a
// cache on every thread count, reads the kept copy, and a change of the weights reaches the next forward.
#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <vector>

#include "layers/convolutional/convolutional_cache.h"
#include "layers/convolutional/convolutional_layer.h"
#include "test_conv_util.h"
#include "test_threads_restored.h"

namespace {
namespace qxt_layers_convolutional_test_conv_cache_taps {

using namespace convtest;

struct Case {
    int batch, c, h, w, n, bn;
    ACTIVATION a;
    const char *what;
};

// 3x3 stride-1 layers Winograd takes with filters transformed on the call (16 to 35 tiles on one thread): filters
// past a whole group of lanes (the kept copy pads the last group with zeros), channels past a vector, odd maps.
const Case kCases[] = {
    {1, 128, 13, 13, 256, 1, LEAKY, "128 -> 256 at 13x13, batch norm (the residual detector's blocks)"},
    {1, 24, 13, 15, 40, 0, LINEAR, "40 filters: the last group of lanes padded; odd map"},
    {2, 33, 16, 16, 64, 1, MISH, "channels past a vector, batch 2, mish"},
};

layer build(const Case &c) {
    const ConvShape shape{c.batch, c.c, c.h, c.w, c.n, 1, 3, 1, 1, 1, 1};
    return kept_weights_layer(shape, c.a, c.bn, 57);
}

class ConvCacheTaps : public qxtest::ThreadCountRestored {};

TEST_F(ConvCacheTaps, KeptTapsGiveTheBitsOfTheLayerWithoutCacheOnEveryThreadCount) {
    for (const Case &c : kCases) {
        OwnedLayer l(build(c));
        expect_kept_weights_give_uncached_bits(l.l, c.what, convolutional_winograd_taps);
    }
}

// The one-thread forward reads the kept copy rather than the weights: a value planted in it shows in the output.
TEST_F(ConvCacheTaps, TheForwardReadsTheKeptCopy) {
    omp_set_num_threads(1);
    for (const Case &c : kCases) {
        OwnedLayer l(build(c));
        EXPECT_TRUE(planted_nan_shows(l.l, c.what, [](const layer &k) {
            auto *kept = const_cast<WinogradTaps *>(convolutional_winograd_taps(k));
            return kept ? kept->taps.data() : nullptr;
        })) << c.what;
    }
}

TEST_F(ConvCacheTaps, ChangedWeightsReachTheNextForward) {
    for (const Case &c : kCases)
        expect_changed_weights_reach_the_next_forward([&c] { return build(c); }, c.what, {1, 8});
}

}  // namespace qxt_layers_convolutional_test_conv_cache_taps
}  // namespace
