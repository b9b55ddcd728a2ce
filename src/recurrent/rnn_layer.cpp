// The [rnn] layer: construction, its passes on the host and the device (rnn_steps.h), update, parameter copies and
// the reset of one stream.
#include "recurrent/rnn_layer.h"

#include <cstdio>

#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "layers/connected_layer.h"
#include "math/blas.h"
#include "math/blas_kernels.h"
#include "recurrent/recurrent_common.h"
#include "recurrent/rnn_steps.h"

// Builds a recurrent layer out of three connected layers and binds its passes, which run the
// shared time-step loops on the host or the device. Each step sums the outputs of the input and
// self layers into a state slot and feeds that slot to the output layer, whose output and delta
// arrays this layer shares instead of allocating its own. The device passes and arrays are set
// only when a GPU index is selected, so state_gpu otherwise stays null. Updates and parameter
// copies go through the same three inner layers.
layer make_rnn_layer(int batch, int inputs, int hidden, int outputs, int steps, ACTIVATION activation,
                     int batch_normalize, int log) {
    std::fprintf(stderr, "RNN Layer: %d inputs, %d outputs\n", inputs, outputs);
    batch = per_step_batch("[rnn]", batch, steps);
    layer l{};
    l.type = LAYER_RNN;
    l.batch = batch;
    l.steps = steps;
    l.inputs = inputs;
    l.hidden = hidden;
    l.out_h = l.out_w = 1;
    l.out_c = outputs;
    l.batch_normalize = batch_normalize;
    // One slot more than steps, because training also keeps the state before the first step:
    // hidden 4, a per-step batch of 2 and 3 steps give 4 * 2 * 4 = 32 floats. The leading cast
    // makes the whole product size_t.
    const size_t state_size = static_cast<size_t>(hidden) * batch * (steps + 1);
    l.state = xcalloc_t(float, state_size);
    // log affects the self layer alone: 2 selects LOGGY, 1 selects LOGISTIC, and other values keep
    // the given activation.
    const ACTIVATION self = log == 2 ? LOGGY : log == 1 ? LOGISTIC : activation;
    l.input_layer = make_inner_connected(batch, steps, inputs, hidden, activation, batch_normalize,
                                         &l.workspace_size);
    l.self_layer = make_inner_connected(batch, steps, hidden, hidden, self, batch_normalize, &l.workspace_size);
    l.output_layer = make_inner_connected(batch, steps, hidden, outputs, activation, batch_normalize,
                                          &l.workspace_size);
    l.outputs = outputs;
    l.output = l.output_layer->output;
    l.delta = l.output_layer->delta;
    l.forward = forward_rnn_layer;
    l.backward = backward_rnn_layer;
    l.update = update_rnn_layer;
    if (current_gpu_index >= 0) {
        l.forward_gpu = forward_rnn_layer_gpu;
        l.backward_gpu = backward_rnn_layer_gpu;
        l.update_gpu = update_rnn_layer_gpu;
        l.state_gpu = cuda_make_array(l.state, state_size);
        l.output_gpu = l.output_layer->output_gpu;
        l.delta_gpu = l.output_layer->delta_gpu;
    }
    return l;
}

void increment_sublayer(layer *l, int steps) { advance_inner_layer(l, steps); }

namespace {
// The inner deltas are cleared in inference too, and with_net being off also keeps the device
// backward out of the per-step gradient repair.
constexpr rnn_rules kRnn{.clear_always = true, .with_net = false};
}  // namespace

void forward_rnn_layer(layer l, network_state state) { forward_rnn_steps<false, connected_inner>(l, state, kRnn); }
void backward_rnn_layer(layer l, network_state state) { backward_rnn_steps<false, connected_inner>(l, state, kRnn); }
void forward_rnn_layer_gpu(layer l, network_state state) { forward_rnn_steps<true, connected_inner>(l, state, kRnn); }
void backward_rnn_layer_gpu(layer l, network_state state) {
    backward_rnn_steps<true, connected_inner>(l, state, kRnn);
}

void update_rnn_layer(layer l, int batch, float learning_rate, float momentum, float decay) {
    update_connected_layer(*l.input_layer, batch, learning_rate, momentum, decay);
    update_connected_layer(*l.self_layer, batch, learning_rate, momentum, decay);
    update_connected_layer(*l.output_layer, batch, learning_rate, momentum, decay);
}

void update_rnn_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay, float loss_scale) {
    update_connected_layer_gpu(*l.input_layer, batch, learning_rate, momentum, decay, loss_scale);
    update_connected_layer_gpu(*l.self_layer, batch, learning_rate, momentum, decay, loss_scale);
    update_connected_layer_gpu(*l.output_layer, batch, learning_rate, momentum, decay, loss_scale);
}

void push_rnn_layer(layer l) {
    push_connected_layer(*l.input_layer);
    push_connected_layer(*l.self_layer);
    push_connected_layer(*l.output_layer);
}

void pull_rnn_layer(layer l) {
    pull_connected_layer(*l.input_layer);
    pull_connected_layer(*l.self_layer);
    pull_connected_layer(*l.output_layer);
}

// An index outside 0 to batch - 1 is ignored. With hidden 4, stream 2 clears values 8 to 11 of
// slot 0 and leaves the other streams running.
void reset_rnn_stream(layer &l, int b) {
    if (b < 0 || b >= l.batch) return;
    const size_t at = static_cast<size_t>(b) * l.hidden;
    fill_cpu(l.hidden, 0, l.state + at, 1);
    if (l.state_gpu) fill_ongpu(l.hidden, 0, l.state_gpu + at, 1);
}
