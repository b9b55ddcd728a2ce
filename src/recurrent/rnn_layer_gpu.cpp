// The [rnn] layer on the device: the host passes' steps on the device arrays, and the parameter copies.
#include "recurrent/rnn_layer.h"

#include "gpu/quil_cuda.h"
#include "layers/connected_layer.h"
#include "math/blas_kernels.h"
#include "recurrent/recurrent_common.h"

// Runs the recurrent steps directly on the device arrays: forward fills the state slots in time
// order, and backward walks them in reverse, passing the state gradient from step to step through
// the self layer's delta. Backward needs a training forward before it, since inference writes slot
// 0 only. Both passes move local copies of the inner layers, so the layer's own pointers stay at
// step 0.
void forward_rnn_layer_gpu(layer l, network_state state) {
    network_state s = inner_state(state, false);
    layer in = *l.input_layer, self = *l.self_layer, out = *l.output_layer;
    const int n = l.hidden * l.batch;
    fill_ongpu(l.outputs * l.batch * l.steps, 0, out.delta_gpu, 1);
    fill_ongpu(n * l.steps, 0, self.delta_gpu, 1);
    fill_ongpu(n * l.steps, 0, in.delta_gpu, 1);
    float *slot = l.state_gpu;
    // Inference skips this and continues from the state that the previous call left in slot 0.
    if (state.train) fill_ongpu(n, 0, slot, 1);
    for (int t = 0; t < l.steps; ++t) {
        s.input = state.input + static_cast<size_t>(t) * l.inputs * l.batch;
        forward_connected_layer_gpu(in, s);
        s.input = slot;
        forward_connected_layer_gpu(self, s);
        float *old = slot;
        // In inference slot and old stay the same, so the state is overwritten in place; this is
        // possible only because the self layer has already read it.
        if (state.train) slot += n;
        if (l.shortcut) {
            if (slot != old) copy_ongpu(n, old, 1, slot, 1);
        } else {
            fill_ongpu(n, 0, slot, 1);
        }
        axpy_ongpu(n, 1, in.output_gpu, 1, slot, 1);
        axpy_ongpu(n, 1, self.output_gpu, 1, slot, 1);
        s.input = slot;
        forward_connected_layer_gpu(out, s);
        increment_sublayer(&in, 1);
        increment_sublayer(&self, 1);
        increment_sublayer(&out, 1);
    }
}

void backward_rnn_layer_gpu(layer l, network_state state) {
    network_state s = inner_state(state, false);
    layer in = *l.input_layer, self = *l.self_layer, out = *l.output_layer;
    const int n = l.hidden * l.batch;
    increment_sublayer(&in, l.steps - 1);
    increment_sublayer(&self, l.steps - 1);
    increment_sublayer(&out, l.steps - 1);
    // Starts at the state after the last step: with n = 8 and 3 steps that is offset 24, and the
    // self layer of step 2 then reads offset 16.
    float *slot = l.state_gpu + static_cast<size_t>(n) * l.steps;
    for (int t = l.steps - 1; t >= 0; --t) {
        s.input = slot;
        s.delta = self.delta_gpu;
        backward_connected_layer_gpu(out, s);
        // The state is a sum, so the input layer receives the same gradient as the self layer. It
        // must be copied before the self layer's backward changes that delta in place.
        copy_ongpu(n, self.delta_gpu, 1, in.delta_gpu, 1);
        if (t > 0 && l.shortcut) axpy_ongpu(n, 1, self.delta_gpu, 1, self.delta_gpu - n, 1);
        slot -= n;
        s.input = slot;
        // The gradient goes into the previous step's slice of the self delta; step 0 has no such
        // slice, so propagation through time ends there.
        s.delta = t > 0 ? self.delta_gpu - n : nullptr;
        backward_connected_layer_gpu(self, s);
        const size_t at = static_cast<size_t>(t) * l.inputs * l.batch;
        s.input = state.input + at;
        s.delta = state.delta ? state.delta + at : nullptr;
        backward_connected_layer_gpu(in, s);
        increment_sublayer(&in, -1);
        increment_sublayer(&self, -1);
        increment_sublayer(&out, -1);
    }
}

void update_rnn_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay, float loss_scale) {
    update_connected_layer_gpu(*l.input_layer, batch, learning_rate, momentum, decay, loss_scale);
    update_connected_layer_gpu(*l.self_layer, batch, learning_rate, momentum, decay, loss_scale);
    update_connected_layer_gpu(*l.output_layer, batch, learning_rate, momentum, decay, loss_scale);
}

// Covers the inner layers' parameters only; the running state is not copied between host and
// device here.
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
