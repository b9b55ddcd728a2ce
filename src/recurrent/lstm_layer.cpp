// The [lstm] layer: construction, the time-step loop forward and backward through time (one definition for the
// host and the device arrays), update and parameter copies.
#include "recurrent/lstm_layer.h"

#include <array>
#include <cstdio>

#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "recurrent/recurrent_common.h"
#include "recurrent/recurrent_ops.h"

namespace {

// The host arrays of one step (n values each) and their device twins, zeroed alike.
constexpr std::array<std::pair<float *layer::*, float *layer::*>, 11> kStepArrays = {{
    {&layer::prev_state_cpu, &layer::prev_state_gpu},
    {&layer::prev_cell_state, &layer::prev_cell_state_gpu},
    {&layer::forget_gate, &layer::forget_gate_gpu},
    {&layer::input_gate, &layer::input_gate_gpu},
    {&layer::candidate_gate, &layer::candidate_gate_gpu},
    {&layer::output_gate, &layer::output_gate_gpu},
    {&layer::cell_state, &layer::cell_state_gpu},
    {&layer::hidden_state, &layer::hidden_state_gpu},
    {&layer::gate_scratch, &layer::gate_scratch_gpu},
    {&layer::cell_grad, &layer::cell_grad_gpu},
    {&layer::cell_grad_carry, &layer::cell_grad_carry_gpu},
}};
constexpr std::array<std::pair<float *layer::*, float *layer::*>, 3> kSequenceArrays = {{
    {&layer::output, &layer::output_gpu},
    {&layer::delta, &layer::delta_gpu},
    {&layer::cell_history, &layer::cell_history_gpu},
}};

std::array<layer *, 8> inner_layers(const layer &l) { return {l.wf, l.wi, l.wg, l.wo, l.uf, l.ui, l.ug, l.uo}; }

// The copies one call walks, W layers first.
struct lstm_inner {
    layer w[4], u[4];
    explicit lstm_inner(const layer &l) : w{*l.wf, *l.wi, *l.wg, *l.wo}, u{*l.uf, *l.ui, *l.ug, *l.uo} {}
    void advance(int steps) {
        for (layer &x : w) advance_lstm_sublayer(&x, steps);
        for (layer &x : u) advance_lstm_sublayer(&x, steps);
    }
};

enum gate { kForget, kInput, kCandidate, kOutput };

template <bool Gpu>
float *gate_array(const layer &l, int g) {
    using ops = recurrent_ops<Gpu>;
    switch (g) {
    case kForget: return ops::array(l, &layer::forget_gate, &layer::forget_gate_gpu);
    case kInput: return ops::array(l, &layer::input_gate, &layer::input_gate_gpu);
    case kCandidate: return ops::array(l, &layer::candidate_gate, &layer::candidate_gate_gpu);
    default: return ops::array(l, &layer::output_gate, &layer::output_gate_gpu);
    }
}

// Each gate from the W and U outputs of the current step: f, i, o logistic, g tanh.
template <bool Gpu>
void compute_gates(const layer &l, const lstm_inner &in) {
    using ops = recurrent_ops<Gpu>;
    const int n = l.outputs * l.batch;
    for (int g = 0; g < 4; ++g) {
        float *gate = gate_array<Gpu>(l, g);
        ops::copy(n, inner_output<Gpu>(in.w[g]), gate);
        ops::add(n, inner_output<Gpu>(in.u[g]), gate);
        ops::activate(gate, n, g == kCandidate ? TANH : LOGISTIC);
    }
}

template <bool Gpu>
void forward_lstm(layer l, network_state state) {
    using ops = recurrent_ops<Gpu>;
    const int n = l.outputs * l.batch;
    lstm_inner in(l);
    network_state s = inner_state(state, false);
    for (layer &x : in.w) ops::fill(n * l.steps, inner_delta<Gpu>(x));
    for (layer &x : in.u) ops::fill(n * l.steps, inner_delta<Gpu>(x));
    float *c = ops::array(l, &layer::cell_state, &layer::cell_state_gpu);
    float *h = ops::array(l, &layer::hidden_state, &layer::hidden_state_gpu);
    float *scratch = ops::array(l, &layer::gate_scratch, &layer::gate_scratch_gpu);
    float *output = ops::array(l, &layer::output, &layer::output_gpu);
    float *history = ops::array(l, &layer::cell_history, &layer::cell_history_gpu);
    if (state.train) {
        ops::fill(n * l.steps, ops::array(l, &layer::delta, &layer::delta_gpu));
        ops::copy(n, h, ops::array(l, &layer::prev_state_cpu, &layer::prev_state_gpu));
        ops::copy(n, c, ops::array(l, &layer::prev_cell_state, &layer::prev_cell_state_gpu));
    }
    for (int t = 0; t < l.steps; ++t) {
        s.input = h;
        for (layer &x : in.w) ops::forward(x, s);
        s.input = state.input + static_cast<size_t>(t) * l.inputs * l.batch;
        for (layer &x : in.u) ops::forward(x, s);
        compute_gates<Gpu>(l, in);
        ops::copy(n, gate_array<Gpu>(l, kInput), scratch);
        ops::mul(n, gate_array<Gpu>(l, kCandidate), scratch);
        ops::mul(n, gate_array<Gpu>(l, kForget), c);
        ops::add(n, scratch, c);
        ops::copy(n, c, h);
        ops::activate(h, n, TANH);
        ops::mul(n, gate_array<Gpu>(l, kOutput), h);
        ops::copy(n, c, history + static_cast<size_t>(t) * n);
        ops::copy(n, h, output + static_cast<size_t>(t) * n);
        in.advance(1);
    }
}

// One gate's gradient (in gate_scratch) into its W layer (towards the previous h) and its U layer (towards the
// caller's input).
template <bool Gpu>
void backward_gate(const layer &w, const layer &u, const float *scratch, int n, network_state &s_w,
                   network_state &s_u) {
    using ops = recurrent_ops<Gpu>;
    ops::copy(n, scratch, inner_delta<Gpu>(w));
    ops::backward(w, s_w);
    ops::copy(n, scratch, inner_delta<Gpu>(u));
    ops::backward(u, s_u);
}

// Step t: h_prev, c_prev are the state the step started from; d its output gradient.
template <bool Gpu>
void backward_lstm_step(const layer &l, const lstm_inner &in, int t, const float *c_prev, network_state &s_w,
                        network_state &s_u) {
    using ops = recurrent_ops<Gpu>;
    const int n = l.outputs * l.batch;
    float *scratch = ops::array(l, &layer::gate_scratch, &layer::gate_scratch_gpu);
    float *cell_grad = ops::array(l, &layer::cell_grad, &layer::cell_grad_gpu);
    float *carry = ops::array(l, &layer::cell_grad_carry, &layer::cell_grad_carry_gpu);
    const float *c = ops::array(l, &layer::cell_history, &layer::cell_history_gpu) + static_cast<size_t>(t) * n;
    const float *d = ops::array(l, &layer::delta, &layer::delta_gpu) + static_cast<size_t>(t) * n;
    float *f = gate_array<Gpu>(l, kForget), *i = gate_array<Gpu>(l, kInput);
    float *g = gate_array<Gpu>(l, kCandidate), *o = gate_array<Gpu>(l, kOutput);
    compute_gates<Gpu>(l, in);
    // dc = d * o * tanh'(c) + carry, with tanh(c) in the scratch.
    ops::copy(n, c, scratch);
    ops::activate(scratch, n, TANH);
    ops::copy(n, d, cell_grad);
    ops::mul(n, o, cell_grad);
    ops::gradient(scratch, n, TANH, cell_grad);
    ops::add(n, carry, cell_grad);
    // Output gate: d * tanh(c) * o'.
    ops::mul(n, d, scratch);
    ops::gradient(o, n, LOGISTIC, scratch);
    backward_gate<Gpu>(in.w[kOutput], in.u[kOutput], scratch, n, s_w, s_u);
    // Candidate: dc * i * g'.
    ops::copy(n, cell_grad, scratch);
    ops::mul(n, i, scratch);
    ops::gradient(g, n, TANH, scratch);
    backward_gate<Gpu>(in.w[kCandidate], in.u[kCandidate], scratch, n, s_w, s_u);
    // Input gate: dc * g * i'.
    ops::copy(n, cell_grad, scratch);
    ops::mul(n, g, scratch);
    ops::gradient(i, n, LOGISTIC, scratch);
    backward_gate<Gpu>(in.w[kInput], in.u[kInput], scratch, n, s_w, s_u);
    // Forget gate: dc * c_prev * f'.
    ops::copy(n, cell_grad, scratch);
    ops::mul(n, c_prev, scratch);
    ops::gradient(f, n, LOGISTIC, scratch);
    backward_gate<Gpu>(in.w[kForget], in.u[kForget], scratch, n, s_w, s_u);
    // What reaches the cell state of step t - 1 through f.
    ops::copy(n, cell_grad, carry);
    ops::mul(n, f, carry);
}

// The state each step started from is read where the forward left it (the previous step's slices, or at step 0
// the state recorded at the forward's start), so c and h themselves stay at the last step. The carry starts
// from zero: nothing flows in from beyond the last step.
template <bool Gpu>
void backward_lstm(layer l, network_state state) {
    using ops = recurrent_ops<Gpu>;
    const int n = l.outputs * l.batch;
    lstm_inner in(l);
    in.advance(l.steps - 1);
    network_state s_w = inner_state(state, false), s_u = inner_state(state, false);
    float *output = ops::array(l, &layer::output, &layer::output_gpu);
    float *delta = ops::array(l, &layer::delta, &layer::delta_gpu);
    float *history = ops::array(l, &layer::cell_history, &layer::cell_history_gpu);
    ops::fill(n, ops::array(l, &layer::cell_grad_carry, &layer::cell_grad_carry_gpu));
    for (int t = l.steps - 1; t >= 0; --t) {
        const size_t prev = static_cast<size_t>(t - 1) * n;
        s_w.input = t > 0 ? output + prev : ops::array(l, &layer::prev_state_cpu, &layer::prev_state_gpu);
        s_w.delta = t > 0 ? delta + prev : nullptr;
        const float *c_prev =
            t > 0 ? history + prev : ops::array(l, &layer::prev_cell_state, &layer::prev_cell_state_gpu);
        const size_t at = static_cast<size_t>(t) * l.inputs * l.batch;
        s_u.input = state.input + at;
        s_u.delta = state.delta ? state.delta + at : nullptr;
        backward_lstm_step<Gpu>(l, in, t, c_prev, s_w, s_u);
        in.advance(-1);
    }
}

template <bool Gpu>
void update_lstm(const layer &l, int batch, float rate, float momentum, float decay, float loss_scale) {
    for (layer *x : inner_layers(l)) {
        if (Gpu) update_connected_layer_gpu(*x, batch, rate, momentum, decay, loss_scale);
        else update_connected_layer(*x, batch, rate, momentum, decay);
    }
}

}  // namespace

layer make_lstm_layer(int batch, int inputs, int outputs, int steps, int batch_normalize) {
    std::fprintf(stderr, "LSTM Layer: %d inputs, %d outputs\n", inputs, outputs);
    batch = per_step_batch("[lstm]", batch, steps);
    layer l{};
    l.type = LAYER_LSTM;
    l.batch = batch;
    l.steps = steps;
    l.inputs = inputs;
    l.out_w = l.out_h = 1;
    l.out_c = outputs;
    layer **u[] = {&l.uf, &l.ui, &l.ug, &l.uo}, **w[] = {&l.wf, &l.wi, &l.wg, &l.wo};
    for (layer **x : u)
        *x = make_inner_connected(batch, steps, inputs, outputs, LINEAR, batch_normalize, &l.workspace_size);
    for (layer **x : w)
        *x = make_inner_connected(batch, steps, outputs, outputs, LINEAR, batch_normalize, &l.workspace_size);
    l.batch_normalize = batch_normalize;
    l.outputs = outputs;
    const size_t n = static_cast<size_t>(outputs) * batch;
    for (auto [host, device] : kSequenceArrays) {
        l.*host = xcalloc_t(float, n * steps);
        l.*device = zeroed_device_array(n * steps);
    }
    for (auto [host, device] : kStepArrays) {
        l.*host = xcalloc_t(float, n);
        l.*device = zeroed_device_array(n);
    }
    l.forward = forward_lstm_layer;
    l.backward = backward_lstm_layer;
    l.update = update_lstm_layer;
    if (current_gpu_index >= 0) {
        l.forward_gpu = forward_lstm_layer_gpu;
        l.backward_gpu = backward_lstm_layer_gpu;
        l.update_gpu = update_lstm_layer_gpu;
    }
    return l;
}

void advance_lstm_sublayer(layer *l, int steps) { advance_inner_layer(l, steps); }

void forward_lstm_layer(layer l, network_state state) { forward_lstm<false>(l, state); }
void backward_lstm_layer(layer l, network_state state) { backward_lstm<false>(l, state); }
void forward_lstm_layer_gpu(layer l, network_state state) { forward_lstm<true>(l, state); }
void backward_lstm_layer_gpu(layer l, network_state state) { backward_lstm<true>(l, state); }

void update_lstm_layer(layer l, int batch, float learning_rate, float momentum, float decay) {
    update_lstm<false>(l, batch, learning_rate, momentum, decay, 1);
}

void update_lstm_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay, float loss_scale) {
    update_lstm<true>(l, batch, learning_rate, momentum, decay, loss_scale);
}

void push_lstm_layer(layer l) {
    for (layer *x : inner_layers(l)) push_connected_layer(*x);
}

void pull_lstm_layer(layer l) {
    for (layer *x : inner_layers(l)) pull_connected_layer(*x);
}

void reset_lstm_stream(layer &l, int b) {
    if (b < 0 || b >= l.batch) return;
    const size_t at = static_cast<size_t>(b) * l.outputs;
    fill_cpu(l.outputs, 0, l.hidden_state + at, 1);
    fill_cpu(l.outputs, 0, l.cell_state + at, 1);
    if (l.hidden_state_gpu) fill_ongpu(l.outputs, 0, l.hidden_state_gpu + at, 1);
    if (l.cell_state_gpu) fill_ongpu(l.outputs, 0, l.cell_state_gpu + at, 1);
}
