// Activation layer on the host. The reader sets the pass-through shape (h, w, c) after construction; the
// normalize-channels kinds read it as channels = c and planes of w·h (a layer without a shape is one channel
// plane per value).
#include "layers/activation_layer.h"

#include <cstdio>

#include "math/blas.h"
#include "layers/layer_common.h"
#include "core/utils.h"

layer make_activation_layer(int batch, int inputs, ACTIVATION activation) {
    layer l{};
    l.type = LAYER_ACTIVATION;
    l.inputs = inputs;
    l.outputs = inputs;
    l.batch = batch;
    l.activation = activation;
    l.output = xcalloc_t(float, (size_t)batch * inputs);
    l.delta = xcalloc_t(float, (size_t)batch * inputs);
    if (activation_needs_input(activation)) l.activation_input = xcalloc_t(float, (size_t)batch * inputs);
    l.forward = forward_activation_layer;
    l.backward = backward_activation_layer;
    fprintf(stderr, "Activation Layer: %d inputs\n", inputs);
    return l;
}

static void channel_shape(const layer &l, int *channels, int *spatial) {
    if (l.out_c > 0 && l.out_w > 0 && l.out_h > 0 && l.out_c * l.out_w * l.out_h == l.outputs) {
        *channels = l.out_c;
        *spatial = l.out_w * l.out_h;
    } else {
        *channels = l.outputs;
        *spatial = 1;
    }
}

void forward_activation_layer(layer l, network_state state) {
    const int n = l.outputs * l.batch;
    copy_cpu(n, state.input, 1, l.output, 1);
    int channels, spatial;
    channel_shape(l, &channels, &spatial);
    activate_layer_output(l.output, l.activation_input, n, l.batch, channels, spatial, (ACTIVATION)l.activation);
}

void backward_activation_layer(layer l, network_state state) {
    const int n = l.outputs * l.batch;
    int channels, spatial;
    channel_shape(l, &channels, &spatial);
    gradient_layer_output(l.output, l.activation_input, n, l.batch, channels, spatial, (ACTIVATION)l.activation,
                          l.delta);
    // Added, not copied: another consumer of the previous layer's output may already have contributed.
    if (state.delta) axpy_cpu(n, 1, l.delta, 1, state.delta, 1);
}
