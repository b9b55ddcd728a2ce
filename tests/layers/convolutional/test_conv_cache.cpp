// What the convolution's host forward keeps between calls (filters prepared for Winograd, folded batch-norm
// statistics): the kept path gives the bits of the path that prepares everything on the call, on every thread
// count, and every writer of the parameters makes the next forward see the new values.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "layers/convolutional/convolutional_cache.h"
#include "layers/convolutional/convolutional_layer.h"
#include "network/network.h"
#include "network/weights.h"
#include "test_conv_util.h"
#include "test_threads_restored.h"

namespace {
namespace qxt_layers_convolutional_test_conv_cache {

using namespace convtest;

struct Case {
    int batch, c, h, w, n, bn;
    ACTIVATION a;
    const char *what;
};

// 3x3 stride-1 layers that take Winograd's path: kept filters from 64 tiles up (by blocks, or by fused items
// when too deep for blocks), from 32 on several threads; 13x13 transforms them on every call.
const Case kCases[] = {
    {1, 16, 32, 32, 16, 0, LEAKY, "64 tiles, by blocks"},
    {2, 24, 33, 35, 20, 1, MISH, "odd sizes, batch 2, batch norm"},
    {1, 300, 33, 35, 160, 1, LEAKY, "too deep for blocks: fused items"},
    {1, 64, 26, 26, 96, 1, LEAKY, "26x26: kept on several threads"},
    {1, 64, 13, 13, 96, 0, RELU, "13x13: transformed on every call"},
};

layer build(const Case &c, layer *share = nullptr) {
    CaptureStderr();
    CaptureStdout();
    layer l = make_convolutional_layer(c.batch, 1, c.h, c.w, c.c, c.n, 1, 3, 1, 1, 1, 1, c.a, c.bn, 0, 0, 0, 0, 0,
                                       0, share, 0, 0, 1);
    GetCapturedStdout();
    GetCapturedStderr();
    if (share) return l;
    const auto bias = random_vector(l.n, 31, -.5f, .5f);
    std::copy(bias.begin(), bias.end(), l.biases);
    if (c.bn) {
        const auto scales = random_vector(l.n, 32, .5f, 1.5f), mean = random_vector(l.n, 33, -.2f, .2f);
        const auto variance = random_vector(l.n, 34, .5f, 2.f);
        std::copy(scales.begin(), scales.end(), l.scales);
        std::copy(mean.begin(), mean.end(), l.rolling_mean);
        std::copy(variance.begin(), variance.end(), l.rolling_variance);
    }
    return l;
}

std::vector<float> input_for(const layer &l, unsigned seed) {
    return random_vector(static_cast<size_t>(l.inputs) * l.batch, seed, -1.f, 1.f);
}

class ConvCache : public qxtest::ThreadCountRestored {};

TEST_F(ConvCache, KeptPathGivesTheBitsOfThePerCallPathOnEveryThreadCount) {
    for (const Case &c : kCases) {
        OwnedLayer l(build(c));
        l->train = 0;
        std::vector<float> x = input_for(l.l, 7);
        omp_set_num_threads(1);
        const std::vector<float> want = layer_forward_uncached(l.l, x);
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            // Twice: the first call prepares, the second only reads what was kept.
            for (int round = 0; round < 2; ++round)
                EXPECT_TRUE(same_bits(want, layer_forward(l.l, x)))
                    << c.what << ", " << threads << " threads, round " << round;
            EXPECT_TRUE(same_bits(want, layer_forward_uncached(l.l, x))) << c.what << ", uncached, " << threads;
        }
    }
}

struct Writer {
    const char *what;
    std::function<void(layer &)> write;
};

// Each writer changes the parameters after a first forward has filled the cache.
const Writer kWriters[] = {
    {"update",
     [](layer &l) {
         const auto g = random_vector(l.nweights, 41, -.5f, .5f), gb = random_vector(l.n, 42, -.5f, .5f);
         std::copy(g.begin(), g.end(), l.weight_updates);
         std::copy(gb.begin(), gb.end(), l.bias_updates);
         if (l.scale_updates) std::fill(l.scale_updates, l.scale_updates + l.n, .3f);
         update_convolutional_layer(l, 1, .1f, .9f, .0005f);
     }},
    {"batch-norm folded into the weights",
     [](layer &l) {
         if (l.batch_normalize) denormalize_convolutional_layer(l);
     }},
    {"one weight and the scales, announced",
     [](layer &l) {
         l.weights[l.nweights / 2 + 1] += .5f;
         if (l.scales) l.scales[0] *= 2;
         convolutional_parameters_changed(l);
     }},
    // A writer that forgets the call: a whole-array write still shows in the sampled weights.
    {"every weight rewritten, unannounced",
     [](layer &l) {
         for (int i = 0; i < l.nweights; ++i) l.weights[i] = -l.weights[i];
     }},
    {"a training forward moves the rolling statistics",
     [](layer &l) {
         if (!l.batch_normalize) return;
         std::vector<float> x = input_for(l, 43);
         layer_forward(l, x, 1);
     }},
};

TEST_F(ConvCache, EveryWriterIsSeenByTheNextForward) {
    for (const Case &c : kCases) {
        for (const Writer &w : kWriters) {
            OwnedLayer l(build(c));
            std::vector<float> x = input_for(l.l, 9);
            const std::vector<float> before = layer_forward(l.l, x);
            w.write(l.l);
            const std::vector<float> want = layer_forward_uncached(l.l, x), got = layer_forward(l.l, x);
            EXPECT_TRUE(same_bits(want, got)) << c.what << ", " << w.what;
        }
    }
}

// A layer that borrows another's parameters sees the owner's updates, through the owner's cache.
TEST_F(ConvCache, SharingLayerSeesTheOwnersUpdates) {
    const Case c = kCases[0];
    OwnedLayer owner(build(c));
    OwnedLayer borrower(build(c, &owner.l));
    ASSERT_EQ(borrower->forward_cache, owner->forward_cache);
    std::vector<float> x = input_for(owner.l, 11);
    const std::vector<float> first = layer_forward(borrower.l, x);
    kWriters[0].write(owner.l);
    const std::vector<float> after = layer_forward(borrower.l, x);
    EXPECT_FALSE(same_bits(first, after));
    EXPECT_TRUE(same_bits(layer_forward_uncached(owner.l, x), after));
}

// Network-wide writers: a weights file read over the layer, batch norm fused, weight averages applied.
TEST_F(ConvCache, NetworkWritersAreSeenByTheNextForward) {
    const Case c = kCases[1];
    const std::string path = ::testing::TempDir() + "conv_cache.weights";
    struct NetWriter {
        const char *what;
        std::function<void(network &)> write;
    } writers[] = {
        {"weights file", [&](network &net) { load_weights(&net, path.c_str()); }},
        {"batch norm fused", [](network &net) { fuse_conv_batchnorm(net); }},
        {"weight averages applied",
         [](network &net) {
             layer &l = net.layers[0];
             for (int i = 0; i < l.nweights; i += 7) l.weights_ema[i] = l.weights[i] + .25f;
             std::copy(l.biases, l.biases + l.n, l.biases_ema);
             if (l.scales_ema) std::copy(l.scales, l.scales + l.n, l.scales_ema);
             ema_apply(net);
         }},
    };
    {
        // The file holds other values than the layers below start with.
        network saved = make_network(1);
        saved.layers[0] = build(c);
        for (int i = 0; i < saved.layers[0].nweights; ++i) saved.layers[0].weights[i] *= -.5f;
        save_weights(saved, path.c_str());
        free_network(saved);
    }
    for (const NetWriter &w : writers) {
        network net = make_network(1);
        net.layers[0] = build(c);
        net.layers[0].train = 0;
        std::vector<float> x = input_for(net.layers[0], 13);
        const std::vector<float> before = layer_forward(net.layers[0], x);
        CaptureStdout();
        CaptureStderr();
        w.write(net);
        GetCapturedStderr();
        GetCapturedStdout();
        const std::vector<float> got = layer_forward(net.layers[0], x);
        EXPECT_FALSE(same_bits(before, got)) << w.what << ": the writer changed nothing";
        EXPECT_TRUE(same_bits(layer_forward_uncached(net.layers[0], x), got)) << w.what;
        free_network(net);
    }
}

}  // namespace qxt_layers_convolutional_test_conv_cache
}  // namespace
