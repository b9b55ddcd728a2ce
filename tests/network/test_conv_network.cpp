// Anti-aliased and XNOR convolutions inside a network: the builder chains the blur's halved size, a resized
// network computes what a network built at the new size computes, before and after packing the XNOR weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "network/network.h"
#include "network/parser.h"
#include "test_conv_util.h"
#include "test_network_util.h"
#include "network/weights.h"

namespace {
namespace qxt_network_test_conv_network {

using namespace convtest;

// Writes two small cfgs to files, parses them into networks and runs prediction or training passes
// over them. build captures the parser's output and hands the network to the test, which releases
// it with free_network; predict copies the last layer's output, so it can be compared with the
// result of a later pass. The resize test saves one network's weights, loads them into a network
// built at the new size and compares the outputs bytewise, with float weights first and after
// calculate_binary_weights second. Neither cfg has a loss layer, so the training tests write the
// last layer's delta themselves.
std::string cfg_text(int size, int antialiasing) {
    return "[net]\nbatch=2\nsubdivisions=1\nwidth=" + std::to_string(size) + "\nheight=" + std::to_string(size) +
           "\nchannels=3\nlearning_rate=0.01\nmomentum=0.9\ndecay=0.0005\n"
           "[convolutional]\nfilters=4\nsize=3\nstride=2\npad=1\nactivation=leaky\nantialiasing=" +
           std::to_string(antialiasing) + "\n"
           "[convolutional]\nxnor=1\nfilters=32\nsize=3\nstride=1\npad=1\nactivation=leaky\n"
           "[convolutional]\nxnor=1\nfilters=4\nsize=1\nstride=1\nactivation=linear\n"
           "[convolutional]\nfilters=2\nsize=3\nstride=1\npad=1\ndilation=2\nactivation=swish\n";
}

// With momentum=0 and decay=0 a weight can move only through its gradient, so a changed weight
// proves that the backward pass reached the layer.
std::string dense_cfg() {
    return "[net]\nbatch=2\nsubdivisions=1\nwidth=4\nheight=4\nchannels=2\nlearning_rate=0.1\nmomentum=0\n"
           "decay=0\n"
           "[implicit]\nfilters=8\n"
           "[local]\nfilters=2\nsize=1\nstride=1\nactivation=linear\n"
           "[connected]\noutput=3\nactivation=leaky\n";
}

network build(int size, int antialiasing) {
    // Both parameters are part of the file name, so the cfgs for 12 and 20 do not overwrite one
    // another.
    const std::string path = qxtest::write_file(
        "conv_family_" + std::to_string(size) + "_" + std::to_string(antialiasing) + ".cfg",
        cfg_text(size, antialiasing));
    // GoogleTest allows one active capture per stream. A caller must therefore end its own capture
    // before calling build.
    CaptureStdout();
    CaptureStderr();
    network net = parse_network_cfg(path.c_str());
    GetCapturedStderr();
    GetCapturedStdout();
    return net;
}

// x must hold net.inputs * net.batch floats. The result covers the whole batch, not just the first
// picture.
std::vector<float> predict(network &net, std::vector<float> &x) {
    network_predict(net, x.data());
    const layer &last = net.layers[net.n - 1];
    return std::vector<float>(last.output, last.output + (size_t)last.outputs * last.batch);
}

TEST(ConvNetwork, AntialiasedLayerTrainsInsideANetwork) {
    network a = build(12, 1);
    ASSERT_EQ(a.n, 4);
    // The cfg asks for stride=2, which alone would give (12 + 2 - 3) / 2 + 1 = 6. The convolution
    // keeps 12 and leaves the halving to the blur.
    EXPECT_EQ(a.layers[0].out_w, 12);  // the stride-1 convolution ...
    EXPECT_EQ(a.layers[1].w, 6);       // ... whose blur halves what the next layer reads
    EXPECT_EQ(a.layers[1].inputs, a.layers[0].input_layer->outputs);

    // One training step through every layer (the blur's backward, the float XNOR path, swish).
    auto x = random_vector((size_t)a.inputs * a.batch, 1);
    network_state s{};
    s.net = a;
    s.input = x.data();
    s.train = 1;
    forward_network(a, s);
    layer &last = a.layers[a.n - 1];
    // Must follow the forward pass, which clears the deltas. The pattern runs through -0.02,
    // -0.01, 0, 0.01, 0.02 and repeats.
    for (int i = 0; i < last.outputs * last.batch; ++i) last.delta[i] = 0.01f * (i % 5) - 0.02f;
    backward_network(a, s);
    update_network(a);
    // The first layer is the last one the gradient reaches, so a NaN or infinity arising further
    // up would show in its weights.
    for (int i = 0; i < a.layers[0].nweights; ++i) ASSERT_TRUE(std::isfinite(a.layers[0].weights[i]));
    free_network(a);
}

TEST(ConvNetwork, ResizedXnorAndDilatedLayersMatchAFreshBuild) {
    network a = build(12, 0);
    const std::string weights = qxtest::temp_dir() + "/conv_family.weights";
    CaptureStderr();
    // Saved before the resize and loaded into b below, so both networks hold the same weights and
    // a difference in output points to the resize.
    save_weights(a, weights.c_str());
    GetCapturedStderr();

    CaptureStderr();
    CaptureStdout();
    resize_network(&a, 20, 20);
    GetCapturedStdout();
    GetCapturedStderr();
    network b = build(20, 0);
    CaptureStderr();
    load_weights(&b, weights.c_str());
    GetCapturedStderr();
    for (int i = 0; i < a.n; ++i) {
        EXPECT_EQ(a.layers[i].out_w, b.layers[i].out_w) << i;
        // Scratch memory has to grow with the picture; a size left over from 12 x 12 would be too
        // small for the passes below.
        EXPECT_EQ(a.layers[i].workspace_size, b.layers[i].workspace_size) << i;
    }

    auto x = random_vector((size_t)b.inputs * b.batch, 2);
    auto float_a = predict(a, x), float_b = predict(b, x);
    ASSERT_EQ(float_a.size(), float_b.size());
    // Compared as bytes, without tolerance: even a 0 against a -0 would count as a difference.
    EXPECT_EQ(std::memcmp(float_a.data(), float_b.data(), float_a.size() * sizeof(float)), 0);

    calculate_binary_weights(a);
    calculate_binary_weights(b);
    auto packed_a = predict(a, x), packed_b = predict(b, x);
    EXPECT_EQ(std::memcmp(packed_a.data(), packed_b.data(), packed_a.size() * sizeof(float)), 0);
    // Two identical NaNs would pass the byte comparison, so finiteness is checked separately.
    for (float v : packed_a) ASSERT_TRUE(std::isfinite(v));

    free_network(a);
    free_network(b);
}

TEST(ConvNetwork, LocalConnectedAndImplicitLayersLearn) {
    const std::string path = qxtest::write_file("dense_family.cfg", dense_cfg());
    CaptureStdout();
    CaptureStderr();
    network net = parse_network_cfg(path.c_str());
    GetCapturedStderr();
    GetCapturedStdout();
    ASSERT_EQ(net.n, 3);
    std::vector<std::vector<float>> before;
    // Six weights are sampled from each layer, so a layer in dense_cfg must not have fewer; the
    // implicit one has 8.
    for (int i = 0; i < 3; ++i) before.emplace_back(net.layers[i].weights, net.layers[i].weights + 6);
    auto x = random_vector((size_t)net.inputs * net.batch, 3);
    network_state s{};
    s.net = net;
    s.input = x.data();
    s.train = 1;
    // The second round gives the zero check its force: the last delta still holds the 0.5 of the
    // first round unless forward_network clears it.
    for (int step = 0; step < 2; ++step) {
        forward_network(net, s);
        for (int k = 0; k < 3; ++k) {
            const layer &l = net.layers[k];
            // The driver cleared every gradient before the layers wrote theirs.
            for (int i = 0; i < l.outputs * l.batch; ++i) ASSERT_EQ(l.delta[i], 0.f) << k;
        }
        layer &last = net.layers[2];
        for (int i = 0; i < last.outputs * last.batch; ++i) last.delta[i] = 0.5f;
        backward_network(net, s);
        *net.seen += (uint64_t)net.batch * net.subdivisions;
        *net.current_iteration += 1;
        update_network(net);
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(std::memcmp(before[i].data(), net.layers[i].weights, 6 * sizeof(float)), 0) << "layer " << i;
    free_network(net);
}

}  // namespace qxt_network_test_conv_network
}  // namespace
