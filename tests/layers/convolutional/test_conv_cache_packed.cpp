// Deep column layers (not Winograd's), deep 1x1 layers and 1x1 layers on maps up to 64x64 multiply weights kept in
// the fused multiply's order: the kept path gives the bits of the layer without a cache on every thread count, the
// forward reads the kept copy, and a change of the weights reaches the next forward.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <functional>
#include <vector>

#include "layers/convolutional/convolutional_cache.h"
#include "layers/convolutional/convolutional_layer.h"
#include "math/gemm_fused.h"
#include "test_conv_util.h"
#include "test_threads_restored.h"

namespace {
namespace qxt_layers_convolutional_test_conv_cache_packed {

using namespace convtest;

struct Case {
    int batch, c, h, w, n, size, stride, bn;
    ACTIVATION a;
    const char *what;
};

// Depths from 1152 up (taps x channels), 1x1 layers from 512 channels, and outputs of at least 256 columns (the
// kept path's shapes; stride-2 layers at any width, of more filters than the filter-lane kernel takes on one
// thread), filters past and inside a register tile of rows, maps whose columns end inside a panel.
const Case kCases[] = {
    {2, 128, 33, 35, 132, 3, 2, 0, LEAKY, "stride 2, odd map, batch 2"},
    {1, 130, 32, 32, 129, 3, 2, 1, MISH, "stride 2, filters ending inside a register tile, batch norm"},
    {1, 128, 26, 26, 136, 3, 2, 1, LEAKY, "stride 2 to 13x13: 169 columns, the last panel two vectors, ragged"},
    {1, 64, 16, 17, 9, 5, 1, 0, LINEAR, "5x5 stride 1"},
    {1, 512, 16, 16, 40, 1, 1, 1, MISH, "1x1 of 512 channels: its input packed (rows a multiple of 64 floats)"},
    {2, 520, 16, 17, 33, 1, 1, 0, LEAKY, "1x1, batch 2: its input read in place on several threads"},
    {1, 256, 13, 13, 255, 1, 1, 0, LINEAR, "1x1 head at 13x13: 255 filters, the last register tile 7 rows"},
    {1, 64, 26, 26, 33, 1, 1, 1, LEAKY, "1x1 of 64 channels at 26x26: shallow, kept on a small map"},
    {2, 37, 13, 13, 20, 1, 1, 1, MISH, "1x1 of 37 channels, batch 2: a depth no multiple of 16"},
    {1, 32, 64, 64, 16, 1, 1, 0, LEAKY, "1x1 on 64x64, the widest map kept at any depth"},
};

// Shallow 1x1 layers on wider maps, whose input streams from memory, read their weights in place.
const Case kInPlace[] = {
    {1, 32, 64, 65, 16, 1, 1, 0, LEAKY, "1x1 of 32 channels on 64x65"},
    {1, 128, 104, 104, 16, 1, 1, 1, LEAKY, "1x1 of 128 channels at 104x104"},
};

layer build(const Case &c) {
    const ConvShape shape{c.batch, c.c, c.h, c.w, c.n, 1, c.size, c.stride, c.stride, 1, c.size / 2};
    return kept_weights_layer(shape, c.a, c.bn, 51);
}

class ConvCachePacked : public qxtest::ThreadCountRestored {};

TEST_F(ConvCachePacked, KeptWeightsGiveTheBitsOfTheLayerWithoutCacheOnEveryThreadCount) {
    for (const Case &c : kCases) {
        OwnedLayer l(build(c));
        expect_kept_weights_give_uncached_bits(l.l, c.what, convolutional_packed_weights);
    }
}

// A value planted in the kept copy shows in the next output where the forward reads it, and not where it reads the
// weights in place.
TEST_F(ConvCachePacked, TheForwardReadsTheKeptCopyOfItsShapesOnly) {
    omp_set_num_threads(1);
    auto planted_shows = [](const Case &c) {
        OwnedLayer l(build(c));
        return planted_nan_shows(l.l, c.what, [](const layer &k) {
            auto *kept = const_cast<FusedPackedA *>(convolutional_packed_weights(k));
            return kept ? kept->data.data() : nullptr;
        });
    };
    for (const Case &c : kCases) EXPECT_TRUE(planted_shows(c)) << c.what;
    for (const Case &c : kInPlace) EXPECT_FALSE(planted_shows(c)) << c.what;
}

TEST_F(ConvCachePacked, ChangedWeightsReachTheNextForward) {
    for (const Case &c : kCases)
        expect_changed_weights_reach_the_next_forward([&c] { return build(c); }, c.what, {omp_get_max_threads()});
}

}  // namespace qxt_layers_convolutional_test_conv_cache_packed
}  // namespace
