// The [lstm] layer: construction, its passes on the host and the device (lstm_steps.h), update, parameter copies
// and the reset of one stream.
#include "recurrent/lstm_layer.h"

#include <array>
#include <cstdio>

#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "recurrent/recurrent_common.h"
#include "recurrent/lstm_steps.h"
#include "recurrent/recurrent_ops.h"

namespace {

// Sets up an LSTM cell from eight linear connected layers and hands its passes to the shared step
// loops of lstm_steps. The W layers read the previous hidden output and the U layers the step's
// input, which decides their input widths. The hidden and cell state persist between calls until a
// stream is reset. Update, push and pull go through the same list of inner layers, so a parameter
// layer missing from it would be neither trained nor copied.
std::array<layer *, 8> inner_layers(const layer &l) { return {l.wf, l.wi, l.wg, l.wo, l.uf, l.ui, l.ug, l.uo}; }

// Gpu picks the update at compile time; the host branch does not use loss_scale, so its caller
// passes 1.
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
    // Zeroing leaves peephole at 0, so the step loops do not touch the V layers.
    layer l{};
    l.type = LAYER_LSTM;
    l.batch = batch;
    l.steps = steps;
    l.inputs = inputs;
    l.out_w = l.out_h = 1;
    l.out_c = outputs;
    // Applied by the step loops to the candidate and to the cell state when forming the hidden
    // output; the other gates use the logistic.
    l.lstm_activation = TANH;
    layer **u[] = {&l.uf, &l.ui, &l.ug, &l.uo}, **w[] = {&l.wf, &l.wi, &l.wg, &l.wo};
    for (layer **x : u)
        *x = make_inner_connected(batch, steps, inputs, outputs, LINEAR, batch_normalize, &l.workspace_size);
    for (layer **x : w)
        *x = make_inner_connected(batch, steps, outputs, outputs, LINEAR, batch_normalize, &l.workspace_size);
    l.batch_normalize = batch_normalize;
    l.outputs = outputs;
    const size_t n = static_cast<size_t>(outputs) * batch;
    // Output, delta and the cell history get room for all steps, the gates and states for one: 10
    // outputs, a batch of 2 and 3 steps give 60 and 20 values.
    make_zeroed_arrays(l, lstm_steps::kSequenceArrays, n * steps);
    make_zeroed_arrays(l, lstm_steps::kStepArrays, n);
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

void forward_lstm_layer(layer l, network_state state) { lstm_steps::forward<false, connected_inner>(l, state); }
void backward_lstm_layer(layer l, network_state state) { lstm_steps::backward<false, connected_inner>(l, state); }
void forward_lstm_layer_gpu(layer l, network_state state) { lstm_steps::forward<true, connected_inner>(l, state); }
void backward_lstm_layer_gpu(layer l, network_state state) {
    lstm_steps::backward<true, connected_inner>(l, state);
}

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
    // An index outside the batch changes nothing.
    if (b < 0 || b >= l.batch) return;
    // Rows lie one after another, so stream 1 with 10 outputs starts at value 10 in both h and c.
    const size_t at = static_cast<size_t>(b) * l.outputs;
    fill_cpu(l.outputs, 0, l.hidden_state + at, 1);
    fill_cpu(l.outputs, 0, l.cell_state + at, 1);
    if (l.hidden_state_gpu) fill_ongpu(l.outputs, 0, l.hidden_state_gpu + at, 1);
    if (l.cell_state_gpu) fill_ongpu(l.outputs, 0, l.cell_state_gpu + at, 1);
}
