// The time-step loops of the LSTM kinds ([lstm] with connected inner layers, [conv_lstm] with convolutional
// ones and optional peephole layers on the cell state), written once for both paths and both inner kinds.
//
// Gates: f = σ(Wf h + Uf x (+ Vf c)), i = σ(Wi h + Ui x (+ Vi c)), g = act(Wg h + Ug x), c' = f c + i g,
// o = σ(Wo h + Uo x (+ Vo c')), h' = act(c') o, with act the layer's lstm_activation. A training forward records
// the h and c it starts from (step 0's previous state for the backward pass); the backward pass reads each step's
// previous state from the stored slices and so leaves h and c where the forward left them. The cell gradient
// carried to the step before starts from zero in every backward pass. The peephole layers pass their input
// gradient on: Vo's into the cell gradient of its step, Vf's and Vi's into the carry to the step before.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "recurrent/recurrent_common.h"
#include "recurrent/recurrent_ops.h"
#include "recurrent/rnn_steps.h"

namespace lstm_steps {

enum gate { kForget, kInput, kCandidate, kOutput };

// The arrays of a whole sequence (outputs x batch x steps values each) and their device twins.
inline constexpr std::array<host_device_array, 3> kSequenceArrays = {{
    {&layer::output, &layer::output_gpu},
    {&layer::delta, &layer::delta_gpu},
    {&layer::cell_history, &layer::cell_history_gpu},
}};
// The arrays of one step (outputs x batch values each) and their device twins.
inline constexpr std::array<host_device_array, 11> kStepArrays = {{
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

// The copies one call walks: W and U layers per gate, V layers for f, i, o with peephole.
struct inner_copies {
    layer w[4], u[4], v[3];
    bool peephole;
    explicit inner_copies(const layer &l)
        : w{*l.wf, *l.wi, *l.wg, *l.wo}, u{*l.uf, *l.ui, *l.ug, *l.uo}, v{}, peephole(l.peephole != 0) {
        if (peephole) {
            v[0] = *l.vf;
            v[1] = *l.vi;
            v[2] = *l.vo;
        }
    }
    void advance(int steps) {
        for (layer &x : w) advance_inner_layer(&x, steps);
        for (layer &x : u) advance_inner_layer(&x, steps);
        if (peephole)
            for (layer &x : v) advance_inner_layer(&x, steps);
    }
    // The V layer of a gate (f, i, o), or null.
    const layer *peep(int g) const {
        if (!peephole || g == kCandidate) return nullptr;
        return &v[g == kOutput ? 2 : g];
    }
};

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

inline ACTIVATION cell_activation(const layer &l) { return static_cast<ACTIVATION>(l.lstm_activation); }

template <bool Gpu>
void compute_gate(const layer &l, const inner_copies &in, int g) {
    using ops = recurrent_ops<Gpu>;
    const int n = l.outputs * l.batch;
    float *gate = gate_array<Gpu>(l, g);
    ops::copy(n, inner_output<Gpu>(in.w[g]), gate);
    ops::add(n, inner_output<Gpu>(in.u[g]), gate);
    if (const layer *v = in.peep(g)) ops::add(n, inner_output<Gpu>(*v), gate);
    ops::activate(gate, n, g == kCandidate ? cell_activation(l) : LOGISTIC);
}

// The cell state's bound and repair of the convolutional kind (the host clips first, the device repairs first).
template <bool Gpu>
void bound_state(const layer &l, float *c, float *h, int n) {
    if (l.type != LAYER_CONV_LSTM) return;
    const float bound = static_cast<float>(l.state_constrain);
    if (!Gpu && l.state_constrain) constrain_cpu(n, bound, c);
    if (Gpu) {
        fix_nan_and_inf(c, n);
        fix_nan_and_inf(h, n);
        if (l.state_constrain) constrain_ongpu(n, bound, c, 1);
    } else {
        fix_nan_and_inf_cpu(c, n);
        fix_nan_and_inf_cpu(h, n);
    }
}

template <bool Gpu, template <bool> class Inner>
void forward(const layer &l, const network_state &state) {
    using ops = recurrent_ops<Gpu>;
    const int n = l.outputs * l.batch;
    const bool conv = l.type == LAYER_CONV_LSTM;
    inner_copies in(l);
    network_state s = inner_state(state, conv);
    if (Gpu && !state.train) s.index = state.index;
    if (!conv || state.train) {
        for (layer &x : in.w) ops::fill(n * l.steps, inner_delta<Gpu>(x));
        for (layer &x : in.u) ops::fill(n * l.steps, inner_delta<Gpu>(x));
        if (in.peephole)
            for (layer &x : in.v) ops::fill(n * l.steps, inner_delta<Gpu>(x));
    }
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
    // The U layers read the layer's input only: every step of theirs before the loop.
    s.input = state.input;
    for (layer &x : in.u) Inner<Gpu>::forward_steps(x, s, l.steps);
    // Connected W layers: their weights transposed once for all the steps (kept per thread between passes).
    constexpr bool kConnected = std::is_same_v<Inner<Gpu>, connected_inner<Gpu>>;
    thread_local std::array<std::vector<float>, 4> transposed;
    if constexpr (kConnected)
        for (int g = 0; g < 4; ++g) ops::transpose_weights(in.w[g], transposed[g]);
    for (int t = 0; t < l.steps; ++t) {
        if (in.peephole) {
            s.input = c;
            Inner<Gpu>::forward(in.v[0], s);
            Inner<Gpu>::forward(in.v[1], s);
        }
        s.input = h;
        for (int g = 0; g < 4; ++g) {
            if constexpr (kConnected) Inner<Gpu>::forward_transposed(in.w[g], transposed[g].data(), s);
            else Inner<Gpu>::forward(in.w[g], s);
        }
        for (int g : {kForget, kInput, kCandidate}) compute_gate<Gpu>(l, in, g);
        ops::copy(n, gate_array<Gpu>(l, kInput), scratch);
        ops::mul(n, gate_array<Gpu>(l, kCandidate), scratch);
        ops::mul(n, gate_array<Gpu>(l, kForget), c);
        ops::add(n, scratch, c);
        if (in.peephole) {
            s.input = c;
            Inner<Gpu>::forward(in.v[2], s);
        }
        compute_gate<Gpu>(l, in, kOutput);
        ops::copy(n, c, h);
        ops::activate(h, n, cell_activation(l));
        ops::mul(n, gate_array<Gpu>(l, kOutput), h);
        bound_state<Gpu>(l, c, h, n);
        ops::copy(n, c, history + static_cast<size_t>(t) * n);
        ops::copy(n, h, output + static_cast<size_t>(t) * n);
        in.advance(1);
    }
}

// Where one step's gradients go: the W layers' input (previous h) and its gradient, the previous cell state (V
// layers of f and i) and the carry to the step before.
struct step_targets {
    network_state w, v_prev;
};

// One gate's gradient (in the scratch) into its V (with peephole), W and U layers: the U layer's delta is kept
// for its backward over every step after the loop, the W layer's weight gradient too.
template <bool Gpu, template <bool> class Inner>
void backward_gate(const inner_copies &in, int g, const float *scratch, int n, step_targets &to,
                   network_state v_state) {
    using ops = recurrent_ops<Gpu>;
    if (const layer *v = in.peep(g)) {
        ops::copy(n, scratch, inner_delta<Gpu>(*v));
        Inner<Gpu>::backward(*v, v_state);
    }
    ops::copy(n, scratch, inner_delta<Gpu>(in.w[g]));
    Inner<Gpu>::backward_recurrent(in.w[g], to.w);
    ops::copy(n, scratch, inner_delta<Gpu>(in.u[g]));
}

// The cell gradient of step t and the output gate's: cell_grad = d * o * act'(c) + carry (c: the step's cell
// state, d: its output gradient, the gates as compute_gate left them), and d * act(c) * o' in the scratch.
template <bool Gpu>
void cell_gradient(const layer &l, const float *c, const float *d) {
    using ops = recurrent_ops<Gpu>;
    const int n = l.outputs * l.batch;
    float *scratch = ops::array(l, &layer::gate_scratch, &layer::gate_scratch_gpu);
    float *cell_grad = ops::array(l, &layer::cell_grad, &layer::cell_grad_gpu);
    const float *o = gate_array<Gpu>(l, kOutput);
    const ACTIVATION act = cell_activation(l);
    ops::copy(n, c, scratch);
    ops::activate(scratch, n, act);
    ops::copy(n, d, cell_grad);
    ops::mul(n, o, cell_grad);
    ops::gradient(scratch, n, act, cell_grad);
    ops::add(n, ops::array(l, &layer::cell_grad_carry, &layer::cell_grad_carry_gpu), cell_grad);
    ops::mul(n, d, scratch);
    ops::gradient(o, n, LOGISTIC, scratch);
}

// The gradient of gate kCandidate, kInput or kForget from the cell gradient, in the scratch: dc * i * act'(g),
// dc * g * i', dc * c_prev * f'.
template <bool Gpu>
void gate_gradient(const layer &l, int gate, const float *c_prev) {
    using ops = recurrent_ops<Gpu>;
    const int n = l.outputs * l.batch;
    float *scratch = ops::array(l, &layer::gate_scratch, &layer::gate_scratch_gpu);
    ops::copy(n, ops::array(l, &layer::cell_grad, &layer::cell_grad_gpu), scratch);
    const float *f = gate_array<Gpu>(l, kForget), *i = gate_array<Gpu>(l, kInput);
    const float *g = gate_array<Gpu>(l, kCandidate);
    ops::mul(n, gate == kCandidate ? i : gate == kInput ? g : c_prev, scratch);
    if (gate == kCandidate) ops::gradient(g, n, cell_activation(l), scratch);
    else ops::gradient(gate == kInput ? i : f, n, LOGISTIC, scratch);
}

template <bool Gpu, template <bool> class Inner>
void backward_step(const layer &l, const inner_copies &in, int t, float *c_prev, step_targets &to) {
    using ops = recurrent_ops<Gpu>;
    const int n = l.outputs * l.batch;
    float *scratch = ops::array(l, &layer::gate_scratch, &layer::gate_scratch_gpu);
    float *cell_grad = ops::array(l, &layer::cell_grad, &layer::cell_grad_gpu);
    float *carry = ops::array(l, &layer::cell_grad_carry, &layer::cell_grad_carry_gpu);
    float *c = ops::array(l, &layer::cell_history, &layer::cell_history_gpu) + static_cast<size_t>(t) * n;
    const float *d = ops::array(l, &layer::delta, &layer::delta_gpu) + static_cast<size_t>(t) * n;
    for (int k = 0; k < 4; ++k) compute_gate<Gpu>(l, in, k);
    cell_gradient<Gpu>(l, c, d);
    // The output gate's V layer reads this step's cell state, so its input gradient joins dc.
    network_state v_out = to.v_prev;
    v_out.input = c;
    v_out.delta = cell_grad;
    backward_gate<Gpu, Inner>(in, kOutput, scratch, n, to, v_out);
    // What reaches the previous cell state through f; the V layers of f and i add theirs to it.
    ops::copy(n, cell_grad, carry);
    ops::mul(n, gate_array<Gpu>(l, kForget), carry);
    network_state v_prev = to.v_prev;
    v_prev.input = c_prev;
    v_prev.delta = carry;
    for (int g : {kCandidate, kInput, kForget}) {
        gate_gradient<Gpu>(l, g, c_prev);
        backward_gate<Gpu, Inner>(in, g, scratch, n, to, v_prev);
    }
}

template <bool Gpu, template <bool> class Inner>
void backward(const layer &l, const network_state &state) {
    using ops = recurrent_ops<Gpu>;
    const int n = l.outputs * l.batch;
    const bool conv = l.type == LAYER_CONV_LSTM;
    inner_copies in(l);
    in.advance(l.steps - 1);
    step_targets to{inner_state(state, conv), inner_state(state, conv)};
    float *output = ops::array(l, &layer::output, &layer::output_gpu);
    float *delta = ops::array(l, &layer::delta, &layer::delta_gpu);
    float *history = ops::array(l, &layer::cell_history, &layer::cell_history_gpu);
    float *h_start = ops::array(l, &layer::prev_state_cpu, &layer::prev_state_gpu);
    ops::fill(n, ops::array(l, &layer::cell_grad_carry, &layer::cell_grad_carry_gpu));
    for (int t = l.steps - 1; t >= 0; --t) {
        const size_t prev = static_cast<size_t>(t - 1) * n;
        to.w.input = t > 0 ? output + prev : h_start;
        to.w.delta = t > 0 ? delta + prev : nullptr;
        float *c_prev = t > 0 ? history + prev : ops::array(l, &layer::prev_cell_state, &layer::prev_cell_state_gpu);
        backward_step<Gpu, Inner>(l, in, t, c_prev, to);
        in.advance(-1);
    }
    // What no step waits for: the U layers' backward over every step, the W layers' weight gradients.
    const inner_copies first(l);
    network_state u = inner_state(state, conv);
    u.input = state.input;
    u.delta = state.delta;
    for (const layer &x : first.u) Inner<Gpu>::backward_steps(x, u, l.steps);
    for (const layer &x : first.w) Inner<Gpu>::weight_gradient_steps(x, output, h_start, l.steps);
}

}  // namespace lstm_steps
