// [rnn], [gru] and [lstm] forward passes against reference loops of their formulas (double precision, a few
// steps), the GRU's gate limits, and the state each kind carries between calls.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "network/network.h"
#include "recurrent_fixture.h"

namespace {
namespace qxt_recurrent_test_recurrent_formulas {

using Vec = std::vector<double>;
using qxr::RecurrentCase;

// The network's reset of stream b on a network of this one layer.
void kind_reset(layer &l, int b) {
    // The network sits on the stack and borrows the layer, so it is not passed to free_network;
    // the caller still owns l.
    network net{};
    net.n = 1;
    net.layers = &l;
    reset_network_state(&net, b);
}

double sigmoid(double x) { return 1 / (1 + std::exp(-x)); }

// W x + b of an inner connected layer for one row.
Vec affine(const layer &in, const Vec &x) {
    // Weights are stored output by output: with 3 inputs, output 1 uses weights 3 to 5. Summing in
    // double keeps the reference's own rounding far below the tolerances used here.
    Vec y(in.outputs);
    for (int o = 0; o < in.outputs; ++o) {
        double s = in.biases[o];
        for (int i = 0; i < in.inputs; ++i) s += static_cast<double>(in.weights[o * in.inputs + i]) * x[i];
        y[o] = s;
    }
    return y;
}

// Takes its vector by value, so the caller's copy is not changed.
Vec map_values(Vec v, const std::function<double(double)> &f) {
    for (double &x : v) x = f(x);
    return v;
}

Vec row(const std::vector<float> &a, std::size_t at, int n) { return Vec(a.begin() + at, a.begin() + at + n); }

void expect_near_all(const std::vector<float> &actual, const Vec &expected, double tolerance) {
    // A failed ASSERT returns from this helper alone and the calling test goes on; here it guards
    // the indexing of expected.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "value " << i;
}

// Step-major reference of any kind: `step` maps (the row's input, its carried state) to (output, new state).
using Step = std::function<Vec(const Vec &x, std::vector<Vec> &state)>;
// Holds one state entry for each stream, and step rewrites that entry in place, which is how
// values pass from step t to t + 1. The state is taken by value, so the caller's stays as it was.
// Outputs are appended in the layer's own order, all streams of step 0 first.
Vec run_reference(const layer &l, const std::vector<float> &x, std::vector<std::vector<Vec>> state, const Step &step) {
    Vec out;
    for (int t = 0; t < l.steps; ++t)
        for (int b = 0; b < l.batch; ++b) {
            // l.batch is the number of streams in one step. With 2 streams and 3 inputs, step 1 of
            // stream 1 is row 3 and starts at value 9.
            Vec y = step(row(x, (static_cast<std::size_t>(t) * l.batch + b) * l.inputs, l.inputs), state[b]);
            out.insert(out.end(), y.begin(), y.end());
        }
    return out;
}

// Regroups the carried arrays by stream: an array holds outputs values for each stream, so stream
// b starts at b * outputs. Call it before the layer's forward, which moves these arrays on.
std::vector<std::vector<Vec>> initial_state(const layer &l) {
    std::vector<std::vector<Vec>> s(l.batch);
    for (int b = 0; b < l.batch; ++b)
        for (float *a : qxr::carried_state(l)) s[b].push_back(row(std::vector<float>(a, a + l.outputs * l.batch),
                                                                   static_cast<std::size_t>(b) * l.outputs, l.outputs));
    return s;
}

TEST(RecurrentFormulas, RnnSumsInputAndSelfPaths) {
    for (int shortcut : {0, 1}) {
        RecurrentCase c{"rnn", LAYER_RNN, 3, 2, 3, 2, 4};
        c.activation = TANH;
        // log makes the self path logistic while the input and output paths stay tanh, so swapped
        // activations would show.
        c.log = 1;
        c.shortcut = shortcut;
        layer l = qxr::build_layer(c);
        qxr::fill_params(l, 21);
        const std::vector<float> x = qxr::seeded(qxr::input_count(l), 4, -1, 1);
        // The forward below is a training one, and that starts from a zero hidden state.
        std::vector<std::vector<Vec>> zero(l.batch, std::vector<Vec>{Vec(l.hidden, 0.0)});
        Vec expected = run_reference(l, x, zero, [&](const Vec &in, std::vector<Vec> &s) {
            Vec a = map_values(affine(*l.input_layer, in), [](double v) { return std::tanh(v); });
            Vec b = map_values(affine(*l.self_layer, s[0]), sigmoid);
            // a and b are finished before this loop, so s[0] can be overwritten in place; on the
            // right it is still the previous step's value.
            for (int k = 0; k < l.hidden; ++k) s[0][k] = a[k] + b[k] + (shortcut ? s[0][k] : 0);
            return map_values(affine(*l.output_layer, s[0]), [](double v) { return std::tanh(v); });
        });
        expect_near_all(qxr::forward(l, x, 1), expected, 1e-5);
        free_layer(l);
    }
}

TEST(RecurrentFormulas, GruMixesStateAndLogisticCandidate) {
    layer l = qxr::build_layer(RecurrentCase{"gru", LAYER_GRU, 3, 2, 3, 2});
    qxr::fill_params(l, 22);
    qxr::fill_state(l, 8);
    const std::vector<float> x = qxr::seeded(qxr::input_count(l), 4, -1, 1);
    Vec expected = run_reference(l, x, initial_state(l), [&](const Vec &in, std::vector<Vec> &s) {
        // A copy of the previous state, since both gates and the mix below need the old values
        // while s[0] is being replaced.
        Vec h = s[0];
        Vec z = affine(*l.input_z_layer, in), sz = affine(*l.state_z_layer, h);
        Vec r = affine(*l.input_r_layer, in), sr = affine(*l.state_r_layer, h);
        Vec rh(h.size());
        for (std::size_t k = 0; k < h.size(); ++k) {
            z[k] = sigmoid(z[k] + sz[k]);
            r[k] = sigmoid(r[k] + sr[k]);
            // The reset gate scales the state before the candidate's state layer sees it, so this
            // loop has to finish before sh is computed.
            rh[k] = r[k] * h[k];
        }
        Vec cand = affine(*l.input_h_layer, in), sh = affine(*l.state_h_layer, rh);
        // Here z weighs the old state and 1 - z the candidate. With z = 0.25, a quarter of the old
        // value is kept. The candidate is logistic, not tanh.
        for (std::size_t k = 0; k < h.size(); ++k) s[0][k] = z[k] * h[k] + (1 - z[k]) * sigmoid(cand[k] + sh[k]);
        return s[0];
    });
    expect_near_all(qxr::forward(l, x, 1), expected, 1e-5);
    free_layer(l);
}

TEST(RecurrentFormulas, LstmGatesCellAndHidden) {
    layer l = qxr::build_layer(RecurrentCase{"lstm", LAYER_LSTM, 3, 2, 3, 2});
    qxr::fill_params(l, 23);
    qxr::fill_state(l, 9);
    const std::vector<float> x = qxr::seeded(qxr::input_count(l), 4, -1, 1);
    Vec expected = run_reference(l, x, initial_state(l), [&](const Vec &in, std::vector<Vec> &s) {
        // References, so the writes below go into the carried state and reach the next step.
        Vec &h = s[0], &c = s[1];
        // Returns the bare sum of the hidden and input parts; the activation comes later because g
        // takes tanh and the three gates take the logistic.
        auto gate = [&](const layer *w, const layer *u) {
            Vec a = affine(*w, h), b = affine(*u, in);
            for (std::size_t k = 0; k < a.size(); ++k) a[k] += b[k];
            return a;
        };
        // All four sums are taken from the previous h before the loop starts overwriting it.
        Vec f = gate(l.wf, l.uf), i = gate(l.wi, l.ui), g = gate(l.wg, l.ug), o = gate(l.wo, l.uo);
        for (std::size_t k = 0; k < h.size(); ++k) {
            c[k] = sigmoid(f[k]) * c[k] + sigmoid(i[k]) * std::tanh(g[k]);
            // Uses the cell value just computed on the line above, not the previous one.
            h[k] = std::tanh(c[k]) * sigmoid(o[k]);
        }
        return h;
    });
    expect_near_all(qxr::forward(l, x, 1), expected, 1e-5);
    free_layer(l);
}

// z = 1 keeps the previous state exactly; z = 0 gives the candidate.
TEST(RecurrentFormulas, GruUpdateGateLimits) {
    // The logistic of 30 is about 1 - 9.4e-14, which rounds to 1 in float, so the old state can be
    // compared exactly. At -30 the gate is about 9.4e-14, small enough for the 1e-13 tolerance.
    for (float bias : {30.f, -30.f}) {
        layer l = qxr::build_layer(RecurrentCase{"gru", LAYER_GRU, 1, 2, 3, 2});
        qxr::fill_params(l, 24);
        qxr::fill_state(l, 10);
        // Set after fill_params, which would otherwise write over it.
        for (int o = 0; o < l.outputs; ++o) l.input_z_layer->biases[o] = bias;
        const std::vector<float> before(l.state, l.state + l.outputs * l.batch);
        const std::vector<float> x = qxr::seeded(qxr::input_count(l), 4, -1, 1);
        std::vector<float> y = qxr::forward(l, x, 0);
        // After the pass hidden_state holds the candidate. The layer has one step, so y and this
        // array have the same length.
        const std::vector<float> candidate(l.hidden_state, l.hidden_state + y.size());
        if (bias > 0) EXPECT_EQ(y, before);
        else
            for (std::size_t k = 0; k < y.size(); ++k) EXPECT_NEAR(y[k], candidate[k], 1e-13);
        free_layer(l);
    }
}

// Training forwards of an RNN start from zero; inference carries slot 0 from call to call.
// Batch-normalized inner layers in training: the input side's products of all steps are one multiply, but each
// step's rows are normalized on their own, so every step's mean of an input-side output is its bias, however far
// apart the steps' inputs lie.
TEST(RecurrentFormulas, NormalizedInputSideTakesEachStepsStatistics) {
    for (LAYER_TYPE type : {LAYER_LSTM, LAYER_GRU}) {
        RecurrentCase c{"normalized", type, 3, 4, 3, 2};
        c.batch_normalize = 1;
        layer l = qxr::build_layer(c);
        qxr::fill_params(l, 5);
        std::vector<float> x = qxr::seeded(qxr::input_count(l), 8, -1, 1);
        // The integer division gives the step: 4 rows of 3 inputs make 12 values a step, so the
        // steps are shifted by 0, 4 and 8. Statistics pooled over all steps would leave their
        // means clearly apart.
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += 4.f * static_cast<float>(i / (l.batch * l.inputs));
        qxr::forward(l, x, 1);
        const std::vector<const layer *> input_side =
            type == LAYER_LSTM ? std::vector<const layer *>{l.uf, l.ui, l.ug, l.uo}
                               : std::vector<const layer *>{l.input_z_layer, l.input_r_layer, l.input_h_layer};
        for (const layer *in : input_side)
            for (int t = 0; t < l.steps; ++t)
                for (int o = 0; o < in->outputs; ++o) {
                    double mean = 0;
                    for (int b = 0; b < l.batch; ++b)
                        mean += in->output[(static_cast<std::size_t>(t) * l.batch + b) * in->outputs + o];
                    // Normalized values have mean 0 over the step's rows and the bias is added
                    // afterwards, so the bias is what the mean must show.
                    EXPECT_NEAR(mean / l.batch, in->biases[o], 1e-4)
                        << (type == LAYER_LSTM ? "lstm" : "gru") << " step " << t << " output " << o;
                }
        free_layer(l);
    }
}

TEST(RecurrentState, RnnTrainingRestartsInferenceCarries) {
    RecurrentCase c{"rnn", LAYER_RNN, 2, 2, 3, 2, 2};
    layer l = qxr::build_layer(c);
    qxr::fill_params(l, 25);
    const std::vector<float> x = qxr::seeded(qxr::input_count(l), 4, -1, 1);
    // Kept to check that the passes leave the output pointer at the start of its array and not at
    // a later step.
    const float *output_array = l.output;
    EXPECT_EQ(qxr::forward(l, x, 1), qxr::forward(l, x, 1));
    // The second inference pass starts from the hidden state the first one left, so equal input
    // gives different output.
    EXPECT_NE(qxr::forward(l, x, 0), qxr::forward(l, x, 0));
    EXPECT_EQ(l.output, output_array);
    free_layer(l);
}

// Resetting stream 1 clears its hidden values of slot 0 and nothing else, on the host.
TEST(RecurrentState, ResetClearsOneStream) {
    RecurrentCase c{"rnn", LAYER_RNN, 1, 2, 3, 5, 3};
    layer l = qxr::build_layer(c);
    // The state has one slot more than there are steps, each of hidden * batch values: 3 * 2 * 2 =
    // 12.
    const int slots = l.hidden * l.batch * (l.steps + 1);
    std::fill(l.state, l.state + slots, 1.f);
    kind_reset(l, 1);
    // Stream 1 of slot 0 is values 3 to 5. Slot 1 starts at 6 and must keep its ones.
    for (int i = 0; i < slots; ++i) EXPECT_EQ(l.state[i], i >= 3 && i < 6 ? 0.f : 1.f) << i;
    free_layer(l);
    for (LAYER_TYPE type : {LAYER_GRU, LAYER_LSTM}) {
        layer g = qxr::build_layer(RecurrentCase{"gated", type, 1, 3, 2, 2});
        std::vector<float *> carried = qxr::carried_state(g);
        // Three streams of 2 outputs make 6 values in an array, and stream 1 holds values 2 and 3.
        for (float *a : carried) std::fill(a, a + 6, 1.f);
        kind_reset(g, 1);
        for (float *a : carried)
            for (int i = 0; i < 6; ++i) EXPECT_EQ(a[i], i >= 2 && i < 4 ? 0.f : 1.f) << i;
        free_layer(g);
    }
}

}  // namespace qxt_recurrent_test_recurrent_formulas
}  // namespace
