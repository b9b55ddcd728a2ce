// Building networks from cfg files: the layer table, size chaining, frozen layers, references and the refusals,
// and the whole path cfg -> build -> train step -> save -> reload.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "network/network.h"
#include "network/parser.h"
#include "test_network_util.h"
#include "network/weights.h"

namespace {
namespace qxt_network_test_network_build {

// The tests append layer sections to this text, so it ends inside [net]: an option added right
// after it still belongs to [net]. The 8 x 8 x 3 input and the batch of 2 are the base of the
// sizes expected below, such as the 256 outputs of the first convolution (8 x 8 x 4).
const char *kNetHeader = "[net]\nbatch=2\nsubdivisions=1\nwidth=8\nheight=8\nchannels=3\n"
                         "learning_rate=0.01\nmomentum=0.9\ndecay=0.0005\n";

// Convolution with and without batch normalization, groups, stride 2 and dilation, then connected (with
// batch normalization), activation and implicit layers.
const char *kSmallLayers = "[convolutional]\nbatch_normalize=1\nfilters=4\nsize=3\nstride=1\npad=1\nactivation=leaky\n"
                           "[convolutional]\nfilters=4\ngroups=2\nsize=3\nstride=2\npad=1\nactivation=leaky\n"
                           "[convolutional]\nbatch_normalize=1\nfilters=6\nsize=3\ndilation=2\npad=1\n"
                           "activation=leaky\n"
                           "[connected]\noutput=10\nbatch_normalize=1\nactivation=leaky\n"
                           "[activation]\nactivation=logistic\n"
                           "[implicit]\nfilters=5\n";
// Block floats of kSmallLayers, counted from the cfg alone.
constexpr size_t kSmallFloats = (4 + 3 * 4 + 4 * 3 * 9) + (4 + 4 * 2 * 9) + (6 + 3 * 6 + 6 * 4 * 9) +
                                (10 + 96 * 10 + 3 * 10) + 0 + 5;

std::string cfg_file(const std::string &name, const std::string &body) {
    return qxtest::write_file(name, body);
}

// A built network together with what the parser printed. There is no destructor, so each test
// frees net itself, once.
struct Built {
    network net;
    std::string out, err;
};

// Parses the cfg with both output streams captured, so that tests can look for the printed lines.
// Zero for batch or time_steps leaves the cfg's value in force; a positive value overrides it.
Built build(const std::string &path, int batch = 0, int time_steps = 0) {
    Built b;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    b.net = parse_network_cfg_custom(path.c_str(), batch, time_steps);
    // Both captures end here because gtest allows one capture per stream at a time, and the tests
    // start further ones of their own.
    b.err = testing::internal::GetCapturedStderr();
    b.out = testing::internal::GetCapturedStdout();
    return b;
}

// A fixed input that needs no random generator: 37 and 101 share no factor, so the values run
// through all 101 steps between -0.3 and about 0.69 before they repeat. For i = 1 the value is 37
// / 101 - 0.3, about 0.066.
std::vector<float> test_input(int n) {
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) x[i] = static_cast<float>((i * 37) % 101) / 101.0f - 0.3f;
    return x;
}

// One training step without a cost layer: forward, a gradient written by hand into the last layer,
// backward, then the update. The state holds a copy of the network struct, but the layers and the
// counters are reached through pointers, so the step changes the caller's network.
void train_step(network &net, std::vector<float> &x) {
    network_state s{};
    s.net = net;
    s.input = x.data();
    s.train = 1;
    forward_network(net, s);
    layer &last = net.layers[net.n - 1];
    // The gradient has to be in place before the backward pass reads it. Its values run from 0.1
    // down to 0.04 and are never zero, so every output of the last layer passes something back.
    for (int i = 0; i < last.outputs * last.batch; ++i) last.delta[i] = 0.1f - 0.01f * (i % 7);
    backward_network(net, s);
    *net.seen += static_cast<uint64_t>(net.batch) * net.subdivisions;
    *net.current_iteration += 1;
    update_network(net);
}

// Runs one inference pass and copies each layer's output for the whole batch. The copies are
// needed because the next pass on the same network writes into the same arrays.
std::vector<std::vector<float>> predict_all(network &net, std::vector<float> &x) {
    network_predict(net, x.data());
    std::vector<std::vector<float>> outs;
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        outs.emplace_back(l.output, l.output + static_cast<size_t>(l.outputs) * l.batch);
    }
    return outs;
}

// Network a is trained and saved, and b is built from the same cfg and loaded from that file.
// Agreement of all layer outputs, and of a second save, shows that the file carries everything
// inference needs. The order matters: b is folded only after its outputs and its second save have
// been taken, and a is re-batched last.
TEST(NetworkBuild, SmallNetworkTrainsSavesAndReloadsBitExact) {
    std::string path = cfg_file("small.cfg", std::string(kNetHeader) + kSmallLayers);
    Built a = build(path);
    EXPECT_NE(a.err.find("   layer   filters  size/strd(dil)      input                output\n"), std::string::npos);
    EXPECT_NE(a.err.find("   0 "), std::string::npos);
    EXPECT_NE(a.err.find("   5 "), std::string::npos);
    EXPECT_NE(a.err.find("Total BFLOPS "), std::string::npos);
    EXPECT_NE(a.err.find("avg_outputs = 138 \n"), std::string::npos) << a.err;  // (256 + 64 + 96) / 3
    EXPECT_NE(a.out.find("mini_batch = 2, batch = 2, time_steps = 1, train = 1 \n"), std::string::npos) << a.out;
    ASSERT_EQ(a.net.n, 6);
    // Layer 0 has no predecessor, and the loop stops before the final [implicit] layer, so the
    // chaining is checked for layers 1 to 4.
    for (int i = 1; i < a.net.n - 1; ++i) {
        const layer &prev = a.net.layers[i - 1], &l = a.net.layers[i];
        EXPECT_EQ(l.inputs, prev.outputs) << i;
        if (l.type == LAYER_CONVOLUTIONAL) {
            EXPECT_EQ(l.w, prev.out_w) << i;
            EXPECT_EQ(l.h, prev.out_h) << i;
            EXPECT_EQ(l.c, prev.out_c) << i;
            EXPECT_EQ(l.outputs, l.out_w * l.out_h * l.out_c) << i;
        }
    }
    // Stride 2 halves the width: (8 + 2 - 3) / 2 + 1 = 4 in integer division. The dilated layer
    // after it keeps 4.
    EXPECT_EQ(a.net.layers[1].out_w, 4);
    EXPECT_EQ(a.net.layers[2].out_w, 4);
    EXPECT_EQ(a.net.outputs, 5);
    // The network's output is the last layer's own array, not a copy.
    EXPECT_EQ(a.net.output, a.net.layers[5].output);

    std::vector<float> x = test_input(a.net.inputs * a.net.batch);
    // Copied before the step, since the update changes the weights in place.
    std::vector<float> before(a.net.layers[1].weights, a.net.layers[1].weights + a.net.layers[1].nweights);
    train_step(a.net, x);
    EXPECT_NE(std::memcmp(before.data(), a.net.layers[1].weights, before.size() * sizeof(float)), 0)
        << "the update changed no weight";

    std::string weights = qxtest::temp_dir() + "/small.weights";
    testing::internal::CaptureStderr();
    save_weights(a.net, weights.c_str());
    testing::internal::GetCapturedStderr();
    std::vector<char> bytes = qxtest::read_bytes(weights);
    // A header of 20 bytes and then 4 bytes per float. The blocks hold 124 + 76 + 240 + 1000 + 0 +
    // 5 = 1445 floats, which makes 5800 bytes; the activation layer adds none.
    EXPECT_EQ(bytes.size(), 20 + 4 * kSmallFloats);

    Built b = build(path);
    testing::internal::CaptureStderr();
    load_weights(&b.net, weights.c_str());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Done! Loaded 6 layers"), std::string::npos);
    // The comparison is on bits, not within a tolerance: saving and loading must not round any
    // parameter.
    auto out_a = predict_all(a.net, x);
    auto out_b = predict_all(b.net, x);
    for (int i = 0; i < a.net.n; ++i)
        EXPECT_EQ(std::memcmp(out_a[i].data(), out_b[i].data(), out_a[i].size() * sizeof(float)), 0) << "layer " << i;

    std::string again = qxtest::temp_dir() + "/small_again.weights";
    testing::internal::CaptureStderr();
    save_weights(b.net, again.c_str());
    testing::internal::GetCapturedStderr();
    // Compares the whole file, so the header has to survive the round trip as well as the floats.
    EXPECT_EQ(qxtest::read_bytes(again), bytes);

    // Folding batch normalization leaves the inference output unchanged (within float rounding).
    fuse_conv_batchnorm(b.net);
    // Folding clears the flag and leaves null pointers, so code that touches these arrays has to
    // check batch_normalize first.
    EXPECT_EQ(b.net.layers[0].batch_normalize, 0);
    EXPECT_EQ(b.net.layers[0].scales, nullptr);
    EXPECT_EQ(b.net.layers[0].rolling_mean, nullptr);
    auto fused = predict_all(b.net, x);
    // Only layers 0 to 2, the convolutions, are compared. The tolerance is 1e-5 for values up to 1
    // and relative above that: an output of 20 may differ by 2e-4.
    for (int i = 0; i < 3; ++i)
        for (size_t k = 0; k < fused[i].size(); ++k)
            ASSERT_NEAR(fused[i][k], out_b[i][k], 1e-5 * std::max(1.0f, std::fabs(out_b[i][k]))) << i << " " << k;

    // Re-batching to 1 gives the output of a network built with batch 1.
    Built one = build(path, 1);
    testing::internal::CaptureStderr();
    load_weights(&one.net, weights.c_str());
    testing::internal::GetCapturedStderr();
    // Network a keeps the arrays it was built with for two pictures and now runs only the first
    // picture of x, the same one that network one reads. Five floats are therefore the whole
    // output of each.
    set_batch_network(&a.net, 1);
    EXPECT_EQ(a.net.layers[3].batch, 1);
    float *pa = network_predict(a.net, x.data());
    float *pb = network_predict(one.net, x.data());
    EXPECT_EQ(std::memcmp(pa, pb, sizeof(float) * 5), 0);
    // Going back up to 2 is allowed because the limit is the batch of the build, not the current
    // one; 3 exceeds it and ends the process.
    set_batch_network(&a.net, 2);
    // The passes above started the worker pool: a child forked from a process with running threads may inherit a
    // lock one of them held (the leak checker's allocator lock under the sanitizers, seen hanging the child at
    // exit), so the child starts afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the threadsafe style the child runs this test again from its start up to this statement,
    // so everything above must also work when repeated there.
    EXPECT_EXIT(set_batch_network(&a.net, 3), testing::ExitedWithCode(1), "batch 3 is outside 1..2");

    free_network(a.net);
    free_network(b.net);
    free_network(one.net);
}

// Checks how the batch and time_steps arguments of the parser combine with the values in the cfg.
TEST(NetworkBuild, BatchAndTimeStepOverrides) {
    std::string path = cfg_file("b64.cfg", "[net]\nbatch=64\nsubdivisions=16\ninputs=4\n[connected]\noutput=2\n");
    // The override replaces the cfg's 64 / 16 = 4 pictures per pass by 1. The printed batch is
    // then 1 x 16 subdivisions = 16, and the network is built for inference, with train = 0.
    Built a = build(path, 1);
    EXPECT_NE(a.out.find("mini_batch = 1, batch = 16, time_steps = 1, train = 0 \n"), std::string::npos) << a.out;
    EXPECT_EQ(a.net.batch, 1);
    EXPECT_EQ(a.net.layers[0].train, 0);
    // With no image layer there is nothing to average, and the line must still read 0.
    EXPECT_NE(a.err.find("avg_outputs = 0 \n"), std::string::npos) << "an all-connected net has no image layer";
    free_network(a.net);

    std::string ts = cfg_file("ts.cfg", "[net]\nbatch=2\ninputs=4\n[connected]\noutput=2\n");
    // Five time steps raise the cfg's batch of 2 to 5, not to 2 x 5 = 10.
    Built b = build(ts, 0, 5);
    EXPECT_EQ(b.net.batch, 5);
    EXPECT_EQ(b.net.time_steps, 5);
    free_network(b.net);
}

// The layer marked stopbackward still trains; only the ones before it are frozen. With the mark on
// layer 1, layer 0 gets train = 0 and onlyforward = 1, while layers 1 and 2 stay trainable.
TEST(NetworkBuild, StopbackwardFreezesEarlierLayers) {
    std::string text = kNetHeader;
    text += "[convolutional]\nfilters=2\nsize=1\nactivation=linear\n"
            "[convolutional]\nfilters=2\nsize=1\nstopbackward=1\nactivation=linear\n"
            "[convolutional]\nfilters=2\nsize=1\nactivation=linear\n";
    std::string path = cfg_file("freeze.cfg", text);
    Built a = build(path);
    EXPECT_NE(a.out.find("last_stop_backward = 1 \n"), std::string::npos);
    EXPECT_NE(a.out.find(" ------- previous layers are frozen ------- \n"), std::string::npos);
    EXPECT_EQ(a.net.layers[0].train, 0);
    EXPECT_EQ(a.net.layers[0].onlyforward, 1);
    EXPECT_EQ(a.net.layers[1].train, 1);
    EXPECT_EQ(a.net.layers[1].stopbackward, 1);
    EXPECT_EQ(a.net.layers[2].onlyforward, 0);
    free_network(a.net);
}

// Each layer widens the field by (size - 1) times the product of the strides before it: 1 + 2 = 3,
// 3 + 2 = 5, 5 + 1 = 6, and then 6 + 2 x 2 = 10, because the third layer has stride 2.
TEST(NetworkBuild, ReceptiveFieldsAndEmptyLayers) {
    std::string path = cfg_file("rf.cfg", "[net]\nbatch=1\nwidth=16\nheight=16\nchannels=1\nshow_receptive_field=1\n"
                                          "[convolutional]\nfilters=1\nsize=3\npad=1\nactivation=linear\n"
                                          "[convolutional]\nfilters=1\nsize=3\npad=1\nactivation=linear\n"
                                          "[convolutional]\nfilters=1\nsize=2\nstride=2\nactivation=linear\n"
                                          "[convolutional]\nfilters=1\nsize=3\npad=1\nactivation=linear\n"
                                          "[empty]\n");
    Built a = build(path);
    for (const char *line : {"   0 - receptive field: 3 x 3 \n", "   1 - receptive field: 5 x 5 \n",
                             "   2 - receptive field: 6 x 6 \n", "   3 - receptive field: 10 x 10 \n"})
        EXPECT_NE(a.err.find(line), std::string::npos) << line << a.err;
    EXPECT_NE(a.err.find("   4 empty \n"), std::string::npos);
    const layer &e = a.net.layers[4];
    // The empty layer owns no arrays: its output and delta are those of layer 3. Its width of 8
    // comes from the stride 2 layer, (16 - 2) / 2 + 1.
    EXPECT_EQ(e.output, a.net.layers[3].output);
    EXPECT_EQ(e.delta, a.net.layers[3].delta);
    EXPECT_EQ(e.outputs, a.net.layers[3].outputs);
    EXPECT_EQ(e.out_w, 8);

    // Resizing gives the shapes of a parse at that size, and the empty layer follows its predecessor's arrays.
    resize_network(&a.net, 24, 32);
    // The same layers parsed directly at 24 x 32 serve as the reference, so no resized shape is
    // written out by hand here.
    std::string sized = cfg_file("rf24.cfg", "[net]\nbatch=1\nwidth=24\nheight=32\nchannels=1\n"
                                             "[convolutional]\nfilters=1\nsize=3\npad=1\nactivation=linear\n"
                                             "[convolutional]\nfilters=1\nsize=3\npad=1\nactivation=linear\n"
                                             "[convolutional]\nfilters=1\nsize=2\nstride=2\nactivation=linear\n"
                                             "[convolutional]\nfilters=1\nsize=3\npad=1\nactivation=linear\n"
                                             "[empty]\n");
    Built b = build(sized);
    EXPECT_EQ(a.net.w, 24);
    EXPECT_EQ(a.net.h, 32);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(a.net.layers[i].out_w, b.net.layers[i].out_w) << i;
        EXPECT_EQ(a.net.layers[i].out_h, b.net.layers[i].out_h) << i;
        EXPECT_EQ(a.net.layers[i].outputs, b.net.layers[i].outputs) << i;
        EXPECT_EQ(a.net.layers[i].inputs, b.net.layers[i].inputs) << i;
    }
    // Resizing may move layer 3's arrays, and an empty layer still holding the old pointer would
    // read released memory.
    EXPECT_EQ(a.net.layers[4].output, a.net.layers[3].output);
    std::vector<float> x(24 * 32, 0.5f);
    // No value is checked: the pass only has to run through the resized arrays, on an input of 24
    // x 32 x 1 floats.
    network_predict(a.net, x.data());
    free_network(a.net);
    free_network(b.net);
}

// The misspelt fliters is the point of the case and must stay. The unknown option in [net] goes
// unreported, while the one in the layer section is named with its value.
TEST(NetworkBuild, UnusedOptionsAreReportedForLayersOnly) {
    std::string text = kNetHeader;
    text += "nonsense=1\n[convolutional]\nfliters=4\nsize=1\nactivation=linear\n";
    std::string path = cfg_file("unused.cfg", text);
    Built a = build(path);
    EXPECT_NE(a.err.find("Unused field: 'fliters = 4'\n"), std::string::npos) << a.err;
    EXPECT_EQ(a.err.find("nonsense"), std::string::npos);
    free_network(a.net);
}

// Every case must end the process with exit code 1 and a message that names the cause. The parser
// runs in a child process, so the test itself survives and has no network to free.
TEST(NetworkBuildDeath, MalformedConfigurations) {
    const struct {
        const char *body;
        const char *message;
    } cases[] = {
        {"", "Config file has no sections"},
        {"# nothing\n", "Config file has no sections"},
        {"[convolutional]\nfilters=1\n", "First section must be \\[net\\] or \\[network\\]"},
        {"[net]\nwidth=8\nheight=8\nchannels=3\n", "holds no layer section after \\[net\\]"},
        {"[net]\ninputs=4\n[connected]\noutput=2\n[foo]\n", "Type not recognized: \\[foo\\]"},
        {"[net]\ninputs=4\n[connected]\noutput=2\n[net]\n", "Type not recognized: \\[net\\]"},
        {"[net]\ninputs=4\n[Connected]\noutput=2\n", "\\[Connected\\] \\(layer 0\\): unknown section type"},
        {"[net]\ninputs=4\n[dropout]\n", "\\[dropout\\] cannot be the first layer"},
        {"[net]\ninputs=4\n[empty]\n", "\\[empty\\] cannot be the first layer"},
        {"[net]\ninputs=4\n[connected]\noutput=2\n[Gaussian_vorn]\n",
         "\\[Gaussian_vorn\\] 1 anchors x \\(classes = 20 \\+ 9\\) for an input of 2 channels"},
        {"[net]\nsubdivisions=0\ninputs=4\n[connected]\noutput=2\n", "line 2, \\[net\\] subdivisions: '0' is out of range"},
        {"[net]\nwidth=8\nheight=8\nchannels=3\n[convolutional]\nfilters=2\nsize=1\nshare_index=5\n",
         "share_index = 5 in layer 0"},
        {"[net]\nwidth=8\nheight=8\nchannels=3\n[convolutional]\nfilters=0\nsize=1\n", "line 6, \\[convolutional\\] filters: '0' is out of range"},
        {"orphan=1\n[net]\ninputs=4\n", "line 1: option 'orphan=1'"},
    };
    for (const auto &c : cases) {
        // Each case overwrites the same file, so it has to be written before the child starts to
        // parse it.
        std::string path = cfg_file("bad.cfg", c.body);
        EXPECT_EXIT(parse_network_cfg(path.c_str()), testing::ExitedWithCode(1), c.message) << c.body;
    }
}

// A network with a single [connected] layer parses without trouble, but resizing it must end the
// process.
TEST(NetworkMaintenanceDeath, ResizeRefusesKindsWithoutResize) {
    std::string path = cfg_file("conn.cfg", "[net]\ninputs=4\n[connected]\noutput=2\n");
    // Parsing and resizing both happen inside the child, so the parent never holds a network that
    // would need freeing.
    auto run = [&] {
        network net = parse_network_cfg(path.c_str());
        resize_network(&net, 8, 8);
    };
    // The message gives the layer's kind as a number, so renumbering the layer types means
    // changing this text too.
    EXPECT_EXIT(run(), testing::ExitedWithCode(1), "Resizing type 2 \n.*Cannot resize this type of layer");
}

}  // namespace qxt_network_test_network_build
}  // namespace
