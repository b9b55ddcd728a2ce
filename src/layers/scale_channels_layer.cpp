// Scale-channels layer on the host.
#include "layers/scale_channels_layer.h"

#include <cstdio>

#include "layers/layer_common.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "layers/activation_layer.h"
#include "math/layer_kernels.h"

namespace {

// Index of the input value that scales output value i.
inline int scale_source(const layer &l, int i) {
    // Input and output have the same shape here, so each output value has its own factor.
    if (l.type == LAYER_SAM) return i;
    const int channel_size = l.out_w * l.out_h;
    // One factor per position, shared by the channels of an image. With a 2 x 2 x 3 output, i = 17
    // gives 17 % 4 = 1 plus (17 / 12) * 4 = 4, so value 5: position 1 in the map of image 1.
    if (l.scale_wh) return i % channel_size + (i / (channel_size * l.out_c)) * channel_size;
    // One factor per channel, counted on across the batch. With the same 2 x 2 x 3 output, i = 17
    // gives 17 / 4 = 4, which is channel 1 of image 1, as image 0 holds factors 0 to 2.
    return i / channel_size;
}

void release_device(float *&p) {
    if (p) cuda_free(p);
    // Clearing the pointer keeps a later release from freeing it twice, and leaves it null where
    // make_device_arrays does not make a new array.
    p = nullptr;
}

// Device copies of the current output and gradient (and of the kept pre-activation values).
void make_device_arrays(layer &l) {
    const std::size_t n = static_cast<std::size_t>(l.outputs) * l.batch;
    l.delta_gpu = cuda_make_array(l.delta, n);
    l.output_gpu = cuda_make_array(l.output, n);
    if (l.activation_input) l.activation_input_gpu = cuda_make_array(l.activation_input, n);
}

}  // namespace

// Call it once the layer has its final activation and its buffers: it reads both the activation
// and outputs, and does nothing for activations that need no kept input.
void prepare_activation_input(layer *l) {
    if (!activation_needs_input(static_cast<ACTIVATION>(l->activation))) return;
    const std::size_t n = static_cast<std::size_t>(l->outputs) * l->batch;
    // On the first call the pointer is null and xrealloc allocates; the new values are not
    // cleared.
    l->activation_input = static_cast<float *>(xrealloc(l->activation_input, n * sizeof(float)));
    // make_device_arrays skipped this copy if activation_input did not exist when it ran, so a
    // device layer gets it here.
    if (l->output_gpu) {
        release_device(l->activation_input_gpu);
        l->activation_input_gpu = cuda_make_array(l->activation_input, n);
    }
}

// Only fills in the fields and allocates nothing, so callers can check the shapes first. The
// output takes the from layer's shape, and the passes look that layer up through index at run
// time.
layer make_product_layer(int type, int batch, int index, int w, int h, int c, int out_w, int out_h, int out_c) {
    std::fprintf(stderr, "scale Layer: %d\n", index);
    layer l{};
    l.type = type;
    l.activation = LINEAR;  // the readers store the section's activation afterwards
    l.batch = batch;
    l.index = index;
    l.w = w;
    l.h = h;
    l.c = c;
    l.out_w = out_w;
    l.out_h = out_h;
    l.out_c = out_c;
    l.outputs = l.inputs = out_w * out_h * out_c;
    return l;
}

// Installs the device passes for every product layer, while the host passes are left to the
// calling constructor.
void allocate_product_layer(layer &l) {
    const std::size_t n = static_cast<std::size_t>(l.outputs) * l.batch;
    l.delta = xcalloc_t(float, n);
    l.output = xcalloc_t(float, n);
    if (current_gpu_index >= 0) {
        make_device_arrays(l);
        l.forward_gpu = forward_product_layer_gpu;
        l.backward_gpu = backward_product_layer_gpu;
    }
}

void resize_product_layer(layer *l, int out_w, int out_h) {
    // Must be read before outputs changes below, as the host buffers are resized from this count.
    const std::size_t old_n = static_cast<std::size_t>(l->outputs) * l->batch;
    l->out_w = out_w;
    l->out_h = out_h;
    l->outputs = l->inputs = out_w * out_h * l->out_c;
    const std::size_t n = static_cast<std::size_t>(l->outputs) * l->batch;
    l->delta = resize_floats(l->delta, old_n, n);
    l->output = resize_floats(l->output, old_n, n);
    if (l->activation_input) l->activation_input = resize_floats(l->activation_input, old_n, n);
    // Set only for layers built with a device. The host buffers are already resized at this point,
    // so the new device copies take the new size.
    if (l->output_gpu) {
        release_device(l->output_gpu);
        release_device(l->delta_gpu);
        release_device(l->activation_input_gpu);
        make_device_arrays(*l);
    }
}

layer make_scale_channels_layer(int batch, int index, int w, int h, int c, int out_w, int out_h, int out_c,
                                int scale_wh) {
    layer l = make_product_layer(LAYER_SCALE_CHANNELS, batch, index, w, h, c, out_w, out_h, out_c);
    l.scale_wh = scale_wh;
    // Two input shapes are accepted: 1 x 1 x c, one factor per channel, or w x h x 1, one factor
    // per position. These are the shapes scale_source indexes, so a mismatch would make it read
    // the wrong factors or run past the input.
    if (!scale_wh) {
        if (!(w == 1 && h == 1))
            QX_LAYER_FATAL("[scale_channels] input is %d x %d x %d: w == 1 && h == 1", w, h, c);
        if (!(l.out_c == l.c))
            QX_LAYER_FATAL("[scale_channels] input has %d channels, from layer %d: l.out_c == l.c", c, out_c);
    } else {
        if (!(c == 1)) QX_LAYER_FATAL("[scale_channels] scale_wh input has %d channels: c == 1", c);
        if (!(l.out_w == l.w && l.out_h == l.h))
            QX_LAYER_FATAL("[scale_channels] input %d x %d, from layer %d x %d: l.out_w == l.w && l.out_h == l.h", w,
                           h, out_w, out_h);
    }
    allocate_product_layer(l);
    l.forward = forward_scale_channels_layer;
    l.backward = backward_scale_channels_layer;
    return l;
}

// The from layer must be resized before this call, since its output shape is copied.
void resize_scale_channels_layer(layer *l, network *net) {
    const layer &from = net->layers[l->index];
    // Only a per-position input follows the from layer's size; a per-channel input stays 1 x 1.
    if (l->scale_wh) {
        l->w = from.out_w;
        l->h = from.out_h;
    }
    resize_product_layer(l, from.out_w, from.out_h);
}

void forward_scale_channels_layer(layer l, network_state state) {
    forward_product_layer(l, state);
}

void backward_scale_channels_layer(layer l, network_state state) {
    backward_product_layer(l, state);
}

void forward_scale_channels_layer_gpu(layer l, network_state state) { forward_product_layer_gpu(l, state); }
void backward_scale_channels_layer_gpu(layer l, network_state state) { backward_product_layer_gpu(l, state); }

void forward_product_layer(layer l, network_state state) {
    const int size = l.batch * l.out_c * l.out_w * l.out_h;
    const float *from = state.net.layers[l.index].output;
    for (int i = 0; i < size; ++i) l.output[i] = state.input[scale_source(l, i)] * from[i];
    // The activation comes last because it works on the finished products in l.output.
    activate_output(l);
}

void backward_product_layer(layer l, network_state state) {
    // Must run first: it takes l.delta back through the activation, and both products below need
    // the gradient of the plain product.
    gradient_output(l);
    const int size = l.batch * l.out_c * l.out_w * l.out_h;
    const layer &from = state.net.layers[l.index];
    for (int i = 0; i < size; ++i) {
        const int src = scale_source(l, i);
        // Several outputs can share one factor, so its gradient is a sum: with a 13 x 13 output
        // and per-channel scaling, each input value collects 169 terms. Splitting this loop over
        // threads would make them race on state.delta[src].
        if (state.delta) state.delta[src] += l.delta[i] * from.output[i];
        // The from layer matches the output value for value, so i indexes both; a null gradient is
        // skipped.
        if (from.delta) from.delta[i] += state.input[src] * l.delta[i];
    }
}

void forward_product_layer_gpu(layer l, network_state state) {
    // batch_size is the number of values in one image, not the number of images, which is l.batch.
    const int channel_size = l.out_w * l.out_h, batch_size = l.out_c * channel_size;
    const int size = l.batch * batch_size;
    const float *from = state.net.layers[l.index].output_gpu;
    if (l.type == LAYER_SAM)
        sam_gpu(from, size, 1, state.input, l.output_gpu);
    else
        scale_channels_gpu(from, size, channel_size, batch_size, l.scale_wh, state.input, l.output_gpu);
    // activation_input_gpu is null unless prepare_activation_input found that the activation needs
    // it.
    activate_layer_output_gpu(l.output_gpu, l.activation_input_gpu, l.outputs * l.batch, l.batch, l.out_c,
                              channel_size, static_cast<ACTIVATION>(l.activation));
}

void backward_product_layer_gpu(layer l, network_state state) {
    const int channel_size = l.out_w * l.out_h, batch_size = l.out_c * channel_size;
    const int size = l.batch * batch_size;
    const layer &from = state.net.layers[l.index];
    // As on the host, the activation's gradient is applied to delta_gpu before the product is
    // differentiated.
    gradient_layer_output_gpu(l.output_gpu, l.activation_input_gpu, l.outputs * l.batch, l.batch, l.out_c,
                              channel_size, static_cast<ACTIVATION>(l.activation), l.delta_gpu);
    // An absent gradient (a frozen from layer, or the network input) is skipped by the routines.
    if (l.type == LAYER_SAM)
        backward_sam_gpu(l.delta_gpu, size, 1, state.input, from.delta_gpu, from.output_gpu, state.delta);
    else
        backward_scale_channels_gpu(l.delta_gpu, size, channel_size, batch_size, l.scale_wh, state.input,
                                    from.delta_gpu, from.output_gpu, state.delta);
}
