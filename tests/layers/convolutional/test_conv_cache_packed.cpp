// Deep column layers (not Winograd's) and deep 1x1 layers multiply weights kept in the fused multiply's order: the
// kept path gives the bits of the layer without a cache on every thread count, and a change of the weights reaches
// the next forward.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <functional>
#include <vector>

#include "layers/convolutional/convolutional_cache.h"
#include "layers/convolutional/convolutional_layer.h"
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
// kept path's shapes; stride-2 layers at any width), filters past and inside a register tile of rows, maps whose
// columns end inside a panel.
const Case kCases[] = {
    {2, 128, 33, 35, 20, 3, 2, 0, LEAKY, "stride 2, odd map, batch 2"},
    {1, 130, 32, 32, 33, 3, 2, 1, MISH, "stride 2, filters ending inside a register tile, batch norm"},
    {1, 128, 26, 26, 20, 3, 2, 1, LEAKY, "stride 2 to 13x13: 169 columns, the last panel two vectors, ragged"},
    {1, 64, 16, 17, 9, 5, 1, 0, LINEAR, "5x5 stride 1"},
    {1, 512, 16, 16, 40, 1, 1, 1, MISH, "1x1 of 512 channels: its input packed (rows a multiple of 64 floats)"},
    {2, 520, 16, 17, 33, 1, 1, 0, LEAKY, "1x1, batch 2: its input read in place on several threads"},
};

layer build(const Case &c) {
    CaptureStderr();
    CaptureStdout();
    layer l = make_convolutional_layer(c.batch, 1, c.h, c.w, c.c, c.n, 1, c.size, c.stride, c.stride, 1, c.size / 2,
                                       c.a, c.bn, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, 1);
    GetCapturedStdout();
    GetCapturedStderr();
    l.train = 0;
    const auto bias = random_vector(l.n, 51, -.5f, .5f);
    std::copy(bias.begin(), bias.end(), l.biases);
    return l;
}

class ConvCachePacked : public qxtest::ThreadCountRestored {};

TEST_F(ConvCachePacked, KeptWeightsGiveTheBitsOfTheLayerWithoutCacheOnEveryThreadCount) {
    for (const Case &c : kCases) {
        OwnedLayer l(build(c));
        expect_kept_weights_give_uncached_bits(l.l, c.what, convolutional_packed_weights);
    }
}

TEST_F(ConvCachePacked, ChangedWeightsReachTheNextForward) {
    const std::function<void(layer &)> writers[] = {
        [](layer &l) {  // an update
            const auto g = random_vector(l.nweights, 61, -.5f, .5f);
            std::copy(g.begin(), g.end(), l.weight_updates);
            update_convolutional_layer(l, 1, .1f, .9f, .0005f);
        },
        [](layer &l) {  // one weight, announced
            l.weights[l.nweights / 3] += .75f;
            convolutional_parameters_changed(l);
        },
        [](layer &l) {  // every weight, unannounced: seen in the sampled weights
            for (int i = 0; i < l.nweights; ++i) l.weights[i] *= -1.f;
        },
    };
    for (const Case &c : kCases)
        for (const auto &write : writers) {
            OwnedLayer l(build(c));
            std::vector<float> x = random_vector(static_cast<size_t>(l->inputs) * l->batch, 9, -1.f, 1.f);
            const std::vector<float> before = layer_forward(l.l, x);
            write(l.l);
            const std::vector<float> got = layer_forward(l.l, x);
            EXPECT_FALSE(same_bits(before, got)) << c.what;
            EXPECT_TRUE(same_bits(layer_forward_uncached(l.l, x), got)) << c.what;
        }
}

}  // namespace qxt_layers_convolutional_test_conv_cache_packed
}  // namespace
