// The bottleneck form of [conv_lstm]: its forward against a reference loop of the formulas, its gradients through
// time against central differences, the clip and repair of wf's gradient and time_normalizer, resize, the
// weights file (5 blocks, 8 with peephole), the reader's refusal of c != filters, and the device passes under the
// host back end against the host passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/quil_cuda.h"
#include "layers/convolutional/convolutional_layer.h"
#include "network/network.h"
#include "network/parser.h"
#include "network/weights.h"
#include "recurrent/conv_lstm_layer.h"
#include "recurrent_fixture.h"
#include "test_gpu_twin_util.h"
#include "test_network_util.h"

namespace {
namespace qxt_recurrent_test_conv_lstm_bottleneck {

// Checks the bottleneck layer against independent evidence: a double-precision loop, numerical
// derivatives, a freshly built twin, the raw bytes of a saved file and, when the host back end is
// compiled in, the device passes. A case becomes a layer through build_bottleneck, then the shared
// fixture fills parameters and usually the carried state from fixed seeds before any pass runs.
// Since a pass changes the carried state, each comparison has to start both sides from the same
// state, by copying it beforehand, reloading it or filling it twice with one seed.
struct BottleneckCase {
    const char *name;
    int steps = 3, batch = 2;  // batch: rows of one step
    int channels = 2;          // input channels = filters
    int side = 2, size = 3;    // image side, kernel (padding size / 2)
    int peephole = 0, shortcut = 0;
    ACTIVATION cell = TANH;
    float time_normalizer = 1;
};
void PrintTo(const BottleneckCase &c, std::ostream *os) { *os << c.name; }

layer build_bottleneck(const BottleneckCase &c, bool gpu = false) {
    // Saved and restored around the constructor for the same reason as in the fixture's
    // build_layer: the index is global.
    const int saved = current_gpu_index.load();
    if (gpu) cuda_set_device(0);
    else current_gpu_index.store(-1);
    ::testing::internal::CaptureStderr();
    // Channels are passed for both input and output because the bottleneck form demands that they
    // match. Padding of size / 2 keeps the image side: side 2 with kernel 3 and padding 1 gives 2
    // + 2 - 3 + 1 = 2. The next to last argument is 1 here and 0 in build_layer, which is what
    // selects this form.
    layer l = make_conv_lstm_layer(c.batch * c.steps, c.side, c.side, c.channels, c.channels, 1, c.steps, c.size, 1,
                                   1, c.size / 2, LINEAR, 0, c.peephole, 0, 1, 1);
    ::testing::internal::GetCapturedStderr();
    current_gpu_index.store(saved);
    // These fields are set once the layer exists, so they must be in place before its first pass.
    l.lstm_activation = c.cell;
    l.shortcut = c.shortcut;
    l.time_normalizer = c.time_normalizer;
    return l;
}

// ---- reference loop (1 x 1 kernels, double precision) ----

using Vec = std::vector<double>;

double bottleneck_sigmoid(double x) { return 1 / (1 + std::exp(-x)); }
// Anything other than TANH is taken as the leaky form with slope 0.1, so -2 gives -0.2. A case
// with another activation would need its own branch here.
double bottleneck_cell(ACTIVATION a, double x) { return a == TANH ? std::tanh(x) : x > 0 ? x : .1 * x; }

// A 1 x 1 convolution over `rows` rows of in_c x p values (channel-major): rows x filters x p.
Vec bottleneck_conv1x1(const layer &k, const Vec &in, int rows, int p) {
    Vec out(static_cast<std::size_t>(rows) * k.n * p);
    for (int r = 0; r < rows; ++r)
        for (int o = 0; o < k.n; ++o)
            for (int q = 0; q < p; ++q) {
                // The bias enters once per output value, before the sum over input channels.
                double s = k.biases[o];
                for (int c = 0; c < k.c; ++c) {
                    // Channel-major offset: row 1, channel 2, position 3 with 4 channels and 4
                    // positions is (1 * 4 + 2) * 4 + 3 = 27. The weight index below has no kernel
                    // position in it, which is why the reference holds for 1 x 1 kernels only.
                    const std::size_t at = (static_cast<std::size_t>(r) * k.c + c) * p + q;
                    s += static_cast<double>(k.weights[o * k.c + c]) * in[at];
                }
                out[(static_cast<std::size_t>(r) * k.n + o) * p + q] = s;
            }
    return out;
}

// Every step's output: z = act(Wf [h_b; x_b]) row by row, the gates from the U (and V) layers on z (and c), and
// with shortcut the first n / 2 values of z added to the step's output.
Vec bottleneck_reference(const layer &l, const std::vector<float> &x, Vec h, Vec c) {
    // m is one row's values and n one step's. With 2 filters on a 2 x 2 image and 2 rows, p is 4,
    // m is 8 and n is 16. The same m strides the input, which works because input channels equal
    // filters.
    const int rows = l.batch, p = l.w * l.h, m = l.outputs, n = m * rows;
    const ACTIVATION act = static_cast<ACTIVATION>(l.lstm_activation);
    Vec out;
    for (int t = 0; t < l.steps; ++t) {
        Vec joined;
        for (int b = 0; b < rows; ++b) {
            // Within a row the state comes first and the input second. As values are
            // channel-major, appending one after the other stacks their channels, giving wf twice
            // the filters as input. Swapping the two would pair the weights with the wrong half.
            joined.insert(joined.end(), h.begin() + b * m, h.begin() + (b + 1) * m);
            // Input is laid out step by step, then row by row: step 1, row 1 with 2 rows of 8
            // values starts at (1 * 2 + 1) * 8 = 24.
            const auto xb = x.begin() + (static_cast<std::size_t>(t) * rows + b) * m;
            joined.insert(joined.end(), xb, xb + m);
        }
        Vec z = bottleneck_conv1x1(*l.wf, joined, rows, p);
        for (double &v : z) v = bottleneck_cell(act, v);
        Vec f = bottleneck_conv1x1(*l.uf, z, rows, p), i = bottleneck_conv1x1(*l.ui, z, rows, p);
        Vec g = bottleneck_conv1x1(*l.ug, z, rows, p), o = bottleneck_conv1x1(*l.uo, z, rows, p);
        // The forget and input gates look at the cell state from before this step's update, so
        // this block has to stay above the loop that overwrites c.
        if (l.peephole) {
            const Vec vf = bottleneck_conv1x1(*l.vf, c, rows, p), vi = bottleneck_conv1x1(*l.vi, c, rows, p);
            for (int k = 0; k < n; ++k) f[k] += vf[k], i[k] += vi[k];
        }
        // The old cell value is scaled by the forget gate and the new candidate by the input gate.
        // Both are read before the assignment, so updating in place is sound, and c carries over
        // to the next t.
        for (int k = 0; k < n; ++k)
            c[k] = bottleneck_sigmoid(f[k]) * c[k] + bottleneck_sigmoid(i[k]) * bottleneck_cell(act, g[k]);
        // The output gate, in contrast, looks at the cell state just computed.
        if (l.peephole) {
            const Vec vo = bottleneck_conv1x1(*l.vo, c, rows, p);
            for (int k = 0; k < n; ++k) o[k] += vo[k];
        }
        for (int k = 0; k < n; ++k) h[k] = bottleneck_cell(act, c[k]) * bottleneck_sigmoid(o[k]);
        // The shortcut goes into a copy. Adding z to h itself would feed it into the next step's
        // joined input.
        Vec y = h;
        if (l.shortcut)
            for (int k = 0; k < n / 2; ++k) y[k] += z[k];
        out.insert(out.end(), y.begin(), y.end());
    }
    return out;
}

// A row's gates read its own state and input only: a reference built row by row catches any mixing of rows.
TEST(ConvLstmBottleneck, ForwardFollowsTheFormulas) {
    BottleneckCase plain{"plain"};
    // The reference handles 1 x 1 kernels only, so both cases must use size 1.
    plain.size = 1;
    BottleneckCase peep = plain;
    peep.peephole = peep.shortcut = 1;
    peep.cell = LEAKY;
    for (const BottleneckCase &c : {plain, peep}) {
        SCOPED_TRACE(c.name);
        layer l = build_bottleneck(c);
        qxr::fill_params(l, 61);
        qxr::fill_state(l, 3);
        const std::size_t n = static_cast<std::size_t>(l.outputs) * l.batch;
        // The starting state is copied out before the layer runs, because the forward pass writes
        // into these same arrays.
        const Vec h(l.hidden_state, l.hidden_state + n), cell(l.cell_state, l.cell_state + n);
        const std::vector<float> x = qxr::seeded(qxr::input_count(l), 4, -1, 1);
        const Vec expected = bottleneck_reference(l, x, h, cell);
        const std::vector<float> y = qxr::forward(l, x, 1);
        ASSERT_EQ(y.size(), expected.size());
        for (std::size_t k = 0; k < y.size(); ++k) EXPECT_NEAR(y[k], expected[k], 1e-5) << k;
        free_layer(l);
    }
}

// ---- gradients through time ----

struct BottleneckGradient {
    BottleneckCase c;
    // When set, a training pass on other data runs first, so that leftovers in the layer's buffers
    // would show in the measured pass.
    bool second_pass = false;
};
void PrintTo(const BottleneckGradient &g, std::ostream *os) { *os << g.c.name; }

constexpr float kBottleneckStep = 1e-3f;
// Nonzero on purpose of the check: a backward pass that overwrote the caller's delta instead of
// adding to it would be off by 0.25, far beyond the tolerance for small gradients.
constexpr float kBottleneckPrefill = .25f;

// The bound has an absolute and a relative part: up to a numeric value of 1 it is 0.02 + 0.002 =
// 0.022, and at 3 it is 0.06 + 0.002 = 0.062.
bool bottleneck_close(double analytic, double numeric) {
    return std::fabs(analytic - numeric) <= 2e-2 * std::max(1.0, std::fabs(numeric)) + 2e-3;
}

class ConvLstmBottleneckGradients : public ::testing::TestWithParam<BottleneckGradient> {};

// L = sum(r * y): weight updates must be -dL/dW and what reaches the caller's delta (pre-filled) -dL/dx. The
// gradients stay inside wf's clip bound and time_normalizer is 1, so the passes are exact.
TEST_P(ConvLstmBottleneckGradients, MatchCentralDifferences) {
    const BottleneckGradient &g = GetParam();
    layer l = build_bottleneck(g.c);
    qxr::fill_params(l, 7, .4f);
    qxr::fill_state(l, 11);
    const std::vector<float> x = qxr::seeded(qxr::input_count(l), 3, -1, 1);
    const std::vector<float> r = qxr::seeded(qxr::output_count(l), 5, -.6f, .6f);
    if (g.second_pass) {
        qxr::train_pass(l, qxr::seeded(x.size(), 13, -1, 1), qxr::seeded(r.size(), 17, -.6f, .6f), 0);
        // Updates accumulate over passes, so those of the warm-up are dropped. The carried state
        // is kept and becomes the start of the measured pass.
        qxr::clear_updates(l);
    }
    // Taken before the measured pass, since each numeric probe has to begin from the very state
    // the analytic gradients were computed from.
    const auto start = qxr::save_state(l);
    const std::vector<float> dx = qxr::train_pass(l, x, r, kBottleneckPrefill);
    const std::size_t wf_deltas = static_cast<std::size_t>(l.outputs) * l.batch * l.steps;
    // The entry of greatest magnitude, sign ignored. Had any value been clipped, the backward pass
    // would no longer be the true derivative and the comparison below would mean nothing.
    const float widest = std::fabs(*std::max_element(l.wf->delta, l.wf->delta + wf_deltas,
                                                     [](float a, float b) { return std::fabs(a) < std::fabs(b); }));
    ASSERT_LT(widest, 1.f) << "wf's gradient reached the clip bound: the check would not be exact";
    std::vector<qxr::Param> params = qxr::params_of(l);
    std::vector<float> updates;
    for (const qxr::Param &p : params) updates.push_back(*p.update);
    // Reloading the state first is what makes two probes comparable: without it the second would
    // continue from where the first one ended.
    auto objective_at = [&](const std::vector<float> &xs) {
        qxr::load_state(l, start);
        return qxr::objective(l, xs, r);
    };
    // The pointer may aim at a weight or at an element of xs itself, so the nudge is seen by the
    // pass either way. The leading minus matches the sign of the updates: sums of 0.502 above and
    // 0.500 below give -(0.002) / 0.002 = -1. The value is put back before returning, so probes
    // don't add up.
    auto numeric = [&](float *v, const std::vector<float> &xs) {
        const float keep = *v;
        *v = keep + kBottleneckStep;
        const double up = objective_at(xs);
        *v = keep - kBottleneckStep;
        const double down = objective_at(xs);
        *v = keep;
        return -(up - down) / (2 * kBottleneckStep);
    };
    int bad = 0;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const double d = numeric(params[i].value, x);
        // The counter moves on for each mismatch, but only the first five are printed. The final
        // check on bad still fails for the rest.
        if (!bottleneck_close(updates[i], d) && bad++ < 5)
            ADD_FAILURE() << "parameter " << i << ": " << updates[i] << " vs " << d;
    }
    // A writable copy, because the probe changes the element in place while the same vector serves
    // as input.
    std::vector<float> xs = x;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const double d = numeric(&xs[i], xs);
        // The prefill is taken off first, leaving only what the backward pass added. The limit of
        // ten messages includes those of the parameter loop.
        if (!bottleneck_close(dx[i] - kBottleneckPrefill, d) && bad++ < 10)
            ADD_FAILURE() << "input " << i << ": " << dx[i] - kBottleneckPrefill << " vs " << d;
    }
    EXPECT_EQ(bad, 0);
    free_layer(l);
}

// Names and steps are set by position and the remaining fields keep their defaults, so the rows
// below use 2 channels, side 2 and kernel 3.
BottleneckCase bottleneck_case(const char *name, int steps, int peephole, int shortcut, ACTIVATION cell = TANH) {
    BottleneckCase c{name, steps};
    c.peephole = peephole;
    c.shortcut = shortcut;
    c.cell = cell;
    return c;
}

// The rows mostly switch on one feature at a time, so a failing name points to its cause; one_step
// has no gradient between steps. GoogleTest needs the names to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, ConvLstmBottleneckGradients,
    ::testing::Values(BottleneckGradient{bottleneck_case("one_step", 1, 0, 0)},
                      BottleneckGradient{bottleneck_case("three_steps", 3, 0, 0)},
                      BottleneckGradient{bottleneck_case("second_pass", 3, 0, 0), true},
                      BottleneckGradient{bottleneck_case("peephole", 3, 1, 0)},
                      BottleneckGradient{bottleneck_case("shortcut", 3, 0, 1)},
                      BottleneckGradient{bottleneck_case("peephole_shortcut_leaky", 3, 1, 1, LEAKY)}),
    [](const ::testing::TestParamInfo<BottleneckGradient> &info) { return std::string(info.param.c.name); });

// ---- wf's gradient: time_normalizer, clip and repair ----

// With two steps, what step 1 sends back into step 0's output gradient is time_normalizer x the same amount.
TEST(ConvLstmBottleneck, TimeNormalizerScalesTheGradientToThePreviousStep) {
    std::vector<std::vector<float>> sent;
    // Seeds are the same in each round, so the three runs differ in nothing but the normalizer.
    for (float scale : {1.f, .5f, 0.f}) {
        BottleneckCase c{"normalizer", 2};
        c.time_normalizer = scale;
        layer l = build_bottleneck(c);
        qxr::fill_params(l, 9);
        qxr::fill_state(l, 2);
        const std::vector<float> r = qxr::seeded(qxr::output_count(l), 6, -.6f, .6f);
        qxr::train_pass(l, qxr::seeded(qxr::input_count(l), 5, -1, 1), r, 0);
        const std::size_t n = static_cast<std::size_t>(l.outputs) * l.batch;
        std::vector<float> added(n);
        // Step 0 occupies the first n entries of l.delta, which started at -r. Adding r back
        // leaves just what step 1 sent.
        for (std::size_t k = 0; k < n; ++k) added[k] = l.delta[k] + r[k];
        sent.push_back(added);
        free_layer(l);
    }
    for (std::size_t k = 0; k < sent[0].size(); ++k) {
        EXPECT_NEAR(sent[1][k], .5f * sent[0][k], 1e-6) << k;
        // Exact equality is right here: a contribution of zero leaves -r untouched, and -r + r is
        // exactly 0.
        EXPECT_EQ(sent[2][k], 0.f) << k;
    }
    // Guards against a hollow pass, as all-zero contributions would satisfy both checks above.
    EXPECT_GT(std::fabs(sent[0][0]) + std::fabs(sent[0][1]), 0.f);
}

// A huge and an infinite output gradient: wf's gradient stays in [-1, 1], and nothing non-finite reaches the
// caller.
TEST(ConvLstmBottleneck, WfGradientIsRepairedAndClipped) {
    layer l = build_bottleneck(BottleneckCase{"clip", 3});
    qxr::fill_params(l, 10);
    std::vector<float> r = qxr::seeded(qxr::output_count(l), 7, -50, 50);
    // train_pass negates r, so the last output value of the last step receives a gradient of
    // +infinity.
    r[r.size() - 1] = -INFINITY;
    const std::vector<float> dx = qxr::train_pass(l, qxr::seeded(qxr::input_count(l), 8, -1, 1), r, 0);
    const std::size_t wf_deltas = static_cast<std::size_t>(l.outputs) * l.batch * l.steps;
    bool at_bound = false;
    for (std::size_t k = 0; k < wf_deltas; ++k) {
        // A NaN fails this comparison too, so it covers the repair as well as the clip.
        EXPECT_LE(std::fabs(l.wf->delta[k]), 1.f) << k;
        at_bound = at_bound || std::fabs(l.wf->delta[k]) == 1.f;
    }
    // Shows that the clip took effect; gradients that were small anyway would satisfy the bound
    // without it.
    EXPECT_TRUE(at_bound);
    for (std::size_t k = 0; k < dx.size(); ++k) EXPECT_TRUE(std::isfinite(dx[k])) << k;
    free_layer(l);
}

// ---- resize and the weights file ----

// After a resize the layer computes what one built at the new size computes (and the joined arrays hold the new
// size: an overrun shows under the sanitizers).
TEST(ConvLstmBottleneck, ResizeEqualsBuildingAtTheNewSize) {
    BottleneckCase c{"resize", 2};
    c.peephole = c.shortcut = 1;
    layer l = build_bottleneck(c);
    // The layer starts at side 2 and is resized before parameters are copied in, and the case is
    // changed only afterwards, so that the second build starts directly at side 3.
    resize_conv_lstm_layer(&l, 3, 3);
    c.side = 3;
    layer fresh = build_bottleneck(c);
    qxr::fill_params(fresh, 12);
    qxr::copy_params(fresh, l);
    const std::vector<float> x = qxr::seeded(qxr::input_count(fresh), 13, -1, 1);
    const std::vector<float> r = qxr::seeded(qxr::output_count(fresh), 14, -.5f, .5f);
    // Must hold before the passes run, because the layer reads as many values from x as its own
    // dimensions say.
    ASSERT_EQ(qxr::input_count(l), x.size());
    // Compared bit for bit, without tolerance: equal sizes, parameters and inputs should lead both
    // layers through the same arithmetic.
    EXPECT_EQ(qxr::train_pass(l, x, r, 0), qxr::train_pass(fresh, x, r, 0));
    EXPECT_EQ(std::vector<float>(l.output, l.output + r.size()),
              std::vector<float>(fresh.output, fresh.output + r.size()));
    free_layer(l);
    free_layer(fresh);
}

// Writes the text to a file and parses it, keeping the parser's output out of the test log. Each
// call returns a separate network that the caller has to free.
network bottleneck_network(const std::string &text) {
    const std::string path = qxtest::write_file("conv_lstm_bottleneck.cfg", text);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    network net = parse_network_cfg(path.c_str());
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return net;
}

// The first layer has 1 x 1 kernels and no peephole, the second 3 x 3 kernels with it. Two filters
// in the first give the second the two input channels it needs.
const std::string kBottleneckCfg = "[net]\nbatch=2\ntime_steps=2\nwidth=2\nheight=2\nchannels=2\n"
                                   "[conv_lstm]\noutput=2\nsize=1\nbottleneck=1\n"
                                   "[conv_lstm]\noutput=2\nsize=3\npad=1\nbottleneck=1\npeephole=1\n";

// Inner layer k of each layer filled with k + 0.5: the file holds wf (2 x filters input channels), uf, ui, ug, uo,
// after vf, vi, vo with peephole, each as biases then weights; loading gives the same floats back.
TEST(ConvLstmBottleneck, WeightsFileHoldsFiveBlocksOrEightWithPeephole) {
    network net = bottleneck_network(kBottleneckCfg);
    std::vector<float> expected;
    const std::size_t blocks[] = {5, 8};
    for (int i = 0; i < net.n; ++i) {
        const std::vector<layer *> inner = inner_weight_layers(net.layers[i]);
        ASSERT_EQ(inner.size(), blocks[i]);
        EXPECT_EQ(net.layers[i].wf->c, 4);
        for (std::size_t k = 0; k < inner.size(); ++k) {
            // A different value per block makes a swapped or skipped block visible in the saved
            // floats.
            const float v = static_cast<float>(k) + .5f;
            std::fill(inner[k]->biases, inner[k]->biases + inner[k]->n, v);
            std::fill(inner[k]->weights, inner[k]->weights + inner[k]->nweights, v);
            const int size = net.layers[i].size;
            const int wide = inner[k] == net.layers[i].wf ? 4 : 2;
            // Filters times input channels times kernel area: in the second layer wf has 2 * 4 * 9
            // = 72 weights and the other blocks 2 * 2 * 9 = 36.
            EXPECT_EQ(inner[k]->nweights, 2 * wide * size * size) << i << " " << k;
            expected.insert(expected.end(), inner[k]->n + inner[k]->nweights, v);
        }
    }
    const std::string path = qxtest::temp_dir() + "/conv_lstm_bottleneck.weights";
    testing::internal::CaptureStderr();
    save_weights(net, path.c_str());
    testing::internal::GetCapturedStderr();
    const std::vector<char> bytes = qxtest::read_bytes(path);
    // The floats follow a 20-byte header. The first layer holds 10 + 4 * 6 = 34 of them and the
    // second 74 + 7 * 38 = 340, so the file has 20 + 4 * 374 = 1516 bytes.
    ASSERT_EQ(bytes.size(), 20 + 4 * expected.size());
    std::vector<float> saved(expected.size());
    std::memcpy(saved.data(), bytes.data() + 20, 4 * saved.size());
    EXPECT_EQ(saved, expected);
    // A second network from the same text, whose parameters can match the expected ones only by
    // being read from the file.
    network back = bottleneck_network(kBottleneckCfg);
    testing::internal::CaptureStderr();
    load_weights(&back, path.c_str());
    testing::internal::GetCapturedStderr();
    std::vector<float> loaded;
    for (int i = 0; i < back.n; ++i)
        for (layer *in : inner_weight_layers(back.layers[i])) {
            loaded.insert(loaded.end(), in->biases, in->biases + in->n);
            loaded.insert(loaded.end(), in->weights, in->weights + in->nweights);
        }
    EXPECT_EQ(loaded, expected);
    free_network(net);
    free_network(back);
}

TEST(ConvLstmBottleneckDeathTest, NeedsAsManyInputChannelsAsFilters) {
    const std::string path = qxtest::write_file(
        "conv_lstm_bottleneck_bad.cfg",
        "[net]\nbatch=2\ntime_steps=2\nwidth=2\nheight=2\nchannels=2\n[conv_lstm]\noutput=3\nsize=1\nbottleneck=1\n");
    // Parsed directly rather than through bottleneck_network, whose capture of stderr would
    // swallow the message the matcher looks for. The pattern is a regular expression, hence the
    // escaped parentheses.
    EXPECT_EXIT(parse_network_cfg(path.c_str()), ::testing::ExitedWithCode(1),
                "bottleneck = 1 needs output = 3 equal to the input channels \\(2\\)");
}

}  // namespace qxt_recurrent_test_conv_lstm_bottleneck
}  // namespace

// ---- the device passes under the host back end ----

#if QX_GPU_HOST
namespace {
namespace qxt_recurrent_test_conv_lstm_bottleneck {

::testing::AssertionResult bottleneck_near(const char *what, const std::vector<float> &a,
                                           const std::vector<float> &b) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << what << ": sizes differ";
    // The condition is written as a negated <= so that a NaN on either side counts as a mismatch.
    // The tolerance is absolute up to a magnitude of 1 and relative above it: 200 allows a
    // difference of 0.002.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(std::fabs(a[i] - b[i]) <= 1e-5f * std::max(1.f, std::fabs(a[i]))))
            return ::testing::AssertionFailure() << what << " " << i << ": " << a[i] << " vs " << b[i];
    return ::testing::AssertionSuccess();
}

std::vector<float> bottleneck_pull(const float *p, std::size_t n) {
    std::vector<float> v(n);
    cuda_pull_array(const_cast<float *>(p), v.data(), n);
    return v;
}

std::vector<float> bottleneck_device_params(const layer &l, bool updates) {
    // params_of points at host arrays, so the device values are pulled into them first. This
    // overwrites the host copies held by the device layer.
    for (layer *in : qxr::inner_layers(l)) pull_convolutional_layer(*in);
    std::vector<float> v;
    for (const qxr::Param &p : qxr::params_of(l)) v.push_back(updates ? *p.update : *p.value);
    return v;
}

// Two training passes in a row (outputs, caller deltas, gradients), the update and an inference pass.
void compare_bottleneck_passes(const BottleneckCase &c) {
    layer host = build_bottleneck(c), dev = build_bottleneck(c, true);
    qxr::fill_params(host, 33);
    qxr::copy_params(host, dev);
    qxr::fill_state(host, 14);
    qxr::fill_state(dev, 14);
    const std::size_t n = static_cast<std::size_t>(dev.outputs) * dev.batch;
    // fill_state reached only the host arrays of the device layer. Without these pushes its first
    // pass would start from a different state than the host layer's.
    cuda_push_array(dev.hidden_state_gpu, dev.hidden_state, n);
    cuda_push_array(dev.cell_state_gpu, dev.cell_state, n);
    // Neither state nor updates are reset in between, so the second round also compares the
    // carried state's effect and the accumulated gradients.
    for (unsigned pass = 0; pass < 2; ++pass) {
        const std::vector<float> x = qxr::seeded(qxr::input_count(host), 42 + pass, -1, 1);
        const std::vector<float> r = qxr::seeded(qxr::output_count(host), 52 + pass, -.9f, .9f);
        // The prefill has to equal the 0.25 that device_pass uses, or the caller deltas would
        // differ by a constant.
        const std::vector<float> dx_host = qxr::train_pass(host, x, r, .25f);
        const std::vector<float> dx_dev = qxr::device_pass(dev, x, r);
        EXPECT_TRUE(bottleneck_near("output", std::vector<float>(host.output, host.output + r.size()),
                                    bottleneck_pull(dev.output_gpu, r.size())));
        EXPECT_TRUE(bottleneck_near("caller delta", dx_host, dx_dev));
        std::vector<float> updates;
        for (const qxr::Param &p : qxr::params_of(host)) updates.push_back(*p.update);
        EXPECT_TRUE(bottleneck_near("gradient", updates, bottleneck_device_params(dev, true)));
    }
    host.update(host, 4, .1f, .9f, .001f);
    dev.update_gpu(dev, 4, .1f, .9f, .001f, 1);
    std::vector<float> values;
    for (const qxr::Param &p : qxr::params_of(host)) values.push_back(*p.value);
    EXPECT_TRUE(bottleneck_near("parameters", values, bottleneck_device_params(dev, false)));
    const std::vector<float> x = qxr::seeded(qxr::input_count(host), 62, -1, 1);
    gpu_twin::DeviceVector in(x), work(dev.workspace_size / sizeof(float) + 1);
    // Value-initialised, so train stays 0 and delta null, matching the host's forward call with a
    // train flag of 0.
    network_state s{};
    s.input = in.get();
    s.workspace = work.get();
    dev.forward_gpu(dev, s);
    EXPECT_TRUE(bottleneck_near("inference", qxr::forward(host, x, 0),
                                bottleneck_pull(dev.output_gpu, qxr::output_count(dev))));
    free_layer(host);
    free_layer(dev);
}

// The base already supplies the test fixture, so only the parameter interface is added;
// TestWithParam would bring in a second ::testing::Test.
class ConvLstmBottleneckGpu : public gpu_twin::GpuTwinTest, public ::testing::WithParamInterface<BottleneckCase> {};

TEST_P(ConvLstmBottleneckGpu, MatchesHostPasses) {
    // The counter may hold findings from earlier tests, so the check at the end compares with this
    // starting value and not with zero.
    const unsigned long long races = gpu_host::races_found();
    compare_bottleneck_passes(GetParam());
    // Results that depend on the order in which kernel threads run would agree with the host in
    // one order and drift in another, so the whole comparison is repeated reversed and then
    // shuffled from a fixed seed.
    gpu_host::set_thread_order(gpu_host::ThreadOrder::reversed);
    compare_bottleneck_passes(GetParam());
    gpu_host::set_thread_order(gpu_host::ThreadOrder::shuffled, 7);
    gpu_host::set_race_check(true);
    compare_bottleneck_passes(GetParam());
    EXPECT_EQ(gpu_host::races_found(), races);
}

// Takes the normalizer as well, which the gradient rows leave at 1 to stay exact. Here host and
// device only have to agree, so another value is fine.
BottleneckCase bottleneck_gpu_case(const char *name, int steps, int peephole, int shortcut, ACTIVATION cell,
                                   float time_normalizer) {
    BottleneckCase c{name, steps};
    c.peephole = peephole;
    c.shortcut = shortcut;
    c.cell = cell;
    c.time_normalizer = time_normalizer;
    return c;
}

// The peephole_leaky row also turns on the shortcut and halves the gradient between steps, which
// brings the device's scaling into the comparison.
INSTANTIATE_TEST_SUITE_P(Rows, ConvLstmBottleneckGpu,
                         ::testing::Values(bottleneck_gpu_case("shortcut", 3, 0, 1, TANH, 1),
                                           bottleneck_gpu_case("peephole_leaky", 3, 1, 1, LEAKY, .5f),
                                           bottleneck_gpu_case("one_step", 1, 0, 0, TANH, 1)),
                         [](const ::testing::TestParamInfo<BottleneckCase> &info) { return info.param.name; });

}  // namespace qxt_recurrent_test_conv_lstm_bottleneck
}  // namespace
#endif
