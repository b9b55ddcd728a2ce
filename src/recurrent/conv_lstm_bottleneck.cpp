// The step loops of the bottleneck form of [conv_lstm] (see conv_lstm_bottleneck.h), written once for the host
// and the device.
#include "recurrent/conv_lstm_bottleneck.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "math/blas.h"
#include "math/blas_kernels.h"
#include "recurrent/lstm_steps.h"
#include "recurrent/recurrent_ops.h"
#include "recurrent/rnn_steps.h"

namespace {

using lstm_steps::kCandidate;
using lstm_steps::kForget;
using lstm_steps::kInput;
using lstm_steps::kOutput;

// The copies one call walks: wf, the U layers per gate, the V layers of f, i, o with peephole.
struct bottleneck_copies {
    layer wf, u[4], v[3];
    bool peephole;
    explicit bottleneck_copies(const layer &l)
        : wf(*l.wf), u{*l.uf, *l.ui, *l.ug, *l.uo}, v{}, peephole(l.peephole != 0) {
        if (peephole) {
            v[0] = *l.vf;
            v[1] = *l.vi;
            v[2] = *l.vo;
        }
    }
    template <typename F>
    void each(F &&f) {
        f(wf);
        for (layer &x : u) f(x);
        if (peephole)
            for (layer &x : v) f(x);
    }
    void advance(int steps) {
        each([steps](layer &x) { advance_inner_layer(&x, steps); });
    }
    // The V layer of a gate (f, i, o), or null.
    const layer *peep(int g) const {
        if (!peephole || g == kCandidate) return nullptr;
        return &v[g == kOutput ? 2 : g];
    }
};

// The element-wise steps this form adds to recurrent_ops.
template <bool Gpu>
void axpy(int n, float a, const float *x, float *y) {
    if (Gpu) axpy_ongpu(n, a, x, 1, y, 1);
    else axpy_cpu(n, a, x, 1, y, 1);
}

// NaN and infinite values become 0.
template <bool Gpu>
void repair(float *x, int n) {
    if (Gpu) {
        reset_nan_and_inf(x, static_cast<std::size_t>(n));
        return;
    }
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) x[i] = 0;
}

template <bool Gpu>
void clip(float *x, int n, float bound) {
    if (Gpu) constrain_ongpu(n, bound, x, 1);
    else constrain_cpu(n, bound, x);
}

template <bool Gpu>
float *own(const layer &l, const host_device_array &a) {
    return recurrent_ops<Gpu>::array(l, a.first, a.second);
}

// Row b of `joined` = [h row b, x row b] (outputs values each; the input has as many values a row).
template <bool Gpu>
void join_rows(const layer &l, const float *h, const float *x, float *joined) {
    const std::size_t m = static_cast<std::size_t>(l.outputs);
    for (int b = 0; b < l.batch; ++b) {
        recurrent_ops<Gpu>::copy(l.outputs, h + b * m, joined + 2 * b * m);
        recurrent_ops<Gpu>::copy(l.outputs, x + b * m, joined + (2 * b + 1) * m);
    }
}

// The gradient of a joined input back to its two sides: dh += scale x the h parts, dx += the x parts (either
// target may be absent).
template <bool Gpu>
void split_rows(const layer &l, const float *joined, float scale, float *dh, float *dx) {
    const std::size_t m = static_cast<std::size_t>(l.outputs);
    for (int b = 0; b < l.batch; ++b) {
        if (dh) axpy<Gpu>(l.outputs, scale, joined + 2 * b * m, dh + b * m);
        if (dx) axpy<Gpu>(l.outputs, 1, joined + (2 * b + 1) * m, dx + b * m);
    }
}

// Takes the shortcut's share (the first n / 2 values of z) out of the h parts of `joined`, which hold a step's
// output: what is left is the hidden output the next step read.
template <bool Gpu>
void remove_shortcut(const layer &l, const float *z, float *joined) {
    const int m = l.outputs, half = l.outputs * l.batch / 2;
    for (int b = 0; b * m < half; ++b)
        axpy<Gpu>(std::min(m, half - b * m), -1, z + static_cast<std::size_t>(b) * m,
                  joined + 2 * static_cast<std::size_t>(b) * m);
}

// A gate from its U layer (and V layer), activated: σ for f, i, o, the cell activation for g.
template <bool Gpu>
void compute_gate(const layer &l, const bottleneck_copies &in, int g) {
    using ops = recurrent_ops<Gpu>;
    const int n = l.outputs * l.batch;
    float *gate = lstm_steps::gate_array<Gpu>(l, g);
    ops::copy(n, inner_output<Gpu>(in.u[g]), gate);
    if (const layer *v = in.peep(g)) ops::add(n, inner_output<Gpu>(*v), gate);
    ops::activate(gate, n, g == kCandidate ? lstm_steps::cell_activation(l) : LOGISTIC);
}

template <bool Gpu>
void forward(const layer &l, const network_state &state) {
    using ops = recurrent_ops<Gpu>;
    using conv = convolutional_inner<Gpu>;
    const int n = l.outputs * l.batch;
    const ACTIVATION act = lstm_steps::cell_activation(l);
    bottleneck_copies in(l);
    network_state s = inner_state(state, true);
    if (Gpu && !state.train) s.index = state.index;
    float *c = ops::array(l, &layer::cell_state, &layer::cell_state_gpu);
    float *h = ops::array(l, &layer::hidden_state, &layer::hidden_state_gpu);
    float *scratch = ops::array(l, &layer::gate_scratch, &layer::gate_scratch_gpu);
    float *output = ops::array(l, &layer::output, &layer::output_gpu);
    float *history = ops::array(l, &layer::cell_history, &layer::cell_history_gpu);
    float *joined = own<Gpu>(l, kBottleneckArrays[0]);
    if (state.train) {
        in.each([&](layer &x) { ops::fill(n * l.steps, inner_delta<Gpu>(x)); });
        ops::fill(n * l.steps, ops::array(l, &layer::delta, &layer::delta_gpu));
        // Step 0's previous state for the backward pass.
        ops::copy(n, h, ops::array(l, &layer::prev_state_cpu, &layer::prev_state_gpu));
        ops::copy(n, c, ops::array(l, &layer::prev_cell_state, &layer::prev_cell_state_gpu));
    }
    for (int t = 0; t < l.steps; ++t) {
        if (in.peephole) {
            s.input = c;
            conv::forward(in.v[0], s);
            conv::forward(in.v[1], s);
        }
        join_rows<Gpu>(l, h, state.input + static_cast<std::size_t>(t) * n, joined);
        s.input = joined;
        conv::forward(in.wf, s);
        float *z = inner_output<Gpu>(in.wf);
        ops::activate(z, n, act);
        s.input = z;
        for (layer &x : in.u) conv::forward(x, s);
        for (int g : {kForget, kInput, kCandidate}) compute_gate<Gpu>(l, in, g);
        ops::copy(n, lstm_steps::gate_array<Gpu>(l, kInput), scratch);
        ops::mul(n, lstm_steps::gate_array<Gpu>(l, kCandidate), scratch);
        ops::mul(n, lstm_steps::gate_array<Gpu>(l, kForget), c);
        ops::add(n, scratch, c);
        if (in.peephole) {
            s.input = c;
            conv::forward(in.v[2], s);
        }
        compute_gate<Gpu>(l, in, kOutput);
        ops::copy(n, c, h);
        ops::activate(h, n, act);
        ops::mul(n, lstm_steps::gate_array<Gpu>(l, kOutput), h);
        lstm_steps::bound_state<Gpu>(l, c, h, n);
        float *out = output + static_cast<std::size_t>(t) * n;
        ops::copy(n, c, history + static_cast<std::size_t>(t) * n);
        ops::copy(n, h, out);
        if (l.shortcut) ops::add(n / 2, z, out);
        in.advance(1);
    }
}

// Where one step's gradients go.
struct step_inputs {
    float *h_prev, *c_prev;   // the previous step's hidden output and cell state
    float *prev_delta;        // the previous step's output gradient (none at step 0)
    const float *x;           // the step's layer input
    float *dx;                // its gradient (none when the caller has no delta)
};

// The gradient of wf: from z back to the joined input, and from there to the previous hidden output and to the
// step's input.
template <bool Gpu>
void backward_wf(const layer &l, const bottleneck_copies &in, const step_inputs &at, network_state s) {
    using ops = recurrent_ops<Gpu>;
    const int n = l.outputs * l.batch;
    float *joined = own<Gpu>(l, kBottleneckArrays[0]), *joined_delta = own<Gpu>(l, kBottleneckArrays[1]);
    const float *z = inner_output<Gpu>(in.wf);
    float *dz = inner_delta<Gpu>(in.wf);
    join_rows<Gpu>(l, at.h_prev, at.x, joined);
    if (l.shortcut && at.prev_delta) remove_shortcut<Gpu>(l, z - n, joined);
    ops::fill(2 * n, joined_delta);
    ops::gradient(z, n, lstm_steps::cell_activation(l), dz);
    repair<Gpu>(dz, n);
    clip<Gpu>(dz, n, 1);
    s.input = joined;
    s.delta = joined_delta;
    convolutional_inner<Gpu>::backward(in.wf, s);
    repair<Gpu>(joined_delta, 2 * n);
    split_rows<Gpu>(l, joined_delta, l.time_normalizer, at.prev_delta, at.dx);
}

// One gate's gradient (in the scratch) into its V layer (with peephole) and its U layer, whose input gradient
// joins wf's.
template <bool Gpu>
void backward_gate(const bottleneck_copies &in, int g, const float *scratch, int n, network_state u_state,
                   network_state v_state) {
    using ops = recurrent_ops<Gpu>;
    if (const layer *v = in.peep(g)) {
        ops::copy(n, scratch, inner_delta<Gpu>(*v));
        convolutional_inner<Gpu>::backward(*v, v_state);
    }
    ops::copy(n, scratch, inner_delta<Gpu>(in.u[g]));
    convolutional_inner<Gpu>::backward(in.u[g], u_state);
}

template <bool Gpu>
void backward_step(const layer &l, const bottleneck_copies &in, int t, const step_inputs &at, network_state s) {
    using ops = recurrent_ops<Gpu>;
    const int n = l.outputs * l.batch;
    float *scratch = ops::array(l, &layer::gate_scratch, &layer::gate_scratch_gpu);
    float *cell_grad = ops::array(l, &layer::cell_grad, &layer::cell_grad_gpu);
    float *carry = ops::array(l, &layer::cell_grad_carry, &layer::cell_grad_carry_gpu);
    float *c = ops::array(l, &layer::cell_history, &layer::cell_history_gpu) + static_cast<std::size_t>(t) * n;
    const float *d = ops::array(l, &layer::delta, &layer::delta_gpu) + static_cast<std::size_t>(t) * n;
    for (int k = 0; k < 4; ++k) compute_gate<Gpu>(l, in, k);
    network_state u_state = s;
    u_state.input = inner_output<Gpu>(in.wf);
    u_state.delta = inner_delta<Gpu>(in.wf);
    lstm_steps::cell_gradient<Gpu>(l, c, d);
    // The output gate's V layer reads this step's cell state, so its input gradient joins dc.
    network_state v_state = s;
    v_state.input = c;
    v_state.delta = cell_grad;
    backward_gate<Gpu>(in, kOutput, scratch, n, u_state, v_state);
    // What reaches the previous cell state through f; the V layers of f and i add theirs to it.
    ops::copy(n, cell_grad, carry);
    ops::mul(n, lstm_steps::gate_array<Gpu>(l, kForget), carry);
    v_state.input = at.c_prev;
    v_state.delta = carry;
    for (int g : {kCandidate, kInput, kForget}) {
        lstm_steps::gate_gradient<Gpu>(l, g, at.c_prev);
        backward_gate<Gpu>(in, g, scratch, n, u_state, v_state);
    }
    backward_wf<Gpu>(l, in, at, s);
    repair<Gpu>(carry, n);
    if (at.prev_delta) repair<Gpu>(at.prev_delta, n);
}

template <bool Gpu>
void backward(const layer &l, const network_state &state) {
    using ops = recurrent_ops<Gpu>;
    const int n = l.outputs * l.batch;
    bottleneck_copies in(l);
    in.advance(l.steps - 1);
    const network_state s = inner_state(state, true);
    float *output = ops::array(l, &layer::output, &layer::output_gpu);
    float *delta = ops::array(l, &layer::delta, &layer::delta_gpu);
    float *history = ops::array(l, &layer::cell_history, &layer::cell_history_gpu);
    ops::fill(n, ops::array(l, &layer::cell_grad_carry, &layer::cell_grad_carry_gpu));
    // The shortcut's share of each step's output gradient, before later steps add their gradient of h into it.
    if (l.shortcut)
        for (int t = 0; t < l.steps; ++t)
            ops::add(n / 2, delta + static_cast<std::size_t>(t) * n,
                     inner_delta<Gpu>(*l.wf) + static_cast<std::size_t>(t) * n);
    for (int t = l.steps - 1; t >= 0; --t) {
        const std::size_t prev = static_cast<std::size_t>(t - 1) * n, at = static_cast<std::size_t>(t) * n;
        step_inputs in_step{};
        in_step.h_prev = t > 0 ? output + prev : ops::array(l, &layer::prev_state_cpu, &layer::prev_state_gpu);
        in_step.c_prev = t > 0 ? history + prev : ops::array(l, &layer::prev_cell_state, &layer::prev_cell_state_gpu);
        in_step.prev_delta = t > 0 ? delta + prev : nullptr;
        in_step.x = state.input + at;
        in_step.dx = state.delta ? state.delta + at : nullptr;
        backward_step<Gpu>(l, in, t, in_step, s);
        in.advance(-1);
    }
}

}  // namespace

void forward_conv_lstm_bottleneck(const layer &l, const network_state &state, bool gpu) {
    if (gpu) forward<true>(l, state);
    else forward<false>(l, state);
}

void backward_conv_lstm_bottleneck(const layer &l, const network_state &state, bool gpu) {
    if (gpu) backward<true>(l, state);
    else backward<false>(l, state);
}
