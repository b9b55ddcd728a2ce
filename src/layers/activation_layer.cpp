// Activation layer on the host and on the device. The reader sets the pass-through shape (h, w, c) after
// construction; the normalize-channels kinds read it as channels = c and planes of w·h (a layer without a shape is
// one channel plane per value).
#include "layers/activation_layer.h"

#include <cstdio>

#include "gpu/quil_cuda.h"
#include "math/activation_kernels.h"
#include "math/blas.h"
#include "math/blas_kernels.h"
#include "layers/layer_common.h"
#include "core/utils.h"

// Builds a layer that applies an activation to its input and, on the way back, scales its delta by
// the activation's gradient before adding it to the previous layer's. Forward copies the input
// into the layer's output and activates it there; backward reads that output, and for some kinds
// the saved activation input, so it must follow a forward pass on the same side, host or device.
// Both sides split the values into channels with the same helper, and the device side dispatches
// by kind through two switches.
layer make_activation_layer(int batch, int inputs, ACTIVATION activation) {
    // Value-initialised, so the shape fields start at 0 and the pointers not set below stay null.
    layer l{};
    l.type = LAYER_ACTIVATION;
    l.inputs = inputs;
    l.outputs = inputs;
    l.batch = batch;
    l.activation = activation;
    const std::size_t n = static_cast<std::size_t>(batch) * inputs;
    l.output = xcalloc_t(float, n);
    l.delta = xcalloc_t(float, n);
    // Kinds that do not need their input keep a null pointer here, which also skips the device
    // array below.
    if (activation_needs_input(activation)) l.activation_input = xcalloc_t(float, n);
    l.forward = forward_activation_layer;
    l.backward = backward_activation_layer;
    if (current_gpu_index >= 0) {
        l.forward_gpu = forward_activation_layer_gpu;
        l.backward_gpu = backward_activation_layer_gpu;
        l.output_gpu = cuda_make_array(l.output, n);
        l.delta_gpu = cuda_make_array(l.delta, n);
        if (l.activation_input) l.activation_input_gpu = cuda_make_array(l.activation_input, n);
    }
    fprintf(stderr, "Activation Layer: %d inputs\n", inputs);
    return l;
}

// Splits one batch item into channels and positions so that channels * spatial equals l.outputs in
// both branches. A 13 x 13 x 256 shape with 43264 outputs gives 256 channels of 169 positions; an
// unset or mismatched shape gives 43264 channels of 1.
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
    // The activation works in place on l.output, so copying first leaves state.input, which
    // belongs to the caller, unchanged.
    copy_cpu(n, state.input, 1, l.output, 1);
    int channels, spatial;
    channel_shape(l, &channels, &spatial);
    activate_layer_output(l.output, l.activation_input, n, l.batch, channels, spatial, (ACTIVATION)l.activation);
}

// Expects l.delta to hold the gradient with respect to this layer's output already. It is scaled
// in place, so a second call without a fresh delta would apply the slope twice. With a null
// state.delta nothing is passed further back.
void backward_activation_layer(layer l, network_state state) {
    const int n = l.outputs * l.batch;
    int channels, spatial;
    channel_shape(l, &channels, &spatial);
    gradient_layer_output(l.output, l.activation_input, n, l.batch, channels, spatial, (ACTIVATION)l.activation,
                          l.delta);
    // Added, not copied: another consumer of the previous layer's output may already have contributed.
    if (state.delta) axpy_cpu(n, 1, l.delta, 1, state.delta, 1);
}

// Here state.input has to be a device array, as it is copied straight into l.output_gpu.
void forward_activation_layer_gpu(layer l, network_state state) {
    const int n = l.outputs * l.batch;
    copy_ongpu(n, state.input, 1, l.output_gpu, 1);
    int channels, spatial;
    channel_shape(l, &channels, &spatial);
    activate_layer_output_gpu(l.output_gpu, l.activation_input_gpu, n, l.batch, channels, spatial,
                              static_cast<ACTIVATION>(l.activation));
}

void backward_activation_layer_gpu(layer l, network_state state) {
    const int n = l.outputs * l.batch;
    int channels, spatial;
    channel_shape(l, &channels, &spatial);
    gradient_layer_output_gpu(l.output_gpu, l.activation_input_gpu, n, l.batch, channels, spatial,
                              static_cast<ACTIVATION>(l.activation), l.delta_gpu);
    // Added, as on the host.
    if (state.delta) axpy_ongpu(n, 1, l.delta_gpu, 1, state.delta, 1);
}

void activate_layer_output_gpu(float *output_gpu, float *activation_input_gpu, int count, int batch, int channels,
                               int spatial, ACTIVATION a) {
    // The output array is both source and destination. There is no default case: a kind not listed
    // leaves the copied input as it is.
    switch (a) {
        case SWISH: activate_array_swish_ongpu(output_gpu, count, activation_input_gpu, output_gpu); break;
        case MISH: activate_array_mish_ongpu(output_gpu, count, activation_input_gpu, output_gpu); break;
        case HARD_MISH: activate_array_hard_mish_ongpu(output_gpu, count, activation_input_gpu, output_gpu); break;
        // The channel kinds work across the channels of each position, so they need the batch and
        // shape as well as the count.
        case NORMALIZE_CHANNELS:
            activate_array_normalize_channels_ongpu(output_gpu, count, batch, channels, spatial, output_gpu);
            break;
        case NORMALIZE_CHANNELS_SOFTMAX:
            activate_array_normalize_channels_softmax_ongpu(output_gpu, count, batch, channels, spatial, output_gpu,
                                                            0);
            break;
        case NORMALIZE_CHANNELS_SOFTMAX_MAXVAL:
            // Same routine as the plain softmax form; the final 1 instead of 0 selects the
            // max-value form.
            activate_array_normalize_channels_softmax_ongpu(output_gpu, count, batch, channels, spatial, output_gpu,
                                                            1);
            break;
        case LOGISTIC: case RELU: case RELU6: case RELIE: case LINEAR: case RAMP: case TANH: case PLSE:
        case REVLEAKY: case LEAKY: case ELU: case LOGGY: case STAIR: case HARDTAN: case LHTAN: case SELU:
        case GELU:
            activate_array_ongpu(output_gpu, count, a);
            break;
    }
}

void gradient_layer_output_gpu(const float *output_gpu, const float *activation_input_gpu, int count, int,
                               int channels, int spatial, ACTIVATION a, float *delta_gpu) {
    switch (a) {
        // Swish needs both the output and the saved input for its slope, while the two mish kinds
        // work from the saved input alone.
        case SWISH: gradient_array_swish_ongpu(output_gpu, count, activation_input_gpu, delta_gpu); break;
        case MISH: gradient_array_mish_ongpu(count, activation_input_gpu, delta_gpu); break;
        case HARD_MISH: gradient_array_hard_mish_ongpu(count, activation_input_gpu, delta_gpu); break;
        // The host's channel rule (not the per-value forms of the math routines), so that both paths train alike;
        // the max-value form takes the softmax form's gradient there too.
        case NORMALIZE_CHANNELS: channel_gradient_ongpu(output_gpu, count, channels, spatial, delta_gpu, true); break;
        case NORMALIZE_CHANNELS_SOFTMAX:
        case NORMALIZE_CHANNELS_SOFTMAX_MAXVAL:
            channel_gradient_ongpu(output_gpu, count, channels, spatial, delta_gpu, false);
            break;
        // The device routine divides by the slope for this kind; the host multiplies, as for leaky.
        case REVLEAKY: gradient_array_ongpu(output_gpu, count, LEAKY, delta_gpu); break;
        // These kinds get only the output, not the saved input. For LOGISTIC that suffices: an
        // output y has slope y * (1 - y), so 0.8 gives 0.16.
        case LOGISTIC: case RELU: case RELU6: case RELIE: case LINEAR: case RAMP: case TANH: case PLSE:
        case LEAKY: case ELU: case LOGGY: case STAIR: case HARDTAN: case LHTAN: case SELU: case GELU:
            gradient_array_ongpu(output_gpu, count, a, delta_gpu);
            break;
    }
}
