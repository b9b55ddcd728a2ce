// The time-step loops of the plain recurrent layers ([rnn] with connected inner layers, [crnn] with
// convolutional ones), written once for both paths and both inner kinds.
//
// Forward: state_{t+1} = input(x_t) + self(state_t) (+ state_t with shortcut), y_t = output(state_{t+1}); training
// starts from a zero slot 0 and keeps every step's slot for the backward pass, inference keeps one slot.
// Backward: the state gradient reaches the input layer and (with shortcut) the previous step unscaled, before the
// self layer's backward multiplies it by the self activation's derivative in place.
#pragma once

#include "layers/connected_layer.h"
#include "layers/convolutional/convolutional_layer.h"
#include "math/blas_kernels.h"
#include "recurrent/recurrent_common.h"
#include "recurrent/recurrent_ops.h"

// The inner layers' passes as the step loops call them. Besides one step's forward and backward:
//   forward_steps: an inner layer whose input is known for every step before the loop (the layer's own input,
//     not its state): `steps` slices from l's, s.input holding the first slice's rows and the rest after them;
//   backward_steps: its backward for those slices after the loop (s.delta: where the input gradient goes, or
//     null), once every slice of its delta is known;
//   backward_recurrent / weight_gradient_steps: the backward of a state-side layer in two parts, the step's
//     (what the step before needs) inside the loop, and the weight gradient over all its slices after it (slice
//     t read slice t - 1 of `sequence`, slice 0 read `first`).
// The connected kind multiplies the rows of all the slices at once; the convolutional kind runs its slices one
// by one.
template <bool Gpu>
struct connected_inner {
    using ops = recurrent_ops<Gpu>;
    static void forward(const layer &l, network_state s) {
        ops::product(l, s.input, l.batch, inner_output<Gpu>(l));
        ops::finish(l, s);
    }
    // forward with the weights given transposed (recurrent_ops::transpose_weights).
    static void forward_transposed(const layer &l, const float *weights_t, network_state s) {
        ops::product_transposed(l, weights_t, s.input, l.batch, inner_output<Gpu>(l));
        ops::finish(l, s);
    }
    static void backward(const layer &l, network_state s) {
        backward_recurrent(l, s);
        ops::weight_gradient(l, inner_delta<Gpu>(l), s.input, l.batch);
    }
    static void forward_steps(const layer &l, network_state s, int steps) {
        ops::product(l, s.input, l.batch * steps, inner_output<Gpu>(l));
        layer at = l;
        for (int t = 0; t < steps; ++t, advance_inner_layer(&at, 1)) ops::finish(at, s);
    }
    static void backward_steps(const layer &l, network_state s, int steps) {
        layer at = l;
        for (int t = 0; t < steps; ++t, advance_inner_layer(&at, 1)) ops::gradient(at, s);
        ops::weight_gradient(l, inner_delta<Gpu>(l), s.input, l.batch * steps);
        if (s.delta) ops::input_delta(l, inner_delta<Gpu>(l), l.batch * steps, s.delta);
    }
    static void backward_recurrent(const layer &l, network_state s) {
        ops::gradient(l, s);
        if (s.delta) ops::input_delta(l, inner_delta<Gpu>(l), l.batch, s.delta);
    }
    static void weight_gradient_steps(const layer &l, const float *sequence, const float *first, int steps) {
        const int rows = l.batch;
        ops::weight_gradient(l, inner_delta<Gpu>(l), first, rows);
        if (steps > 1)
            ops::weight_gradient(l, inner_delta<Gpu>(l) + static_cast<size_t>(rows) * l.outputs, sequence,
                                 rows * (steps - 1));
    }
};

template <bool Gpu>
struct convolutional_inner {
    static void forward(const layer &l, network_state s) {
        if (Gpu) forward_convolutional_layer_gpu(l, s);
        else forward_convolutional_layer(l, s);
    }
    static void backward(const layer &l, network_state s) {
        if (Gpu) backward_convolutional_layer_gpu(l, s);
        else backward_convolutional_layer(l, s);
    }
    static void forward_steps(const layer &l, network_state s, int steps) {
        layer at = l;
        const size_t stride = static_cast<size_t>(l.inputs) * l.batch;
        for (int t = 0; t < steps; ++t, advance_inner_layer(&at, 1), s.input += stride) forward(at, s);
    }
    static void backward_steps(const layer &l, network_state s, int steps) {
        layer at = l;
        const size_t stride = static_cast<size_t>(l.inputs) * l.batch;
        for (int t = 0; t < steps; ++t, advance_inner_layer(&at, 1)) {
            backward(at, s);
            s.input += stride;
            if (s.delta) s.delta += stride;
        }
    }
    static void backward_recurrent(const layer &l, network_state s) { backward(l, s); }
    static void weight_gradient_steps(const layer &, const float *, const float *, int) {}
};

// What differs between the two kinds beyond the inner layers.
struct rnn_rules {
    bool clear_always;  // clear the inner deltas on every call ([rnn]) or only in training ([crnn])
    bool with_net;      // inner layers see the caller's network record ([crnn])
};

template <bool Gpu, template <bool> class Inner>
void forward_rnn_steps(const layer &l, const network_state &state, rnn_rules rules) {
    using ops = recurrent_ops<Gpu>;
    network_state s = inner_state(state, rules.with_net);
    if (Gpu && !state.train) s.index = state.index;
    layer in = *l.input_layer, self = *l.self_layer, out = *l.output_layer;
    const int n = l.hidden * l.batch;
    if (rules.clear_always || state.train) {
        ops::fill(out.outputs * l.batch * l.steps, inner_delta<Gpu>(out));
        ops::fill(n * l.steps, inner_delta<Gpu>(self));
        ops::fill(n * l.steps, inner_delta<Gpu>(in));
    }
    float *slot = ops::array(l, &layer::state, &layer::state_gpu);
    if (state.train) ops::fill(n, slot);
    for (int t = 0; t < l.steps; ++t) {
        s.input = state.input + static_cast<size_t>(t) * l.inputs * l.batch;
        Inner<Gpu>::forward(in, s);
        s.input = slot;
        Inner<Gpu>::forward(self, s);
        float *old = slot;
        if (state.train) slot += n;
        // Inference keeps one slot: the shortcut copy of it onto itself is a no-op.
        if (!l.shortcut) ops::fill(n, slot);
        else if (slot != old) ops::copy(n, old, slot);
        ops::add(n, inner_output<Gpu>(in), slot);
        ops::add(n, inner_output<Gpu>(self), slot);
        s.input = slot;
        Inner<Gpu>::forward(out, s);
        for (layer *x : {&in, &self, &out}) advance_inner_layer(x, 1);
    }
}

// Non-finite gradients of one step repaired on the device in every inner layer, when the network asks for it.
inline void repair_step_deltas(const network_state &state, const layer *const *inner, int count) {
    if (!state.net.try_fix_nan) return;
    for (int k = 0; k < count; ++k)
        fix_nan_and_inf(inner[k]->delta_gpu, static_cast<size_t>(inner[k]->outputs) * inner[k]->batch);
}

template <bool Gpu, template <bool> class Inner>
void backward_rnn_steps(const layer &l, const network_state &state, rnn_rules rules) {
    using ops = recurrent_ops<Gpu>;
    network_state s = inner_state(state, rules.with_net);
    layer in = *l.input_layer, self = *l.self_layer, out = *l.output_layer;
    const int n = l.hidden * l.batch;
    for (layer *x : {&in, &self, &out}) advance_inner_layer(x, l.steps - 1);
    float *slot = ops::array(l, &layer::state, &layer::state_gpu) + static_cast<size_t>(n) * l.steps;
    for (int t = l.steps - 1; t >= 0; --t) {
        float *self_delta = inner_delta<Gpu>(self);
        s.input = slot;
        s.delta = self_delta;
        Inner<Gpu>::backward(out, s);
        ops::copy(n, self_delta, inner_delta<Gpu>(in));
        if (t > 0 && l.shortcut) ops::add(n, self_delta, self_delta - n);
        slot -= n;
        s.input = slot;
        s.delta = t > 0 ? self_delta - n : nullptr;
        Inner<Gpu>::backward(self, s);
        const size_t at = static_cast<size_t>(t) * l.inputs * l.batch;
        s.input = state.input + at;
        s.delta = state.delta ? state.delta + at : nullptr;
        Inner<Gpu>::backward(in, s);
        if (Gpu && rules.with_net) {
            const layer *inner[] = {&out, &self, &in};
            repair_step_deltas(state, inner, 3);
        }
        for (layer *x : {&in, &self, &out}) advance_inner_layer(x, -1);
    }
}
