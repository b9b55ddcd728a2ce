// The [crnn] layer: 1 x 1 convolutions on 1 x 1 images are the [rnn] (forward and gradients), the size rules of
// its reader and constructor, resize, and the network's state routine on it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/network.h"
#include "network/parser.h"
#include "recurrent/crnn_layer.h"
#include "recurrent_fixture.h"
#include "test_network_util.h"

namespace {
namespace qxt_recurrent_test_crnn_layer {

using qxr::RecurrentCase;

// Compares a convolutional RNN with a plain RNN, then checks how its cfg keys, resizes and state
// resets shape its arrays. Input, self and output convolutions work around a hidden state that has
// the image's width and height, so most checks come down to sizes: outputs and hidden are both
// width * height * filters. The comparison builds its layers directly, while the rest go from
// crnn_cfg() through the parser to layer 0 of a network. Inner layers and output pointers are read
// in place, so they are valid just as long as that network.
TEST(CrnnLayer, OneByOneIsTheRnn) {
    // With shortcut set, the previous hidden state is added to the new one, which gives the
    // gradient a second way back through the steps. Both forms must agree with the plain RNN.
    for (int shortcut : {0, 1}) {
        RecurrentCase c{"crnn", LAYER_CRNN, 3, 2, 3, 2, 4};
        c.size = 1;
        c.pad = 0;
        c.side = 1;
        c.activation = TANH;
        c.shortcut = shortcut;
        layer crnn = qxr::build_layer(c);
        c.type = LAYER_RNN;
        layer rnn = qxr::build_layer(c);
        qxr::fill_params(crnn, 41);
        qxr::fill_params(rnn, 41);
        const std::vector<float> x = qxr::seeded(qxr::input_count(rnn), 4, -1, 1);
        const std::vector<float> r = qxr::seeded(qxr::output_count(rnn), 5, -.9f, .9f);
        const std::vector<float> dx_crnn = qxr::train_pass(crnn, x, r, .5f), dx_rnn = qxr::train_pass(rnn, x, r, .5f);
        const std::vector<float> y(rnn.output, rnn.output + qxr::output_count(rnn));
        for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(crnn.output[i], y[i], 1e-5) << i;
        for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(dx_crnn[i], dx_rnn[i], 1e-5) << i;
        std::vector<qxr::Param> a = qxr::params_of(crnn), b = qxr::params_of(rnn);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(*a[i].update, *b[i].update, 1e-5) << i;
        free_layer(crnn);
        free_layer(rnn);
    }
}

// Fixes hidden=3 and output=2 on a 5 x 4 image, so a layer that keeps the image size has 60 hidden
// values and 40 outputs a row.
std::string crnn_cfg(const std::string &keys) {
    return "[net]\nbatch=2\ntime_steps=2\nwidth=5\nheight=4\nchannels=2\n[crnn]\nhidden=3\noutput=2\n" + keys;
}

network build(const std::string &cfg) {
    const std::string path = qxtest::write_file("crnn.cfg", cfg);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    network net = parse_network_cfg(path.c_str());
    // Reading the captured text also ends the capture. It has to end before the next build, since
    // gtest allows one capture of a stream at a time.
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return net;
}

TEST(CrnnReader, PadMakesHalfTheSize) {
    // With pad=1 the padding is size / 2 rounded down, so size 5 gives 2 and padding=7 is ignored.
    // Without pad the padding key counts, and with neither the padding is 0.
    const struct {
        const char *keys;
        int padding;
    } rows[] = {{"size=5\npad=1\npadding=7\n", 2}, {"size=3\npad=1\n", 1}, {"size=1\n", 0}, {"size=3\npadding=1\n", 1}};
    for (const auto &r : rows) {
        network net = build(crnn_cfg(r.keys));
        const layer &l = net.layers[0];
        EXPECT_EQ(l.pad, r.padding) << r.keys;
        // The inner convolution does the padding, so the value kept on the outer layer must also
        // have reached it.
        EXPECT_EQ(l.input_layer->pad, r.padding);
        EXPECT_EQ(l.outputs, 5 * 4 * 2);
        EXPECT_EQ(l.hidden, 5 * 4 * 3);
        free_network(net);
    }
}

// Inner convolutions that change the image size would overrun the state slots.
TEST(CrnnReaderDeathTest, SizeChangingConvolutionsAreRefused) {
    const char *rows[] = {"", "size=3\npad=1\nstride=2\n", "size=2\ndilation=2\n", "hidden=0\n",
                          "output=0\n"};
    for (const char *keys : rows) {
        const std::string path = qxtest::write_file("crnn_bad.cfg", crnn_cfg(keys));
        // The brackets are escaped because a bare [crnn] would be a character class that matches a
        // single c, r or n, and almost any message would pass.
        EXPECT_EXIT(parse_network_cfg(path.c_str()), ::testing::ExitedWithCode(1), "\\[crnn\\]") << keys;
    }
    // size=1 keeps the image size, which leaves the batch of 3 passed below as the thing to
    // refuse: 3 rows cannot be split over 2 steps.
    const std::string path = qxtest::write_file("crnn_steps.cfg", crnn_cfg("size=1\n"));
    EXPECT_EXIT(parse_network_cfg_custom(path.c_str(), 3, 0), ::testing::ExitedWithCode(1),
                "not a whole number of time_steps = 2");
}

TEST(CrnnLayer, ResizeKeepsSizesAndGrowsState) {
    network net = build(crnn_cfg("size=3\npad=1\nactivation=leaky\n"));
    layer &l = net.layers[0];
    const size_t workspace = l.workspace_size;
    // net.batch counts the rows of all steps together, so this is the input of one whole forward.
    std::vector<float> x = qxr::seeded(static_cast<size_t>(l.inputs) * net.batch, 3, -1, 1);
    const std::vector<float> before = qxr::forward(l, x, 1);
    // A resize to the present size must keep the parameters, so the same input gives exactly the
    // same output.
    resize_crnn_layer(&l, 5, 4);
    EXPECT_EQ(qxr::forward(l, x, 1), before);
    resize_crnn_layer(&l, 7, 6);
    EXPECT_EQ(l.outputs, 7 * 6 * 2);
    EXPECT_EQ(l.hidden, 7 * 6 * 3);
    EXPECT_EQ(l.inputs, 7 * 6 * 2);
    EXPECT_GE(l.workspace_size, workspace);
    // The layer's output is an alias of its output convolution's array. If a resize moved that
    // array without renewing the alias, readers would follow a stale pointer.
    EXPECT_EQ(l.output, l.output_layer->output);
    // Every slot of the grown state is written by a training forward without a fault.
    x = qxr::seeded(static_cast<size_t>(l.inputs) * net.batch, 3, -1, 1);
    // x was drawn again because a row now takes 84 values instead of 40.
    EXPECT_EQ(qxr::forward(l, x, 1).size(), static_cast<size_t>(l.outputs) * net.batch);
    free_network(net);
}

// The network's state routines fill the self layer's first-step output and nothing past it.
TEST(CrnnLayer, StateRoutineFillsSelfOutput) {
    network net = build(crnn_cfg("size=1\n"));
    const layer &self = *net.layers[0].self_layer;
    // The values of one step. The array holds two steps here, which is why filling 2 * n values
    // stays inside it.
    const int n = self.outputs * self.batch;
    // 5 lies outside -1 to 1, so a first-step value that was skipped and a second-step value that
    // was overwritten both show up.
    std::fill(self.output, self.output + n * 2, 5.f);
    clear_network_recurrent_state(net);
    for (int i = 0; i < n; ++i) EXPECT_TRUE(self.output[i] >= -1 && self.output[i] <= 1) << i;
    for (int i = n; i < 2 * n; ++i) EXPECT_EQ(self.output[i], 5.f) << i;
    free_network(net);
}

}  // namespace qxt_recurrent_test_crnn_layer
}  // namespace
