// A detector-shaped network end to end: convolution, max-pool (stride 2 and the stride-1 spatial-pyramid form),
// route with groups, a weighted shortcut, upsample, dropout and a cost layer. It builds with the expected shapes,
// trains (forward, backward, update), its input gradient agrees with finite differences, its weights round-trip
// bit for bit, and a resize gives the network a fresh build at that size would be.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "network/network.h"
#include "network/parser.h"
#include "core/random.h"
#include "test_network_util.h"
#include "network/weights.h"

namespace {
namespace qxt_network_test_network_detector {

struct Options {
    int width = 32;
    int height = 32;
    bool batch_normalize = true;
    const char *activation = "leaky";
    const char *dropout = "0.5";
};

std::string detector_cfg(const Options &o) {
    std::string bn = o.batch_normalize ? "batch_normalize=1\n" : "";
    std::string act = std::string("activation=") + o.activation + "\n";
    std::string conv = "[convolutional]\n" + bn + act;
    return "[net]\nbatch=2\nsubdivisions=1\nwidth=" + std::to_string(o.width) +
           "\nheight=" + std::to_string(o.height) +
           "\nchannels=3\nlearning_rate=0.01\nmomentum=0.9\ndecay=0.0005\n" +
           conv + "filters=8\nsize=3\npad=1\n" +                                         // 0
           "[maxpool]\nsize=2\nstride=2\n" +                                             // 1
           conv + "filters=16\nsize=3\npad=1\n" +                                        // 2
           "[route]\nlayers=-1\ngroups=2\ngroup_id=1\n" +                                 // 3
           conv + "filters=8\nsize=3\npad=1\n" +                                         // 4
           "[shortcut]\nfrom=-2\nweights_type=per_channel\nactivation=linear\n" +        // 5
           "[maxpool]\nsize=5\nstride=1\n" +                                             // 6
           "[route]\nlayers=-2\n" +                                                      // 7
           "[maxpool]\nsize=9\nstride=1\n" +                                             // 8
           "[route]\nlayers=-1,-3,-4\n" +                                                // 9
           conv + "filters=8\nsize=1\n" +                                                // 10
           "[dropout]\nprobability=" + o.dropout + "\n" +                                // 11
           "[upsample]\nstride=2\n" +                                                    // 12
           "[route]\nlayers=-1,0\n" +                                                    // 13
           "[convolutional]\nfilters=4\nsize=1\nactivation=linear\n" +                   // 14
           "[cost]\ntype=sse\n";                                                          // 15
}

network build(const Options &o, const char *name) {
    std::string path = qxtest::write_file(name, detector_cfg(o));
    return parse_network_cfg(path.c_str());
}

std::vector<float> ramp(size_t n, float scale, float phase) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * scale + phase);
    return v;
}

// One training pass: forward with the truth, backward into `input_delta` (cleared first). Returns the cost.
float train_pass(network net, std::vector<float> &input, std::vector<float> &truth, std::vector<float> &input_delta) {
    std::fill(input_delta.begin(), input_delta.end(), 0.0f);
    network_state state{};
    state.net = net;
    state.input = input.data();
    state.truth = truth.data();
    state.delta = input_delta.data();
    state.train = 1;
    forward_network(net, state);
    float cost = get_network_cost(net);
    backward_network(net, state);
    return cost;
}

// A [net] section for a square single-image input.
std::string square_net(int size, int channels) {
    return "[net]\nbatch=1\nwidth=" + std::to_string(size) + "\nheight=" + std::to_string(size) +
           "\nchannels=" + std::to_string(channels) + "\n";
}

// Builds a network from a cfg text, keeping the builder's standard-output lines out of the test log (or in *out).
network build_quietly(const std::string &name, const std::string &body, int batch = 0, std::string *out = nullptr) {
    std::string path = qxtest::write_file(name, body);
    testing::internal::CaptureStdout();
    network net = parse_network_cfg_custom(path.c_str(), batch, 0);
    std::string printed = testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    return net;
}

TEST(DetectorNetwork, BuildsWithTheShapesOfItsSections) {
    network net = build(Options{}, "shapes.cfg");
    const struct {
        int layer;
        LAYER_TYPE type;
        int w, h, c;
    } expected[] = {
        {0, LAYER_CONVOLUTIONAL, 32, 32, 8}, {1, LAYER_MAXPOOL, 16, 16, 8},   {2, LAYER_CONVOLUTIONAL, 16, 16, 16},
        {3, LAYER_ROUTE, 16, 16, 8},         {4, LAYER_CONVOLUTIONAL, 16, 16, 8}, {5, LAYER_SHORTCUT, 16, 16, 8},
        {6, LAYER_MAXPOOL, 16, 16, 8},       {7, LAYER_ROUTE, 16, 16, 8},     {8, LAYER_MAXPOOL, 16, 16, 8},
        {9, LAYER_ROUTE, 16, 16, 24},        {10, LAYER_CONVOLUTIONAL, 16, 16, 8}, {11, LAYER_DROPOUT, 16, 16, 8},
        {12, LAYER_UPSAMPLE, 32, 32, 8},     {13, LAYER_ROUTE, 32, 32, 16},   {14, LAYER_CONVOLUTIONAL, 32, 32, 4},
    };
    ASSERT_EQ(net.n, 16);
    for (const auto &e : expected) {
        const layer &l = net.layers[e.layer];
        EXPECT_EQ(l.type, e.type) << e.layer;
        EXPECT_EQ(l.out_w, e.w) << e.layer;
        EXPECT_EQ(l.out_h, e.h) << e.layer;
        EXPECT_EQ(l.out_c, e.c) << e.layer;
        EXPECT_EQ(l.outputs, l.out_w * l.out_h * l.out_c) << e.layer;
        if (e.layer > 0 && e.type != LAYER_ROUTE) {  // a route takes its inputs from the layers it names
            const layer &prev = net.layers[e.layer - 1];
            EXPECT_EQ(l.inputs, prev.outputs) << e.layer;
        }
        EXPECT_EQ(l.train, 1) << e.layer;
    }
    // The dropout works in place on the convolution before it; the per-channel shortcut has (1 + 1)·8 weights.
    EXPECT_EQ(net.layers[11].output, net.layers[10].output);
    EXPECT_EQ(net.layers[11].delta, net.layers[10].delta);
    EXPECT_EQ(net.layers[5].nweights, 16);
    EXPECT_EQ(net.outputs, 32 * 32 * 4);
    EXPECT_EQ(net.output, net.layers[14].output);
    free_network(net);
}

// Every gradient a layer keeps is cleared by the next training pass: two passes over the same batch without an
// update give the same input gradient (a route or upsample gradient carried over would double it).
TEST(DetectorNetwork, TrainingPassesDoNotCarryGradients) {
    qx_srand(7);
    network net = build(Options{.dropout = "0"}, "passes.cfg");
    std::vector<float> x = ramp(static_cast<size_t>(net.inputs) * net.batch, 0.37f, 0.1f);
    std::vector<float> truth = ramp(static_cast<size_t>(net.outputs) * net.batch, 0.11f, 1.0f);
    std::vector<float> d1(x.size()), d2(x.size());
    float c1 = train_pass(net, x, truth, d1);
    float c2 = train_pass(net, x, truth, d2);
    EXPECT_TRUE(std::isfinite(c1));
    EXPECT_GT(c1, 0.0f);
    EXPECT_EQ(c1, c2);
    double norm = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(d1[i], d2[i]) << i;
        norm += std::fabs(d1[i]);
    }
    EXPECT_GT(norm, 0.0);
    free_network(net);
}

// The sse cost is Σ(t − y)² and the gradients are deltas (t − y): the input delta is −½ ∂cost/∂input.
// Linear activations and no batch normalization keep the network differentiable where the probes land.
TEST(DetectorNetwork, InputGradientMatchesFiniteDifferences) {
    qx_srand(11);
    Options o;
    o.batch_normalize = false;
    o.activation = "linear";
    o.dropout = "0";
    network net = build(o, "fd.cfg");
    std::vector<float> x = ramp(static_cast<size_t>(net.inputs) * net.batch, 0.53f, 0.3f);
    std::vector<float> truth = ramp(static_cast<size_t>(net.outputs) * net.batch, 0.07f, 2.0f);
    std::vector<float> delta(x.size());
    train_pass(net, x, truth, delta);
    // The layer's own cost is a float sum over thousands of terms: too coarse for a difference quotient.
    auto cost = [&] {
        const float *y = network_predict(net, x.data());
        double sum = 0;
        for (size_t k = 0; k < truth.size(); ++k) sum += (static_cast<double>(truth[k]) - y[k]) * (truth[k] - y[k]);
        return sum;
    };
    const float eps = 1e-2f;
    for (size_t i : {size_t{0}, size_t{37}, size_t{700}, size_t{1023}, size_t{2048 + 511}, x.size() - 1}) {
        float keep = x[i];
        x[i] = keep + eps;
        double plus = cost();
        x[i] = keep - eps;
        double minus = cost();
        x[i] = keep;
        double numeric = -(plus - minus) / (2.0 * eps) / 2.0;
        EXPECT_NEAR(delta[i], numeric, 2e-2 * std::fabs(numeric) + 2e-3) << "input " << i;
    }
    free_network(net);
}

// Train one step, save, load into a fresh build: the outputs agree bit for bit and saving again gives the same
// bytes (convolution with batch normalization, the shortcut's weights and the plain convolution all travel).
TEST(DetectorNetwork, WeightsRoundTripBitExactly) {
    qx_srand(3);
    network a = build(Options{}, "trip_a.cfg");
    std::vector<float> x = ramp(static_cast<size_t>(a.inputs) * a.batch, 0.29f, 0.7f);
    std::vector<float> truth = ramp(static_cast<size_t>(a.outputs) * a.batch, 0.05f, 0.4f);
    std::vector<float> delta(x.size());
    train_pass(a, x, truth, delta);
    // As a training step counts: the batch is seen, then the update runs for iteration 1.
    *a.seen += static_cast<uint64_t>(a.batch) * a.subdivisions;
    ++*a.current_iteration;
    update_network(a);
    // The shortcut learnt: its weights left 1.0.
    bool moved = false;
    for (int k = 0; k < a.layers[5].nweights; ++k) moved = moved || a.layers[5].weights[k] != 1.0f;
    EXPECT_TRUE(moved);

    std::string first = qxtest::temp_dir() + "/trip1.weights";
    std::string second = qxtest::temp_dir() + "/trip2.weights";
    testing::internal::CaptureStdout();
    save_weights(a, first.c_str());
    std::string printed = testing::internal::GetCapturedStdout();
    // The writer lists the shortcut's weights before storing them.
    EXPECT_NE(printed.find(", "), std::string::npos);
    EXPECT_NE(printed.find(" l.nweights = 16 \n\n"), std::string::npos) << printed;
    network b = build(Options{}, "trip_b.cfg");
    load_weights(&b, first.c_str());
    EXPECT_EQ(*b.seen, *a.seen);

    const size_t out = static_cast<size_t>(a.outputs) * a.batch;
    std::vector<float> ya(network_predict(a, x.data()), network_predict(a, x.data()) + out);
    const float *yb = network_predict(b, x.data());
    for (size_t i = 0; i < out; ++i) ASSERT_EQ(ya[i], yb[i]) << i;

    save_weights(b, second.c_str());
    EXPECT_EQ(qxtest::read_bytes(first), qxtest::read_bytes(second));
    // Header (20 bytes) and the blocks counted from the cfg alone.
    const size_t floats = (8 + 3 * 8 + 8 * 3 * 9) + (16 + 3 * 16 + 16 * 8 * 9) + (8 + 3 * 8 + 8 * 8 * 9) + 16 +
                          (8 + 3 * 8 + 8 * 24) + (4 + 4 * 16);
    EXPECT_EQ(qxtest::read_bytes(first).size(), 20 + 4 * floats);
    free_network(a);
    free_network(b);
}

// Resizing re-chains every kind (routes read their resized inputs, the dropout follows its predecessor's new
// arrays) and predicts what a fresh build at that size predicts with the same weights.
TEST(DetectorNetwork, ResizeMatchesAFreshBuild) {
    qx_srand(5);
    network a = build(Options{}, "resize_a.cfg");
    std::string path = qxtest::temp_dir() + "/resize.weights";
    save_weights(a, path.c_str());
    resize_network(&a, 64, 48);
    Options big;
    big.width = 64;
    big.height = 48;
    network b = build(big, "resize_b.cfg");
    load_weights(&b, path.c_str());
    ASSERT_EQ(a.n, b.n);
    for (int i = 0; i < a.n; ++i) {
        EXPECT_EQ(a.layers[i].out_w, b.layers[i].out_w) << i;
        EXPECT_EQ(a.layers[i].out_h, b.layers[i].out_h) << i;
        EXPECT_EQ(a.layers[i].out_c, b.layers[i].out_c) << i;
        EXPECT_EQ(a.layers[i].outputs, b.layers[i].outputs) << i;
        EXPECT_EQ(a.layers[i].inputs, b.layers[i].inputs) << i;
    }
    EXPECT_EQ(a.layers[11].output, a.layers[10].output);
    EXPECT_EQ(a.layers[11].delta, a.layers[10].delta);
    EXPECT_EQ(a.w, 64);
    EXPECT_EQ(a.h, 48);

    const size_t in = static_cast<size_t>(b.layers[0].inputs) * b.batch;
    const size_t out = static_cast<size_t>(b.layers[14].outputs) * b.batch;
    std::vector<float> x = ramp(in, 0.19f, 0.2f);
    std::vector<float> ya(network_predict(a, x.data()), network_predict(a, x.data()) + out);
    const float *yb = network_predict(b, x.data());
    for (size_t i = 0; i < out; ++i) ASSERT_EQ(ya[i], yb[i]) << i;

    // And it trains at the new size.
    std::vector<float> truth = ramp(out, 0.05f, 0.4f), delta(in);
    EXPECT_TRUE(std::isfinite(train_pass(a, x, truth, delta)));
    free_network(a);
    free_network(b);
}

}  // namespace qxt_network_test_network_detector
}  // namespace

namespace {
namespace qxt_network_test_network_detector {

std::string head_cfg(int size) {
    return square_net(size, 3) +
           "[convolutional]\nfilters=4\nsize=3\nstride=2\npad=1\nactivation=leaky\n"
           "[maxpool]\nsize=2\nstride=2\n"
           "[convolutional]\nfilters=4\nsize=1\nactivation=leaky\n"
           "[route]\nlayers=-1,-2\n"
           "[convolutional]\nfilters=18\nsize=1\nactivation=linear\n"
           "[vorn]\nmask=0,1,2\nanchors=10,14,23,27,37,58\nclasses=1\nnum=3\n";
}

network build_head(int size, std::string *out = nullptr) {
    return build_quietly("head" + std::to_string(size) + ".cfg", head_cfg(size), 1, out);
}

// The route is resized after both of its inputs and the head follows the new grid.
TEST(DetectorNetwork, ResizeWithRouteAndAnchorHead) {
    network a = build_head(64);
    resize_network(&a, 608, 608);
    network b = build_head(608);
    EXPECT_EQ(a.w, 608);
    EXPECT_EQ(a.h, 608);
    for (int i = 0; i < a.n; ++i) {
        EXPECT_EQ(a.layers[i].out_w, b.layers[i].out_w) << i;
        EXPECT_EQ(a.layers[i].out_h, b.layers[i].out_h) << i;
        EXPECT_EQ(a.layers[i].outputs, b.layers[i].outputs) << i;
    }
    EXPECT_EQ(a.layers[5].w, 152);
    EXPECT_EQ(a.outputs, 152 * 152 * 18);
    std::vector<float> x(608 * 608 * 3, 0.5f);
    EXPECT_EQ(network_predict(a, x.data()), a.layers[5].output);
    free_network(a);
    free_network(b);
}

TEST(DetectorNetwork, HeadNetworkSizeMustBeAMultipleOf32) {
    const struct {
        int size;
        bool warned;
    } cases[] = {{100, true}, {416, false}};
    for (const auto &c : cases) {
        std::string printed;
        network net = build_head(c.size, &printed);
        EXPECT_EQ(printed.find("Warning: width=" + std::to_string(c.size) + " and height=" + std::to_string(c.size) +
                               " in cfg-file must be divisible by 32") != std::string::npos,
                  c.warned)
            << printed;
        free_network(net);
    }
}

}  // namespace qxt_network_test_network_detector
}  // namespace

namespace {
namespace qxt_network_test_network_detector {

// Layers before the last stopbackward=1 are frozen: a shortcut that reads one of them in a training pass must
// not write into a gradient the frozen layer does not have.
TEST(DetectorNetwork, ReferencesIntoFrozenLayersTrain) {
    network net = build_quietly(
        "frozen.cfg", "[net]\nbatch=2\nwidth=8\nheight=8\nchannels=2\n"
                      "[convolutional]\nfilters=4\nsize=3\npad=1\nactivation=leaky\n"
                      "[convolutional]\nfilters=4\nsize=3\npad=1\nactivation=leaky\n"
                      "[convolutional]\nfilters=4\nsize=1\nactivation=leaky\nstopbackward=1\n"
                      "[shortcut]\nfrom=0,1\nactivation=linear\n"
                      "[route]\nlayers=-1,2\n"
                      "[convolutional]\nfilters=2\nsize=1\nactivation=linear\n"
                      "[cost]\n");
    EXPECT_EQ(net.layers[0].train, 0);
    EXPECT_EQ(net.layers[1].train, 0);
    EXPECT_EQ(net.layers[3].train, 1);
    // The shortcut's second input is frozen and has no gradient array to add into.
    EXPECT_EQ(net.layers[1].delta, nullptr);
    std::vector<float> x = ramp(8 * 8 * 2 * 2, 0.3f, 0.0f), truth = ramp(8 * 8 * 2 * 2, 0.2f, 1.0f);
    std::vector<float> delta(x.size());
    EXPECT_TRUE(std::isfinite(train_pass(net, x, truth, delta)));
    // The backward pass ended at the stopbackward layer: nothing reached the network input.
    for (float d : delta) ASSERT_EQ(d, 0.0f);
    free_network(net);
}

}  // namespace qxt_network_test_network_detector
}  // namespace

namespace {
namespace qxt_network_test_network_detector {

// A frozen layer that a later route reads gets its gradient array only after the build loop; the dropout that
// works in place on it must name that array, not own one of its own.
TEST(DetectorNetwork, InPlaceLayersFollowFrozenPredecessors) {
    network net = build_quietly(
        "frozen_dropout.cfg", "[net]\nbatch=2\nwidth=8\nheight=8\nchannels=2\n"
                              "[convolutional]\nfilters=4\nsize=3\npad=1\nactivation=leaky\n"
                              "[dropout]\nprobability=0.5\n"
                              "[convolutional]\nfilters=4\nsize=1\nactivation=leaky\n"
                              "[dropout]\nprobability=0.5\nstopbackward=1\n"
                              "[route]\nlayers=0,2\n"
                              "[empty]\n"
                              "[cost]\n");
    ASSERT_NE(net.layers[0].delta, nullptr);
    EXPECT_EQ(net.layers[1].delta, net.layers[0].delta);
    EXPECT_EQ(net.layers[1].output, net.layers[0].output);
    // The dropout that carries stopbackward is not frozen itself; its frozen predecessor is read by the route.
    ASSERT_NE(net.layers[2].delta, nullptr);
    EXPECT_EQ(net.layers[3].delta, net.layers[2].delta);
    EXPECT_EQ(net.layers[5].delta, net.layers[4].delta);
    std::vector<float> x = ramp(8 * 8 * 2 * 2, 0.3f, 0.0f), truth = ramp(8 * 8 * 8 * 2, 0.2f, 1.0f);
    std::vector<float> delta(x.size());
    EXPECT_TRUE(std::isfinite(train_pass(net, x, truth, delta)));
    free_network(net);
}

}  // namespace qxt_network_test_network_detector
}  // namespace

namespace {
namespace qxt_network_test_network_detector {

std::string antialiased_cfg(int size) {
    return square_net(size, 2) +
           "[convolutional]\nfilters=4\nsize=3\nstride=2\npad=1\nactivation=leaky\nantialiasing=1\n"
           "[maxpool]\nsize=2\nstride=2\nantialiasing=1\n"
           "[convolutional]\nfilters=3\nsize=3\npad=1\nactivation=linear\n";
}

// After an anti-aliased layer the next one reads the blur's strided output, in a resize as in a build.
TEST(DetectorNetwork, ResizeChainsTheBlurOfAntialiasedLayers) {
    network a = build_quietly("aa16.cfg", antialiased_cfg(16), 1);
    std::string path = qxtest::temp_dir() + "/aa.weights";
    testing::internal::CaptureStderr();
    save_weights(a, path.c_str());
    resize_network(&a, 32, 32);
    network b = build_quietly("aa32.cfg", antialiased_cfg(32), 1);
    load_weights(&b, path.c_str());
    testing::internal::GetCapturedStderr();
    for (int i = 0; i < a.n; ++i) {
        EXPECT_EQ(a.layers[i].w, b.layers[i].w) << i;
        EXPECT_EQ(a.layers[i].inputs, b.layers[i].inputs) << i;
        EXPECT_EQ(a.layers[i].outputs, b.layers[i].outputs) << i;
    }
    EXPECT_EQ(a.layers[2].w, 8);
    std::vector<float> x = ramp(32 * 32 * 2, 0.41f, 0.5f);
    const size_t out = static_cast<size_t>(b.layers[2].outputs);
    std::vector<float> ya(network_predict(a, x.data()), network_predict(a, x.data()) + out);
    const float *yb = network_predict(b, x.data());
    for (size_t i = 0; i < out; ++i) ASSERT_EQ(ya[i], yb[i]) << i;
    free_network(a);
    free_network(b);
}

}  // namespace qxt_network_test_network_detector
}  // namespace
