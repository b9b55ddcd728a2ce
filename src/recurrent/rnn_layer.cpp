// The [rnn] layer on the host: construction, the time-step loop forward and backward through time, update.
#include "recurrent/rnn_layer.h"

#include <cstdio>

#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "layers/connected_layer.h"
#include "math/blas.h"
#include "math/blas_kernels.h"
#include "recurrent/recurrent_common.h"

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
    const size_t state_size = static_cast<size_t>(hidden) * batch * (steps + 1);
    l.state = xcalloc_t(float, state_size);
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

void forward_rnn_layer(layer l, network_state state) {
    network_state s = inner_state(state, false);
    layer in = *l.input_layer, self = *l.self_layer, out = *l.output_layer;
    const int n = l.hidden * l.batch;
    fill_cpu(l.outputs * l.batch * l.steps, 0, out.delta, 1);
    fill_cpu(n * l.steps, 0, self.delta, 1);
    fill_cpu(n * l.steps, 0, in.delta, 1);
    float *slot = l.state;
    if (state.train) fill_cpu(n, 0, slot, 1);
    for (int t = 0; t < l.steps; ++t) {
        s.input = state.input + static_cast<size_t>(t) * l.inputs * l.batch;
        forward_connected_layer(in, s);
        s.input = slot;
        forward_connected_layer(self, s);
        float *old = slot;
        if (state.train) slot += n;
        // Inference keeps one slot: the shortcut copy of it onto itself is a no-op.
        if (l.shortcut) {
            if (slot != old) copy_cpu(n, old, 1, slot, 1);
        } else {
            fill_cpu(n, 0, slot, 1);
        }
        axpy_cpu(n, 1, in.output, 1, slot, 1);
        axpy_cpu(n, 1, self.output, 1, slot, 1);
        s.input = slot;
        forward_connected_layer(out, s);
        increment_sublayer(&in, 1);
        increment_sublayer(&self, 1);
        increment_sublayer(&out, 1);
    }
}

// Each step's state slot keeps what the forward wrote (the shortcut carry included). The state gradient is
// handed to the input layer and down the shortcut before the self layer's backward scales it by the self
// activation's derivative: both paths add the state to their own sum, unscaled.
void backward_rnn_layer(layer l, network_state state) {
    network_state s = inner_state(state, false);
    layer in = *l.input_layer, self = *l.self_layer, out = *l.output_layer;
    const int n = l.hidden * l.batch;
    increment_sublayer(&in, l.steps - 1);
    increment_sublayer(&self, l.steps - 1);
    increment_sublayer(&out, l.steps - 1);
    float *slot = l.state + static_cast<size_t>(n) * l.steps;
    for (int t = l.steps - 1; t >= 0; --t) {
        s.input = slot;
        s.delta = self.delta;
        backward_connected_layer(out, s);
        copy_cpu(n, self.delta, 1, in.delta, 1);
        if (t > 0 && l.shortcut) axpy_cpu(n, 1, self.delta, 1, self.delta - n, 1);
        slot -= n;
        s.input = slot;
        s.delta = t > 0 ? self.delta - n : nullptr;
        backward_connected_layer(self, s);
        const size_t at = static_cast<size_t>(t) * l.inputs * l.batch;
        s.input = state.input + at;
        s.delta = state.delta ? state.delta + at : nullptr;
        backward_connected_layer(in, s);
        increment_sublayer(&in, -1);
        increment_sublayer(&self, -1);
        increment_sublayer(&out, -1);
    }
}

void update_rnn_layer(layer l, int batch, float learning_rate, float momentum, float decay) {
    update_connected_layer(*l.input_layer, batch, learning_rate, momentum, decay);
    update_connected_layer(*l.self_layer, batch, learning_rate, momentum, decay);
    update_connected_layer(*l.output_layer, batch, learning_rate, momentum, decay);
}

void reset_rnn_stream(layer &l, int b) {
    if (b < 0 || b >= l.batch) return;
    const size_t at = static_cast<size_t>(b) * l.hidden;
    fill_cpu(l.hidden, 0, l.state + at, 1);
    if (l.state_gpu) fill_ongpu(l.hidden, 0, l.state_gpu + at, 1);
}
