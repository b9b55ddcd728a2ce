// The [crnn] layer: construction, size checks, resize, its passes (rnn_steps.h), update, parameter copies and
// its state routine.
#include "recurrent/crnn_layer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "core/fatal.h"
#include "core/random.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "recurrent/rnn_steps.h"

namespace {

// Builds a recurrent cell out of three convolutions that are run over several time steps. The
// layer owns the inner layers and a state array, while its output, delta and their device twins
// are pointers borrowed from the output layer. Construction and resize therefore end the same way:
// inner sizes are checked, take_output_arrays copies the pointers, and make_state allocates the
// state last. The host and device passes hand the same kCrnn rules to the shared step loops, so
// forward and backward agree on them. Update, push and pull simply visit the three inner layers.
constexpr rnn_rules kCrnn{.clear_always = false, .with_net = true};

std::array<layer *, 3> inner_layers(const layer &l) { return {l.input_layer, l.self_layer, l.output_layer}; }

void take_output_arrays(layer &l) {
    l.out_h = l.output_layer->out_h;
    l.out_w = l.output_layer->out_w;
    l.outputs = l.output_layer->outputs;
    l.output = l.output_layer->output;
    l.delta = l.output_layer->delta;
    l.output_gpu = l.output_layer->output_gpu;
    l.delta_gpu = l.output_layer->delta_gpu;
}

// State slots for the current size, zeroed (host and device).
void make_state(layer &l) {
    // One slot more than there are steps, a slot being hidden x batch values: hidden = 8, batch =
    // 2 and steps = 3 give 8 x 2 x 4 = 64 floats.
    const size_t n = static_cast<size_t>(l.hidden) * l.batch * (l.steps + 1);
    std::free(l.state);
    l.state = xcalloc_t(float, n);
    if (l.state_gpu) cuda_free(l.state_gpu);
    // Reads output_gpu, so take_output_arrays must have run before. A layer that already has a
    // device output gets a device state even when no device is selected now.
    l.state_gpu = current_gpu_index >= 0 || l.output_gpu ? cuda_make_array(l.state, n) : nullptr;
}

}  // namespace

layer make_crnn_layer(int batch, int h, int w, int c, int hidden_filters, int output_filters, int groups,
                      int steps, int size, int stride, int dilation, int pad, ACTIVATION activation,
                      int batch_normalize, int xnor, int train) {
    std::fprintf(stderr, "CRNN Layer: %d x %d x %d image, %d filters\n", h, w, c, output_filters);
    if (h < 1 || w < 1 || c < 1) config_error("[crnn] the input of %d x %d x %d is not an image", w, h, c);
    if (hidden_filters < 1 || output_filters < 1)
        config_error("[crnn] hidden = %d, output = %d: both must be 1 or more", hidden_filters, output_filters);
    // The zeroed pointers matter: make_state frees state and tests state_gpu before either was
    // ever allocated.
    layer l{};
    l.type = LAYER_CRNN;
    l.train = train;
    l.batch = per_step_batch("[crnn]", batch, steps);
    l.steps = steps;
    l.h = h;
    l.w = w;
    l.c = c;
    l.groups = groups;
    l.size = size;
    l.stride = l.stride_x = l.stride_y = stride;
    l.dilation = dilation;
    l.pad = pad;
    l.xnor = xnor;
    l.out_c = output_filters;
    l.inputs = h * w * c;
    l.hidden = h * w * hidden_filters;
    // The inner layers get their geometry through l, so the batch, size, stride, padding and
    // groups must be set before these calls.
    l.input_layer = make_inner_convolutional(l, c, hidden_filters, activation, batch_normalize);
    l.self_layer = make_inner_convolutional(l, hidden_filters, hidden_filters, activation, batch_normalize);
    l.output_layer = make_inner_convolutional(l, hidden_filters, output_filters, activation, batch_normalize);
    require_same_size("[crnn]", l, inner_layers(l));
    for (const layer *in : inner_layers(l)) {
        // The maximum, not the sum: one workspace large enough for the neediest of the three.
        l.workspace_size = std::max(l.workspace_size, in->workspace_size);
        l.bflops += in->bflops;
    }
    take_output_arrays(l);
    make_state(l);
    l.forward = forward_crnn_layer;
    l.backward = backward_crnn_layer;
    l.update = update_crnn_layer;
    if (current_gpu_index >= 0) {
        l.forward_gpu = forward_crnn_layer_gpu;
        l.backward_gpu = backward_crnn_layer_gpu;
        l.update_gpu = update_crnn_layer_gpu;
    }
    return l;
}

void resize_crnn_layer(layer *l, int w, int h) {
    for (layer *in : {l->input_layer, l->self_layer, l->output_layer}) {
        resize_convolutional_layer(in, w, h);
        l->workspace_size = std::max(l->workspace_size, in->workspace_size);
    }
    l->w = w;
    l->h = h;
    l->inputs = h * w * l->c;
    // The hidden filter count is not stored in the layer, so it is read back as the self layer's
    // input channels: 13 x 13 with 64 filters gives 10816.
    l->hidden = h * w * l->self_layer->c;
    require_same_size("[crnn]", *l, inner_layers(*l));
    // The output layer's arrays may have moved in its resize, so the borrowed pointers are taken
    // again.
    take_output_arrays(*l);
    // The state restarts from zeros, so a resize ends the running sequence.
    make_state(*l);
}

void increment_crnn_sublayer(layer *l, int steps) { advance_inner_layer(l, steps); }

void forward_crnn_layer(layer l, network_state state) {
    forward_rnn_steps<false, convolutional_inner>(l, state, kCrnn);
}
void backward_crnn_layer(layer l, network_state state) {
    backward_rnn_steps<false, convolutional_inner>(l, state, kCrnn);
}
void forward_crnn_layer_gpu(layer l, network_state state) {
    forward_rnn_steps<true, convolutional_inner>(l, state, kCrnn);
}
void backward_crnn_layer_gpu(layer l, network_state state) {
    backward_rnn_steps<true, convolutional_inner>(l, state, kCrnn);
}

void update_crnn_layer(layer l, int batch, float learning_rate, float momentum, float decay) {
    for (layer *in : inner_layers(l))
        update_convolutional_layer(*in, batch, learning_rate, momentum, decay);
}

void update_crnn_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay, float loss_scale) {
    for (layer *in : inner_layers(l))
        update_convolutional_layer_gpu(*in, batch, learning_rate, momentum, decay, loss_scale);
}

void push_crnn_layer(layer l) {
    for (layer *in : inner_layers(l)) push_convolutional_layer(*in);
}

void pull_crnn_layer(layer l) {
    for (layer *in : inner_layers(l)) pull_convolutional_layer(*in);
}

void randomize_crnn_state(layer l) {
    const layer &self = *l.self_layer;
    // Covers a single step's slice, not the whole sequence.
    const int n = self.outputs * self.batch;
    for (int i = 0; i < n; ++i) self.output[i] = random_uniform(-1, 1);
    if (self.output_gpu) cuda_push_array(self.output_gpu, self.output, n);
}
