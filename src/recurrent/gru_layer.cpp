// The [gru] layer: construction, the time-step loop forward and backward through time (one definition for the
// host and the device arrays), update and parameter copies.
#include "recurrent/gru_layer.h"

#include <array>
#include <cstdio>
#include <vector>

#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "recurrent/recurrent_common.h"
#include "recurrent/recurrent_ops.h"
#include "recurrent/rnn_steps.h"

namespace {

// Runs a gated recurrent cell over a sequence and trains it through time, with six linear
// connected layers supplying the sums behind the two gates and the candidate. The input-side
// layers run over all steps at once; the state-side layers must go step by step, because each
// step's state depends on the one before. The backward pass relies on what a training forward left
// behind: the inner outputs, the layer's outputs and prev_state. The arrays listed here hold one
// step only and are overwritten as the loops advance, whereas output and delta hold the whole
// sequence.
constexpr std::array<host_device_array, 7> kStepArrays = {{
    {&layer::state, &layer::state_gpu},
    {&layer::prev_state, &layer::prev_state_gpu},
    {&layer::reset_state, &layer::reset_state_gpu},
    {&layer::reset_state_delta, &layer::reset_state_delta_gpu},
    {&layer::z_gate, &layer::z_gate_gpu},
    {&layer::r_gate, &layer::r_gate_gpu},
    {&layer::hidden_state, &layer::hidden_state_gpu},
}};

// In update order.
std::array<layer *, 6> inner_layers(const layer &l) {
    return {l.input_r_layer, l.input_z_layer, l.input_h_layer, l.state_r_layer, l.state_z_layer, l.state_h_layer};
}

// Copies of the six layers whose array pointers can be walked along the steps without moving those
// of the real layers. A fresh gru_inner(l) therefore stands at step 0 again.
struct gru_inner {
    layer iz, ir, ih, sz, sr, sh;
    explicit gru_inner(const layer &l)
        : iz(*l.input_z_layer), ir(*l.input_r_layer), ih(*l.input_h_layer), sz(*l.state_z_layer),
          sr(*l.state_r_layer), sh(*l.state_h_layer) {}
    void advance(int steps) {
        for (layer *x : {&iz, &ir, &ih, &sz, &sr, &sh}) increment_gru_sublayer(x, steps);
    }
};

// The host or the device pointers, picked once by Gpu so that the passes need no further branches.
// Only output and delta span all steps; the others cover one.
template <bool Gpu>
struct gru_arrays {
    float *state, *prev_state, *reset, *reset_delta, *z, *r, *h, *output, *delta;
    explicit gru_arrays(const layer &l) {
        using ops = recurrent_ops<Gpu>;
        state = ops::array(l, &layer::state, &layer::state_gpu);
        prev_state = ops::array(l, &layer::prev_state, &layer::prev_state_gpu);
        reset = ops::array(l, &layer::reset_state, &layer::reset_state_gpu);
        reset_delta = ops::array(l, &layer::reset_state_delta, &layer::reset_state_delta_gpu);
        z = ops::array(l, &layer::z_gate, &layer::z_gate_gpu);
        r = ops::array(l, &layer::r_gate, &layer::r_gate_gpu);
        h = ops::array(l, &layer::hidden_state, &layer::hidden_state_gpu);
        output = ops::array(l, &layer::output, &layer::output_gpu);
        delta = ops::array(l, &layer::delta, &layer::delta_gpu);
    }
};

// Writes logistic(a + b) for the step both copies currently stand at. Outputs of 0.3 and -0.3 sum
// to 0 and give 0.5.
template <bool Gpu>
void sum_activate(int n, const layer &a, const layer &b, float *out) {
    using ops = recurrent_ops<Gpu>;
    ops::copy(n, inner_output<Gpu>(a), out);
    ops::add(n, inner_output<Gpu>(b), out);
    ops::activate(out, n, LOGISTIC);
}

template <bool Gpu>
void forward_gru(layer l, network_state state) {
    using ops = recurrent_ops<Gpu>;
    const int n = l.outputs * l.batch;
    gru_inner in(l);
    gru_arrays<Gpu> a(l);
    network_state s = inner_state(state, false);
    // Must come before the first advance: the pointers still stand at step 0, so n x steps values
    // cover the whole sequence.
    for (layer *x : {&in.iz, &in.ir, &in.ih, &in.sz, &in.sr, &in.sh}) ops::fill(n * l.steps, inner_delta<Gpu>(*x));
    if (state.train) {
        ops::fill(n * l.steps, a.delta);
        // Saved before the loop overwrites state; the backward pass needs it as the previous state
        // of step 0.
        ops::copy(n, a.state, a.prev_state);
    }
    // The input layers read the layer's input only: every step of theirs before the loop.
    s.input = state.input;
    for (layer *x : {&in.iz, &in.ir, &in.ih}) connected_inner<Gpu>::forward_steps(*x, s, l.steps);
    // The state side's weights, transposed once for all the steps (kept per thread between passes).
    thread_local std::array<std::vector<float>, 3> transposed;
    auto &[wz, wr, wh] = transposed;
    // Repeated in every pass, because an update in between changes the weights.
    ops::transpose_weights(in.sz, wz);
    ops::transpose_weights(in.sr, wr);
    ops::transpose_weights(in.sh, wh);
    for (int t = 0; t < l.steps; ++t) {
        s.input = a.state;
        connected_inner<Gpu>::forward_transposed(in.sz, wz.data(), s);
        connected_inner<Gpu>::forward_transposed(in.sr, wr.data(), s);
        sum_activate<Gpu>(n, in.iz, in.sz, a.z);
        sum_activate<Gpu>(n, in.ir, in.sr, a.r);
        // The reset product goes into its own array, since the unscaled state is still needed for
        // the weighted sum below.
        ops::copy(n, a.state, a.reset);
        ops::mul(n, a.r, a.reset);
        // Only the candidate's state layer reads the reset state; the two gates above read the
        // plain one. It can run only after r is known.
        s.input = a.reset;
        connected_inner<Gpu>::forward_transposed(in.sh, wh.data(), s);
        sum_activate<Gpu>(n, in.ih, in.sh, a.h);
        float *out = a.output + static_cast<size_t>(t) * n;
        // With z = 0.75, a previous state of 0.4 and a candidate of 0.8 the output is 0.3 + 0.2 =
        // 0.5.
        ops::weighted_sum(a.state, a.h, a.z, n, out);
        // The output becomes the state of the next step and, after the last step, of the next
        // call.
        ops::copy(n, out, a.state);
        in.advance(1);
    }
}

// Step t from the state it started from (prev) and its output gradient; prev_delta is the gradient of that state
// (none at step 0). The input layers' deltas are kept for their backward over every step after the loop, the
// weight gradients of state_z and state_r too.
template <bool Gpu>
void backward_gru_step(const layer &l, const gru_inner &in, const gru_arrays<Gpu> &a, const float *prev,
                       float *prev_delta, const float *d, network_state &s_state) {
    using ops = recurrent_ops<Gpu>;
    const int n = l.outputs * l.batch;
    // z, r and h hold one step only, so they are recomputed from the inner layers' stored outputs;
    // in must stand at step t.
    sum_activate<Gpu>(n, in.iz, in.sz, a.z);
    sum_activate<Gpu>(n, in.ir, in.sr, a.r);
    sum_activate<Gpu>(n, in.ih, in.sh, a.h);
    float *dz = inner_delta<Gpu>(in.iz), *dr = inner_delta<Gpu>(in.ir), *dh = inner_delta<Gpu>(in.ih);
    // Splits the output gradient d over the three factors of the weighted sum. For z = 0.75, prev
    // = 0.4, h = 0.8 and d = 1, prev gets 0.75, the candidate 0.25 and z gets 0.4 - 0.8 = -0.4.
    ops::weighted_delta(prev, a.h, a.z, prev_delta, dh, dz, n, d);
    ops::gradient(a.h, n, LOGISTIC, dh);
    // The candidate's two inner layers are summed before the activation, so both receive the same
    // gradient.
    ops::copy(n, dh, inner_delta<Gpu>(in.sh));
    // The reset state is not stored per step and has to be rebuilt before state_h can go backward.
    ops::copy(n, prev, a.reset);
    ops::mul(n, a.r, a.reset);
    ops::fill(n, a.reset_delta);
    network_state s_reset = s_state;
    s_reset.input = a.reset;
    s_reset.delta = a.reset_delta;
    // Fills reset_delta, which the two lines after it consume, so it cannot be moved below them.
    connected_inner<Gpu>::backward(in.sh, s_reset);
    // The reset state is r x prev, so its gradient goes to prev scaled by r and to r scaled by
    // prev. A gradient of 0.5 with r = 0.2 and prev = 0.4 adds 0.1 to prev and 0.2 to r.
    if (prev_delta) ops::mult_add(n, a.reset_delta, a.r, prev_delta);
    ops::mult_add(n, a.reset_delta, prev, dr);
    ops::gradient(a.r, n, LOGISTIC, dr);
    ops::copy(n, dr, inner_delta<Gpu>(in.sr));
    ops::gradient(a.z, n, LOGISTIC, dz);
    ops::copy(n, dz, inner_delta<Gpu>(in.sz));
    connected_inner<Gpu>::backward_recurrent(in.sr, s_state);
    connected_inner<Gpu>::backward_recurrent(in.sz, s_state);
}

// Step 0 starts from the state the training forward recorded; every later step from the output before it.
template <bool Gpu>
void backward_gru(layer l, network_state state) {
    const int n = l.outputs * l.batch;
    gru_inner in(l);
    // The walk starts at the last step and goes down, because a step adds to the delta of the step
    // before it, which must be complete when its turn comes.
    in.advance(l.steps - 1);
    gru_arrays<Gpu> a(l);
    network_state s_state = inner_state(state, false);
    for (int t = l.steps - 1; t >= 0; --t) {
        // Has a meaning only for t > 0; at t = 0 both uses below choose the other branch.
        const size_t prev_at = static_cast<size_t>(t - 1) * n;
        const float *prev = t > 0 ? a.output + prev_at : a.prev_state;
        float *prev_delta = t > 0 ? a.delta + prev_at : nullptr;
        s_state.input = const_cast<float *>(prev);
        s_state.delta = prev_delta;
        backward_gru_step<Gpu>(l, in, a, prev, prev_delta, a.delta + static_cast<size_t>(t) * n, s_state);
        in.advance(-1);
    }
    // The loop leaves in one step before the first, so the passes over the whole sequence need new
    // copies.
    const gru_inner first(l);
    network_state s_input = inner_state(state, false);
    s_input.input = state.input;
    s_input.delta = state.delta;
    for (const layer *x : {&first.ih, &first.ir, &first.iz}) connected_inner<Gpu>::backward_steps(*x, s_input, l.steps);
    // The inputs of these layers are the previous states: prev_state for step 0, then the output
    // of the step before. state_h is not among them, since its weight gradient was handled inside
    // the loop.
    for (const layer *x : {&first.sr, &first.sz})
        connected_inner<Gpu>::weight_gradient_steps(*x, a.output, a.prev_state, l.steps);
}

}  // namespace

layer make_gru_layer(int batch, int inputs, int outputs, int steps, int batch_normalize) {
    std::fprintf(stderr, "GRU Layer: %d inputs, %d outputs\n", inputs, outputs);
    // From here on batch is the number of rows in one step, not the network's batch.
    batch = per_step_batch("[gru]", batch, steps);
    layer l{};
    l.type = LAYER_GRU;
    l.batch = batch;
    l.steps = steps;
    l.inputs = inputs;
    l.out_w = l.out_h = 1;
    l.out_c = outputs;
    std::pair<layer **, int> inner[] = {{&l.input_z_layer, inputs}, {&l.state_z_layer, outputs},
                                        {&l.input_r_layer, inputs}, {&l.state_r_layer, outputs},
                                        {&l.input_h_layer, inputs}, {&l.state_h_layer, outputs}};
    // The inner layers stay linear because the logistic is applied to the sum of two of them, in
    // sum_activate.
    for (auto [x, in] : inner)
        *x = make_inner_connected(batch, steps, in, outputs, LINEAR, batch_normalize, &l.workspace_size);
    l.batch_normalize = batch_normalize;
    l.outputs = outputs;
    // The size of one step: 10 outputs and a batch of 2 give 20 values, and 3 steps need 60 for
    // output and delta.
    const size_t n = static_cast<size_t>(outputs) * batch;
    l.output = xcalloc_t(float, n * steps);
    l.delta = xcalloc_t(float, n * steps);
    l.output_gpu = zeroed_device_array(n * steps);
    l.delta_gpu = zeroed_device_array(n * steps);
    make_zeroed_arrays(l, kStepArrays, n);
    l.forward = forward_gru_layer;
    l.backward = backward_gru_layer;
    l.update = update_gru_layer;
    if (current_gpu_index >= 0) {
        l.forward_gpu = forward_gru_layer_gpu;
        l.backward_gpu = backward_gru_layer_gpu;
        l.update_gpu = update_gru_layer_gpu;
    }
    return l;
}

void increment_gru_sublayer(layer *l, int steps) { advance_inner_layer(l, steps); }

void forward_gru_layer(layer l, network_state state) { forward_gru<false>(l, state); }
void backward_gru_layer(layer l, network_state state) { backward_gru<false>(l, state); }
void forward_gru_layer_gpu(layer l, network_state state) { forward_gru<true>(l, state); }
void backward_gru_layer_gpu(layer l, network_state state) { backward_gru<true>(l, state); }

void update_gru_layer(layer l, int batch, float learning_rate, float momentum, float decay) {
    for (layer *x : inner_layers(l)) update_connected_layer(*x, batch, learning_rate, momentum, decay);
}

void update_gru_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay, float loss_scale) {
    for (layer *x : inner_layers(l))
        update_connected_layer_gpu(*x, batch, learning_rate, momentum, decay, loss_scale);
}

void push_gru_layer(layer l) {
    for (layer *x : inner_layers(l)) push_connected_layer(*x);
}

void pull_gru_layer(layer l) {
    for (layer *x : inner_layers(l)) pull_connected_layer(*x);
}

// An out-of-range b is ignored. Stream 2 with 10 outputs clears values 20 to 29 of the state; the
// other streams and the stored outputs stay as they are.
void reset_gru_stream(layer &l, int b) {
    if (b < 0 || b >= l.batch) return;
    const size_t at = static_cast<size_t>(b) * l.outputs;
    fill_cpu(l.outputs, 0, l.state + at, 1);
    if (l.state_gpu) fill_ongpu(l.outputs, 0, l.state_gpu + at, 1);
}
