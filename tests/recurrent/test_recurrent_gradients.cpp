// Gradients through time of [rnn], [gru] and [lstm] on the host against central differences of
// L = sum(r * y): weight and bias updates must be -dL/dW, and what the backward pass adds to the caller's delta
// (pre-filled) must be -dL/dx. A second row of each kind runs the check on a second training pass, which must
// start from the state the first forward left and carry nothing of the first backward.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "recurrent_fixture.h"

namespace {
namespace qxt_recurrent_test_recurrent_gradients {

using qxr::RecurrentCase;

struct GradientCase {
    RecurrentCase c;
    bool second_pass = false;
};
void PrintTo(const GradientCase &g, std::ostream *os) { *os << g.c.name << (g.second_pass ? "_second" : ""); }

constexpr float kStep = 1e-3f;
constexpr float kPrefill = .25f;

bool close(double analytic, double numeric) {
    return std::fabs(analytic - numeric) <= 2e-2 * std::max(1.0, std::fabs(numeric)) + 2e-3;
}

class RecurrentGradients : public ::testing::TestWithParam<GradientCase> {};

TEST_P(RecurrentGradients, MatchCentralDifferences) {
    const GradientCase &g = GetParam();
    layer l = qxr::build_layer(g.c);
    qxr::fill_params(l, 7);
    qxr::fill_state(l, 11);
    const std::vector<float> x = qxr::seeded(qxr::input_count(l), 3, -1, 1);
    const std::vector<float> r = qxr::seeded(qxr::output_count(l), 5, -.9f, .9f);
    if (g.second_pass) {
        // A first training pass with another loss; the second starts where its forward ended.
        qxr::train_pass(l, qxr::seeded(x.size(), 13, -1, 1), qxr::seeded(r.size(), 17, -.9f, .9f), 0);
        qxr::clear_updates(l);
    }
    const auto start = qxr::save_state(l);
    // The state the first forward left, for the numeric side of a second pass.
    std::vector<std::vector<float>> numeric_start = start;
    if (g.second_pass) {
        layer probe = qxr::build_layer(g.c);
        qxr::fill_params(probe, 7);
        qxr::fill_state(probe, 11);
        qxr::forward(probe, qxr::seeded(x.size(), 13, -1, 1), 1);
        numeric_start = qxr::save_state(probe);
        free_layer(probe);
        EXPECT_EQ(numeric_start, start) << "the backward pass moved the carried state";
    }
    std::vector<float> dx = qxr::train_pass(l, x, r, kPrefill);
    std::vector<qxr::Param> params = qxr::params_of(l);
    std::vector<float> updates;
    for (const qxr::Param &p : params) updates.push_back(*p.update);
    auto numeric = [&](float *v) {
        const float keep = *v;
        *v = keep + kStep;
        qxr::load_state(l, numeric_start);
        const double up = qxr::objective(l, x, r);
        *v = keep - kStep;
        qxr::load_state(l, numeric_start);
        const double down = qxr::objective(l, x, r);
        *v = keep;
        return (up - down) / (2 * kStep);
    };
    int bad = 0;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const double d = -numeric(params[i].value);
        if (!close(updates[i], d) && bad++ < 5) ADD_FAILURE() << "parameter " << i << ": " << updates[i] << " vs " << d;
    }
    std::vector<float> xs = x;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const float keep = xs[i];
        xs[i] = keep + kStep;
        qxr::load_state(l, numeric_start);
        const double up = qxr::objective(l, xs, r);
        xs[i] = keep - kStep;
        qxr::load_state(l, numeric_start);
        const double down = qxr::objective(l, xs, r);
        xs[i] = keep;
        const double d = -(up - down) / (2 * kStep);
        if (!close(dx[i] - kPrefill, d) && bad++ < 10)
            ADD_FAILURE() << "input " << i << ": " << dx[i] - kPrefill << " vs " << d;
    }
    EXPECT_EQ(bad, 0);
    free_layer(l);
}

RecurrentCase rnn(const char *name, int steps, ACTIVATION a, int log, int shortcut) {
    RecurrentCase c{name, LAYER_RNN, steps};
    c.activation = a;
    c.log = log;
    c.shortcut = shortcut;
    return c;
}

// 3 x 3 padded convolutions on 2 x 2 images; a smooth activation whose derivative is not 1.
RecurrentCase crnn(const char *name, int steps, int shortcut) {
    RecurrentCase c{name, LAYER_CRNN, steps};
    c.activation = TANH;
    c.shortcut = shortcut;
    return c;
}

RecurrentCase conv_lstm(const char *name, int steps, int peephole) {
    RecurrentCase c{name, LAYER_CONV_LSTM, steps};
    c.peephole = peephole;
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RecurrentGradients,
    ::testing::Values(GradientCase{rnn("rnn_one_step", 1, TANH, 0, 0)},
                      GradientCase{rnn("rnn_linear", 3, LINEAR, 0, 0)},
                      GradientCase{rnn("rnn_logistic_self", 3, TANH, 1, 0)},
                      GradientCase{rnn("rnn_shortcut", 3, TANH, 1, 1)},
                      GradientCase{rnn("rnn_shortcut_linear", 3, LINEAR, 0, 1)},
                      GradientCase{crnn("crnn", 3, 0)}, GradientCase{crnn("crnn_shortcut", 3, 1)},
                      GradientCase{crnn("crnn_one_step", 1, 0)},
                      GradientCase{RecurrentCase{"gru_one_step", LAYER_GRU, 1}},
                      GradientCase{RecurrentCase{"gru", LAYER_GRU, 3}},
                      GradientCase{RecurrentCase{"gru", LAYER_GRU, 3}, true},
                      GradientCase{RecurrentCase{"lstm_one_step", LAYER_LSTM, 1}},
                      GradientCase{RecurrentCase{"lstm", LAYER_LSTM, 3}},
                      GradientCase{RecurrentCase{"lstm", LAYER_LSTM, 3}, true},
                      GradientCase{conv_lstm("conv_lstm_one_step", 1, 0)}, GradientCase{conv_lstm("conv_lstm", 3, 0)},
                      GradientCase{conv_lstm("conv_lstm_peephole", 3, 1)},
                      GradientCase{conv_lstm("conv_lstm_peephole", 3, 1), true}),
    [](const ::testing::TestParamInfo<GradientCase> &info) {
        return std::string(info.param.c.name) + (info.param.second_pass ? "_second_pass" : "");
    });

}  // namespace qxt_recurrent_test_recurrent_gradients
}  // namespace
