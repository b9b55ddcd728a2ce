// The host inference pass's joined layers (network_inference.h): which shortcuts join the convolution before them,
// which routes are read in place, that the joined pass gives the bits of the separate passes on every thread
// count, and that forward_network keeps every output.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <string>
#include <vector>

#include "../test_network_util.h"
#include "core/cpu_features.h"
#include "core/random.h"
#include "network/network.h"
#include "network/network_inference.h"
#include "network/parser.h"

namespace {
namespace qxt_network_test_network_inference {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

network inference_test_net(const std::string &text, const char *name) {
    const std::string cfg = qxtest::write_file(name, text);
    qx_srand(5);
    CaptureStdout();
    CaptureStderr();
    network net = parse_network_cfg_custom(cfg.c_str(), 0, 0);
    GetCapturedStderr();
    GetCapturedStdout();
    return net;
}

std::string inference_conv(int filters, int size, int stride, const char *activation, bool bn = true) {
    return "[convolutional]\nbatch_normalize=" + std::string(bn ? "1" : "0") + "\nfilters=" + std::to_string(filters) +
           "\nsize=" + std::to_string(size) + "\nstride=" + std::to_string(stride) + "\npad=1\nactivation=" +
           activation + "\n\n";
}

std::string inference_shortcut(const char *from, const char *activation, const char *extra = "") {
    return std::string("[shortcut]\nfrom=") + from + "\nactivation=" + activation + "\n" + extra + "\n";
}

const char *kInferenceNet = "[net]\nbatch=2\nwidth=8\nheight=8\nchannels=4\n\n";

struct JoinCase {
    const char *what;
    std::string layers;
    std::vector<int> joined;
};

// What the plan joins, and what it must leave to the separate passes.
TEST(NetworkInference, ShortcutsJoinOnlyWhereNothingElseReadsTheConvolution) {
    const std::string c8 = inference_conv(8, 3, 1, "leaky");
    const JoinCase cases[] = {
        {"a residual block", c8 + c8 + inference_shortcut("-2", "linear"), {1}},
        {"two blocks in a row", c8 + c8 + inference_shortcut("-2", "linear") + c8 + inference_shortcut("-2", "leaky"),
         {1, 3}},
        {"the convolution read again by a route",
         c8 + c8 + inference_shortcut("-2", "linear") + "[route]\nlayers=-2\n\n", {}},
        {"the convolution read by a later shortcut",
         c8 + c8 + inference_shortcut("-2", "linear") + c8 + inference_shortcut("-3", "linear"), {3}},
        {"the shortcut adding the convolution to itself", c8 + c8 + inference_shortcut("-1", "linear"), {}},
        {"a weighted shortcut", c8 + c8 + inference_shortcut("-2", "linear", "weights_type=per_feature\n"), {}},
        {"an earlier output of other channels",
         inference_conv(4, 3, 1, "leaky") + c8 + inference_shortcut("-2", "linear"), {}},
        {"an activation over the channels", c8 + inference_conv(8, 3, 1, "normalize_channels") +
                                                inference_shortcut("-2", "linear"),
         {}},
        {"no shortcut", c8 + c8 + c8, {}},
    };
    for (const JoinCase &c : cases) {
        network net = inference_test_net(kInferenceNet + c.layers, "join.cfg");
        std::vector<int> joined;
        for (int i = 0; i < net.n; ++i)
            if (shortcut_joins_convolution(net, i)) joined.push_back(i);
        EXPECT_EQ(joined, c.joined) << c.what;
        free_network(net);
    }
}

struct RouteCase {
    const char *what;
    std::string net, layers;
    int route;
    long offset;  // into the input layer's output where the route reads in place; -1: it copies
};

// Where a route's next layer reads the route's input in place: one input, its slice whole in that input's array.
TEST(NetworkInference, RoutesReadInPlaceOnlyWhereTheirSliceLiesWhole) {
    const std::string batch1 = "[net]\nbatch=1\nwidth=8\nheight=8\nchannels=4\n\n";
    const std::string c8 = inference_conv(8, 3, 1, "leaky"), c4 = inference_conv(4, 3, 1, "leaky");
    const std::string half = "[route]\nlayers=-1\ngroups=2\ngroup_id=1\n\n";
    const RouteCase cases[] = {
        {"one input, no groups", kInferenceNet, c8 + "[route]\nlayers=-1\n\n" + c4, 1, 0},
        {"a group of a batch of one", batch1, c8 + half + c4, 1, 4 * 64},
        {"a group of a batch of two", kInferenceNet, c8 + half + c4, 1, -1},
        {"two inputs", kInferenceNet, c8 + c8 + "[route]\nlayers=-1,-2\n\n" + c4, 2, -1},
        {"read again by a later route", kInferenceNet, c8 + "[route]\nlayers=-1\n\n" + c4 + "[route]\nlayers=-2\n\n",
         1, -1},
        {"passed on by a dropout", kInferenceNet, c8 + "[route]\nlayers=-1\n\n[dropout]\nprobability=.5\n\n" + c4, 1,
         -1},
        {"the network's output", kInferenceNet, c8 + "[route]\nlayers=-1\n\n", 1, -1},
    };
    for (const RouteCase &c : cases) {
        network net = inference_test_net(c.net + c.layers, "route.cfg");
        const float *in_place = route_reads_in_place(net, c.route);
        if (c.offset < 0) EXPECT_EQ(in_place, nullptr) << c.what;
        else EXPECT_EQ(in_place, net.layers[net.layers[c.route].input_layers[0]].output + c.offset) << c.what;
        free_network(net);
    }
}

struct AssembleCase {
    const char *what;
    std::string net, layers;
    std::vector<int> assembled;
};

// Which concatenating routes their inputs assemble in place: every input must be able to write into its slice.
TEST(NetworkInference, ConcatenatingRoutesAssembleOnlyWhereEveryInputWritesIntoThem) {
    const std::string batch1 = "[net]\nbatch=1\nwidth=8\nheight=8\nchannels=4\n\n";
    const std::string c8 = inference_conv(8, 3, 1, "leaky"), c4 = inference_conv(4, 3, 1, "leaky");
    const std::string pool = "[maxpool]\nsize=2\nstride=2\n\n", up = "[upsample]\nstride=2\n\n";
    const AssembleCase cases[] = {
        {"two convolutions", batch1, c8 + c4 + "[route]\nlayers=-1,-2\n\n" + c4, {2}},
        {"a batch of two", kInferenceNet, c8 + c4 + "[route]\nlayers=-1,-2\n\n" + c4, {}},
        {"groups", batch1, c8 + c8 + "[route]\nlayers=-1,-2\ngroups=2\ngroup_id=1\n\n" + c4, {}},
        {"an input named twice", batch1, c8 + "[route]\nlayers=-1,-1\n\n" + c4, {}},
        {"an input an earlier route took", batch1,
         c8 + c4 + "[route]\nlayers=-1,-2\n\n" + c4 + "[route]\nlayers=-1,-4\n\n" + c4, {2}},
        {"a route among the inputs", batch1, c8 + "[route]\nlayers=-1\n\n" + c4 + "[route]\nlayers=-1,-2\n\n" + c4,
         {}},
        {"an input passed on by a dropout", batch1,
         c8 + "[dropout]\nprobability=.5\n\n" + c4 + "[route]\nlayers=-1,-3\n\n" + c4, {}},
        {"a max-pool, an upsample and a shortcut", batch1,
         c8 + pool + up + c8 + inference_shortcut("-4", "linear") + "[route]\nlayers=-1,-3\n\n" + c4, {5}},
    };
    for (const AssembleCase &c : cases) {
        network net = inference_test_net(c.net + c.layers, "assemble.cfg");
        EXPECT_EQ(routes_assembled_in_place(net), c.assembled) << c.what;
        free_network(net);
    }
}

// A residual network whose joined convolutions run on each of the engine's kernels: the direct stride-2 kernel (4
// channels), the in-place 1x1 multiply, Winograd's transforms (16 channels of 16x16), image columns (8x8) and
// stride-2 panels; the shortcuts linear, leaky, swish and mish, the convolutions leaky, mish, swish and linear, over a
// batch of 2.
std::string residual_test_cfg() {
    return "[net]\nbatch=2\nwidth=32\nheight=32\nchannels=3\n\n" + inference_conv(4, 3, 1, "leaky") +  // 0: 32x32x4
           inference_conv(16, 3, 2, "leaky") +                                                       // 1: 16x16x16
           inference_conv(8, 1, 1, "leaky") + "[route]\nlayers=-3\n\n" +                             // 2, 3: layer 0
           inference_conv(16, 3, 2, "leaky") + inference_shortcut("-4", "linear") +                  // 4 + 5
           inference_conv(16, 1, 1, "mish", false) + inference_shortcut("-2", "leaky") +             // 6 + 7
           inference_conv(16, 3, 1, "swish") + inference_shortcut("-2", "swish") +                   // 8 + 9
           inference_conv(32, 3, 2, "leaky") +                                                       // 10: 8x8x32
           inference_conv(32, 3, 1, "linear") + inference_shortcut("-2", "linear") +                 // 11 + 12
           "[maxpool]\nsize=2\nstride=2\n\n[route]\nlayers=-2\n\n" +                                 // 13, 14
           inference_conv(32, 3, 2, "leaky") + inference_shortcut("-3", "mish") +                    // 15 + 16
           inference_conv(8, 1, 1, "linear", false);                                                 // 17
}

class NetworkInferenceBits : public ::testing::Test {
  protected:
    void TearDown() override {
        omp_set_num_threads(saved_threads_);
        force_cpu_features(-1, -1, -1);
    }
    int saved_threads_ = omp_get_max_threads();
};

// Every output of the separate passes, one layer after the other, as the layers' own forward passes give them.
std::vector<std::vector<float>> separate_passes(const network &net, float *input, int train) {
    network_state state{};
    state.net = net;
    state.input = input;
    state.train = train;
    state.workspace = net.workspace;
    std::vector<std::vector<float>> outputs;
    for (int i = 0; i < net.n; ++i) {
        state.index = i;
        const layer l = net.layers[i];
        l.forward(l, state);
        state.input = l.output;
        outputs.emplace_back(l.output, l.output + static_cast<size_t>(l.outputs) * l.batch);
    }
    return outputs;
}

// Half the channels of a batch of one, read in place by the convolution after the route, and a route of one input.
std::string routes_test_cfg() {
    return "[net]\nbatch=1\nwidth=16\nheight=16\nchannels=3\n\n" + inference_conv(32, 3, 1, "leaky") +
           "[route]\nlayers=-1\ngroups=2\ngroup_id=1\n\n" + inference_conv(16, 3, 1, "leaky") +
           "[route]\nlayers=-1\n\n" + inference_conv(16, 3, 1, "leaky") + inference_shortcut("-3", "linear") +
           inference_conv(8, 1, 1, "linear", false);
}

// Routes that concatenate, over a batch of one: of two convolutions (the first also read by a later route of its
// channels), of a convolution and the upsample before it, and one with a route among its inputs (it copies).
std::string concatenations_test_cfg() {
    return "[net]\nbatch=1\nwidth=16\nheight=16\nchannels=3\n\n" + inference_conv(16, 3, 1, "leaky") +  // 0
           inference_conv(8, 3, 1, "leaky") + "[route]\nlayers=-1,-2\n\n" +                           // 1, 2
           "[maxpool]\nsize=2\nstride=2\n\n" + inference_conv(8, 1, 1, "leaky") +                        // 3, 4
           "[upsample]\nstride=2\n\n" + inference_conv(8, 3, 1, "leaky") +                              // 5, 6
           "[route]\nlayers=-1,-2\n\n[route]\nlayers=-8\ngroups=2\ngroup_id=1\n\n" +                  // 7, 8
           inference_conv(8, 1, 1, "linear", false) + "[route]\nlayers=-1,-3\n\n" +                   // 9, 10
           inference_conv(8, 1, 1, "linear", false);                                                 // 11
}

// Detection heads over a batch of two (the inference pass runs their forward without clearing their gradients).
std::string heads_test_cfg() {
    const std::string head = "[vorn]\nnum=3\nclasses=1\n\n";
    return "[net]\nbatch=2\nwidth=16\nheight=16\nchannels=3\n\n" + inference_conv(16, 3, 1, "leaky") +
           inference_conv(18, 1, 1, "linear", false) + head + "[route]\nlayers=-3\n\n" +
           inference_conv(18, 1, 1, "linear", false) + head;
}

// Winograd's joined layers on maps of many tiles: 52 pixels wide, where only the one-pass finish (leaky and a
// linear sum, from the staged output rows) is staged, and 104, where every finish is (the others copied out of
// the staging array, then finished); a leaky layer with a linear sum, a mish layer with a linear sum and a leaky
// layer with a leaky one.
std::string winograd_staged_test_cfg() {
    return "[net]\nbatch=1\nwidth=52\nheight=44\nchannels=3\n\n" + inference_conv(16, 3, 1, "leaky") +  // 0
           inference_conv(16, 3, 1, "leaky") + inference_shortcut("-2", "linear") +                 // 1 + 2
           inference_conv(16, 3, 1, "mish") + inference_shortcut("-2", "linear") +                  // 3 + 4
           inference_conv(16, 3, 1, "leaky") + inference_shortcut("-2", "leaky") +                  // 5 + 6
           "[upsample]\nstride=2\n\n" + inference_conv(16, 3, 1, "leaky") +                         // 7, 8
           inference_shortcut("-2", "linear") + inference_conv(16, 3, 1, "mish") +                  // 9, 10
           inference_shortcut("-2", "linear") + inference_conv(8, 1, 1, "linear", false);          // 11, 12
}

struct BitsCase {
    const char *what;
    std::string cfg;
    std::vector<int> joined, in_place, assembled;
};

TEST_F(NetworkInferenceBits, JoinedPassGivesTheSeparatePassesBits) {
    const BitsCase cases[] = {
        {"residual blocks", residual_test_cfg(), {4, 6, 8, 11, 15}, {3, 14}, {}},
        {"routes of a batch of one", routes_test_cfg(), {4}, {1, 3}, {}},
        {"concatenations of a batch of one", concatenations_test_cfg(), {}, {8}, {2, 7}},
        {"detection heads", heads_test_cfg(), {}, {3}, {}},
        {"Winograd's staged rows", winograd_staged_test_cfg(), {1, 3, 5, 8, 10}, {}, {}},
    };
    for (const BitsCase &c : cases) {
        network net = inference_test_net(c.cfg, "bits.cfg");
        for (int i : c.joined) EXPECT_TRUE(shortcut_joins_convolution(net, i)) << c.what << ": layer " << i;
        for (int i : c.in_place) EXPECT_NE(route_reads_in_place(net, i), nullptr) << c.what << ": layer " << i;
        EXPECT_EQ(routes_assembled_in_place(net), c.assembled) << c.what;
        std::vector<float> input(static_cast<size_t>(net.inputs) * net.batch);
        qx_srand(9);
        for (float &v : input) v = static_cast<float>(qx_rand()) / QX_RAND_MAX - 0.5f;
        // The processor's own kernels, and the AVX2 ones (the joined finish has a path for each).
        for (int avx512 : {-1, 0}) {
            force_cpu_features(avx512 < 0 ? -1 : 1, avx512 < 0 ? -1 : 1, avx512);
            omp_set_num_threads(1);
            const std::vector<std::vector<float>> want = separate_passes(net, input.data(), 0);
            for (int threads : {1, 3, 8}) {
                omp_set_num_threads(threads);
                for (int i = 0; i < net.n; ++i) {
                    const layer &l = net.layers[i];
                    std::fill(l.output, l.output + static_cast<size_t>(l.outputs) * l.batch, -7.0f);
                }
                std::vector<float *> own(static_cast<size_t>(net.n));
                for (int i = 0; i < net.n; ++i) own[i] = net.layers[i].output;
                network_predict(net, input.data());
                for (int i = 0; i < net.n; ++i) EXPECT_EQ(net.layers[i].output, own[i]) << c.what << ": layer " << i;
                std::vector<char> into_route(static_cast<size_t>(net.n), 0);
                for (int r : routes_assembled_in_place(net))
                    for (int k = 0; k < net.layers[r].n; ++k) into_route[net.layers[r].input_layers[k]] = 1;
                for (int i = 0; i < net.n; ++i) {
                    // Not written: nothing reads it, or the layer wrote into a route's array (which is checked).
                    if (shortcut_joins_convolution(net, i) || route_reads_in_place(net, i) || into_route[i]) continue;
                    const layer &l = net.layers[i];
                    EXPECT_EQ(std::memcmp(l.output, want[i].data(), want[i].size() * sizeof(float)), 0)
                        << c.what << ": layer " << i << ", " << threads << " threads, features " << avx512;
                }
            }
        }
        free_network(net);
    }
}

// forward_network keeps the separate layers, in training and in inference alike (the picture optimiser runs a
// backward pass after an inference pass), and so does network_predict_every_layer (a caller that prints a chosen
// layer's output): every output they leave is the layer's own.
TEST_F(NetworkInferenceBits, EveryLayerPassesKeepEveryOutput) {
    network net = inference_test_net(residual_test_cfg(), "residual_kept.cfg");
    std::vector<float> input(static_cast<size_t>(net.inputs) * net.batch, 0.25f);
    for (int pass : {0, 1, 2}) {  // forward_network in inference, in training; network_predict_every_layer
        const int train = pass == 1;
        const std::vector<std::vector<float>> want = separate_passes(net, input.data(), train);
        for (int i : {3, 4, 11, 14}) std::fill(net.layers[i].output, net.layers[i].output + want[i].size(), -7.0f);
        if (pass == 2) {
            network_predict_every_layer(net, input.data());
        } else {
            network_state state{};
            state.net = net;
            state.input = input.data();
            state.train = train;
            forward_network(net, state);
        }
        for (int i : {3, 4, 5, 11, 12, 14})
            EXPECT_EQ(std::memcmp(net.layers[i].output, want[i].data(), want[i].size() * sizeof(float)), 0)
                << "layer " << i << ", pass " << pass;
    }
    free_network(net);
}

}  // namespace qxt_network_test_network_inference
}  // namespace
