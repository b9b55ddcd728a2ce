// The [conv_lstm] layer: size-1 convolutions on 1 x 1 images are the [lstm], its reader's keys and errors,
// remember / restore of the carried state, the state bound, and resize.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/network.h"
#include "network/parser.h"
#include "recurrent/conv_lstm_layer.h"
#include "recurrent_fixture.h"
#include "test_network_util.h"

namespace {
namespace qxt_recurrent_test_conv_lstm_layer {

using qxr::RecurrentCase;

// Checks a convolutional LSTM against a plain LSTM, then its cfg reading, state handling and
// resize. The comparison builds both layers directly from a RecurrentCase; the other tests append
// keys to the text of cfg() and parse it, through build() where parsing must succeed and inside an
// exit assertion where it must fail. Parsed tests work on layer 0 by reference, so the network is
// freed after the last use of that reference. Parameters, state and inputs are drawn from fixed
// seeds, which is how two layers get equal values.
TEST(ConvLstmLayer, OneByOneIsTheLstm) {
    RecurrentCase c{"conv_lstm", LAYER_CONV_LSTM, 3, 2, 3, 2};
    c.size = 1;
    c.pad = 0;
    c.side = 1;
    layer conv = qxr::build_layer(c);
    // Changing just the type keeps steps, batch and sizes equal, so the two layers' arrays can be
    // compared index by index.
    c.type = LAYER_LSTM;
    layer lstm = qxr::build_layer(c);
    qxr::fill_params(conv, 51);
    qxr::fill_params(lstm, 51);
    qxr::fill_state(conv, 6);
    qxr::fill_state(lstm, 6);
    const std::vector<float> x = qxr::seeded(qxr::input_count(lstm), 4, -1, 1);
    const std::vector<float> r = qxr::seeded(qxr::output_count(lstm), 5, -.9f, .9f);
    const std::vector<float> dx_conv = qxr::train_pass(conv, x, r, 0), dx_lstm = qxr::train_pass(lstm, x, r, 0);
    for (std::size_t i = 0; i < qxr::output_count(lstm); ++i) EXPECT_NEAR(conv.output[i], lstm.output[i], 1e-5) << i;
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(dx_conv[i], dx_lstm[i], 1e-5) << i;
    std::vector<qxr::Param> a = qxr::params_of(conv), b = qxr::params_of(lstm);
    // ASSERT, not EXPECT: the loop indexes b by the size of a, so a length mismatch has to end the
    // test before it reads past the end.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(*a[i].update, *b[i].update, 1e-5) << i;
    free_layer(conv);
    free_layer(lstm);
}

// The keys go last so that they land in the [conv_lstm] section. The image is 5 x 4 with 2
// channels, and with 2 output filters a size-keeping layer has 5 * 4 * 2 = 40 outputs.
std::string cfg(const std::string &keys, int steps = 2) {
    return "[net]\nbatch=2\ntime_steps=" + std::to_string(steps) +
           "\nwidth=5\nheight=4\nchannels=2\n[conv_lstm]\noutput=2\n" + keys;
}

// Parses the text with both output streams captured and dropped, which keeps the parser's printing
// out of the test log. The caller owns the returned network and must free it.
network build(const std::string &text) {
    const std::string path = qxtest::write_file("conv_lstm.cfg", text);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    network net = parse_network_cfg(path.c_str());
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return net;
}

TEST(ConvLstmReader, KeysAfterConstruction) {
    // pad=1 wins over padding=4: the expected padding is 3 / 2 = 1. No state_constrain key is
    // given, and the bound expected with these 16 steps is 512.
    network net = build(cfg("size=3\npad=1\npadding=4\n", 16));
    const layer &l = net.layers[0];
    EXPECT_EQ(l.state_constrain, 512);
    EXPECT_EQ(l.pad, 1);
    EXPECT_EQ(l.lstm_activation, TANH);
    EXPECT_EQ(l.time_normalizer, 1.f);
    // Four gates with one layer on the hidden state and one on the input make 8; peephole=1 below
    // adds three more, giving 11.
    EXPECT_EQ(inner_weight_layers(l).size(), 8u);
    free_network(net);
    network peep = build(cfg("size=1\npeephole=1\nlstm_activation=leaky\nstate_constrain=3\ntime_normalizer=.5\n"
                             "shortcut=1\n"));
    const layer &p = peep.layers[0];
    EXPECT_EQ(p.lstm_activation, LEAKY);
    EXPECT_EQ(p.state_constrain, 3);
    EXPECT_EQ(p.time_normalizer, .5f);
    EXPECT_EQ(p.shortcut, 1);
    EXPECT_EQ(inner_weight_layers(p).size(), 11u);
    // Subtracting the inner layers' own counts leaves the elementwise work of the gates: 12
    // operations an output, so 40 * 12 = 480 for one row of the batch.
    EXPECT_FLOAT_EQ(p.bflops - [&] {
        float sum = 0;
        for (const layer *in : inner_weight_layers(p)) sum += in->bflops;
        return sum;
    }(), static_cast<float>(p.outputs * 12.0 * p.batch / 1e9));
    free_network(peep);
}

TEST(ConvLstmReaderDeathTest, BadKeysAreConfigurationErrors) {
    // The messages are regular expressions matched against the child's stderr, hence the escaped
    // brackets in the last row. The stride row shows why size matters: a 5 x 4 image with size 3,
    // padding 1 and stride 2 would come out 3 x 2.
    const struct {
        const char *keys;
        const char *message;
    } rows[] = {
        {"", "inner convolutions must keep its size"},
        {"size=3\npad=1\nstride=2\n", "inner convolutions must keep its size"},
        {"size=1\nlstm_activation=logistic\n", "lstm_activation = logistic"},
        {"size=1\ngroups=0\n", "\\[conv_lstm\\] groups: '0' is out of range"},
    };
    for (const auto &r : rows) {
        const std::string path = qxtest::write_file("conv_lstm_bad.cfg", cfg(r.keys));
        EXPECT_EXIT(parse_network_cfg(path.c_str()), ::testing::ExitedWithCode(1), r.message) << r.keys;
    }
}

// Remember, a forward that moves the state, restore: h and c are as they were, bit for bit.
TEST(ConvLstmLayer, RememberForwardRestore) {
    network net = build(cfg("size=3\npad=1\npeephole=1\n"));
    layer &l = net.layers[0];
    qxr::fill_params(l, 52);
    qxr::fill_state(l, 7);
    // This is a copy, so the forward below, which moves the layer's state arrays, leaves it
    // unchanged.
    const auto before = qxr::save_state(l);
    save_network_recurrent_state(net);
    qxr::forward(l, qxr::seeded(qxr::input_count(l), 8, -1, 1), 0);
    // Without this check, a restore that did nothing would pass whenever the forward had left the
    // state alone.
    EXPECT_NE(qxr::save_state(l), before);
    restore_network_recurrent_state(net);
    EXPECT_EQ(qxr::save_state(l), before);
    clear_network_recurrent_state(net);
    for (const auto &a : qxr::save_state(l)) EXPECT_EQ(a, std::vector<float>(a.size(), 0.f));
    free_network(net);
}

// A positive bound clips the cell state; 0 leaves it free.
TEST(ConvLstmLayer, StateConstrainClipsCell) {
    for (int bound : {0, 1}) {
        network net = build(cfg("size=1\nstate_constrain=" + std::to_string(bound) + "\n"));
        layer &l = net.layers[0];
        qxr::fill_params(l, 53, 3);
        // Starting at 5, well above the bound of 1, makes the clip visible. In the free run the
        // forget gate shrinks cells by different amounts, so just the largest one is required to
        // stay above 1.
        std::fill(l.cell_state, l.cell_state + l.outputs * l.batch, 5.f);
        qxr::forward(l, qxr::seeded(qxr::input_count(l), 9, -1, 1), 0);
        const float top = *std::max_element(l.cell_state, l.cell_state + l.outputs * l.batch);
        if (bound) EXPECT_LE(top, 1.f);
        else EXPECT_GT(top, 1.f);
        free_network(net);
    }
}

TEST(ConvLstmLayer, ResizeRemakesArrays) {
    network net = build(cfg("size=3\npad=1\n"));
    layer &l = net.layers[0];
    const size_t workspace = l.workspace_size;
    // Grows the image from 5 x 4 to 7 x 6, so outputs go from 40 to 84 for one row.
    resize_conv_lstm_layer(&l, 7, 6);
    EXPECT_EQ(l.outputs, 7 * 6 * 2);
    EXPECT_EQ(l.inputs, 7 * 6 * 2);
    EXPECT_GE(l.workspace_size, workspace);
    // Drawn after the resize because input_count has to see the new input size. The training
    // forward then runs through the remade arrays at that size.
    const std::vector<float> x = qxr::seeded(qxr::input_count(l), 10, -1, 1);
    const std::vector<float> first = qxr::forward(l, x, 1);
    qxr::clear_updates(l);
    EXPECT_EQ(first.size(), qxr::output_count(l));
    free_network(net);
}

}  // namespace qxt_recurrent_test_conv_lstm_layer
}  // namespace
