// The small recurrent layers of the tests and one training pass on them.
#include "recurrent_fixture.h"

#include <algorithm>

#include "gpu/quil_cuda.h"
#include "layers/connected_layer.h"
#include "layers/convolutional/convolutional_layer.h"
#include "recurrent/conv_lstm_layer.h"
#include "recurrent/crnn_layer.h"
#include "network/layer_kinds.h"
#include "recurrent/gru_layer.h"
#include "recurrent/lstm_layer.h"
#include "recurrent/rnn_layer.h"
#include "test_gpu_twin_util.h"

namespace qxr {

// Builds one small recurrent layer per case and drives it forward and backward on the host or on
// the device twin. Parameters and carried state are reached through pointers into the layer's own
// arrays, so a write through params_of or carried_state changes the layer itself. A training pass
// runs forward, sets the output gradient to -r and runs backward, so gradients come out as the
// negative derivative of what objective sums. The forward pass moves the carried state on, so a
// caller that compares passes must save the state first and load it again before each one.
layer build_layer(const RecurrentCase &c, bool gpu) {
    // The device index is global, so it is put back after the constructors have run; otherwise one
    // build would choose the path of the next.
    const int saved = current_gpu_index.load();
    if (gpu) cuda_set_device(0);
    else current_gpu_index.store(-1);
    ::testing::internal::CaptureStderr();
    // Constructors take the rows of all steps together, while l.batch afterwards means the rows of
    // one step: 2 rows and 3 steps go in as 6, and input_count multiplies by l.steps again.
    const int b = c.batch * c.steps;
    layer l{};
    if (c.type == LAYER_CONV_LSTM) {
        l = make_conv_lstm_layer(b, c.side, c.side, c.inputs, c.outputs, 1, c.steps, c.size, 1, 1, c.pad, LINEAR, 0,
                                 c.peephole, 0, 0, 1);
        l.lstm_activation = c.cell;
    } else if (c.type == LAYER_CRNN)
        l = make_crnn_layer(b, c.side, c.side, c.inputs, c.hidden, c.outputs, 1, c.steps, c.size, 1, 1, c.pad,
                            c.activation, 0, 0, 1);
    else if (c.type == LAYER_RNN)
        l = make_rnn_layer(b, c.inputs, c.hidden, c.outputs, c.steps, c.activation, 0, c.log);
    else if (c.type == LAYER_GRU) l = make_gru_layer(b, c.inputs, c.outputs, c.steps, c.batch_normalize);
    else l = make_lstm_layer(b, c.inputs, c.outputs, c.steps, c.batch_normalize);
    l.shortcut = c.shortcut;
    ::testing::internal::GetCapturedStderr();
    current_gpu_index.store(saved);
    return l;
}

std::vector<layer *> inner_layers(const layer &l) { return inner_weight_layers(l); }

// The order is fixed, inner layer by inner layer with weights before biases, so index i names the
// same parameter in two layers of equal kind and shape.
std::vector<Param> params_of(const layer &l) {
    std::vector<Param> p;
    for (layer *in : inner_layers(l)) {
        for (int i = 0; i < in->nweights; ++i) p.push_back({in->weights + i, in->weight_updates + i});
        for (int i = 0; i < in->n; ++i) p.push_back({in->biases + i, in->bias_updates + i});
    }
    return p;
}

// Equal arguments give equal numbers within one build, which lets a host layer and its device twin
// be fed alike without sharing arrays.
std::vector<float> seeded(std::size_t n, unsigned seed, float lo, float hi) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float &x : v) x = d(gen);
    return v;
}

void fill_params(const layer &l, unsigned seed, float scale) {
    std::vector<Param> p = params_of(l);
    std::vector<float> v = seeded(p.size(), seed, -scale, scale);
    for (std::size_t i = 0; i < p.size(); ++i) *p[i].value = v[i];
}

void clear_updates(const layer &l) {
    for (const Param &p : params_of(l)) *p.update = 0;
}

void copy_params(const layer &from, layer &to) {
    std::vector<Param> a = params_of(from), b = params_of(to);
    // Pairs by position without a size check: both layers must have the same kind and dimensions.
    for (std::size_t i = 0; i < a.size(); ++i) *b[i].value = *a[i].value;
    // The loop above changed host memory only, so a layer with device passes needs its inner
    // layers pushed before they see the new values.
    if (to.forward_gpu) {
        for (layer *in : inner_layers(to)) {
            if (to.type == LAYER_CRNN || to.type == LAYER_CONV_LSTM) push_convolutional_layer(*in);
            else push_connected_layer(*in);
        }
    }
}

// The order, hidden before cell, is what save_state, load_state and fill_state index by. An empty
// list turns all three into no-ops.
std::vector<float *> carried_state(const layer &l) {
    if (l.type == LAYER_GRU) return {l.state};
    if (l.type == LAYER_LSTM || l.type == LAYER_CONV_LSTM) return {l.hidden_state, l.cell_state};
    return {};
}

std::vector<std::vector<float>> save_state(const layer &l) {
    // State covers the rows of one step, so l.steps is left out here, unlike in output_count.
    const std::size_t n = static_cast<std::size_t>(l.outputs) * l.batch;
    std::vector<std::vector<float>> s;
    for (float *a : carried_state(l)) s.emplace_back(a, a + n);
    return s;
}

void load_state(const layer &l, const std::vector<std::vector<float>> &saved) {
    std::vector<float *> arrays = carried_state(l);
    for (std::size_t k = 0; k < arrays.size(); ++k) std::copy(saved[k].begin(), saved[k].end(), arrays[k]);
}

void fill_state(const layer &l, unsigned seed) {
    const std::size_t n = static_cast<std::size_t>(l.outputs) * l.batch;
    for (float *a : carried_state(l)) {
        // The seed advances per array, so with seed 3 the hidden state draws from 3 and the cell
        // state from 4.
        std::vector<float> v = seeded(n, seed++, -.8f, .8f);
        std::copy(v.begin(), v.end(), a);
    }
}

std::size_t input_count(const layer &l) { return static_cast<std::size_t>(l.inputs) * l.batch * l.steps; }
std::size_t output_count(const layer &l) { return static_cast<std::size_t>(l.outputs) * l.batch * l.steps; }

float *workspace(const layer &l) {
    // One buffer serves all layers and only grows. Growing may move it, so fetch the pointer anew
    // for each pass.
    static std::vector<float> host;
    const std::size_t n = l.workspace_size / sizeof(float) + 1;
    if (host.size() < n) host.resize(n);
    return host.data();
}

std::vector<float> forward(const layer &l, const std::vector<float> &x, int train) {
    network_state s{};
    s.workspace = workspace(l);
    s.input = const_cast<float *>(x.data());
    s.train = train;
    l.forward(l, s);
    return std::vector<float>(l.output, l.output + output_count(l));
}

std::vector<float> train_pass(const layer &l, const std::vector<float> &x, const std::vector<float> &r,
                              float prefill) {
    forward(l, x, 1);
    // Assigned, not added, so nothing a former pass left in these entries survives.
    for (std::size_t i = 0; i < r.size(); ++i) l.delta[i] = -r[i];
    std::vector<float> dx(x.size(), prefill);
    network_state s{};
    s.workspace = workspace(l);
    s.input = const_cast<float *>(x.data());
    s.delta = dx.data();
    s.train = 1;
    l.backward(l, s);
    return dx;
}

double objective(const layer &l, const std::vector<float> &x, const std::vector<float> &r) {
    std::vector<float> y = forward(l, x, 1);
    double sum = 0;
    for (std::size_t i = 0; i < y.size(); ++i) sum += static_cast<double>(r[i]) * y[i];
    return sum;
}

std::vector<float> device_pass(const layer &l, const std::vector<float> &x, const std::vector<float> &r) {
    gpu_twin::DeviceVector in(x), dx(std::vector<float>(x.size(), .25f));
    gpu_twin::DeviceVector work(l.workspace_size / sizeof(float) + 1);
    std::vector<float> minus(r.size());
    std::transform(r.begin(), r.end(), minus.begin(), [](float v) { return -v; });
    network_state s{};
    s.input = in.get();
    s.workspace = work.get();
    s.train = 1;
    l.forward_gpu(l, s);
    // Pushed between the two passes, at the same point where train_pass sets the host delta.
    cuda_push_array(l.delta_gpu, minus.data(), minus.size());
    s.delta = dx.get();
    l.backward_gpu(l, s);
    return dx.pull();
}

}  // namespace qxr
