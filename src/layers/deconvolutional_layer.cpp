// Deconvolutional layer on the host: per image one multiply of the transposed weights with the input into the
// column buffer, folded into the output by col2im; the backward pass unrolls the output gradient with im2col and
// multiplies it into the weight gradient and the input gradient.
#include "layers/deconvolutional_layer.h"

#include <cmath>
#include <cstdio>

#include "core/random.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "image/image.h"
#include "layers/layer_common.h"
#include "math/blas.h"
#include "math/col2im.h"
#include "math/gemm.h"
#include "math/im2col.h"

int deconvolutional_out_height(layer l) { return (l.h - 1) * l.stride + l.size; }
int deconvolutional_out_width(layer l) { return (l.w - 1) * l.stride + l.size; }
int deconvolutional_out_size(layer l) { return deconvolutional_out_height(l) * deconvolutional_out_width(l); }

namespace {

// Sizes that follow from h and w, and the host arrays sized by them.
void size_deconvolutional_arrays(layer &l) {
    l.out_h = deconvolutional_out_height(l);
    l.out_w = deconvolutional_out_width(l);
    l.outputs = l.out_h * l.out_w * l.n;
    l.inputs = l.h * l.w * l.c;
    const size_t outputs = (size_t)l.batch * l.outputs;
    const size_t columns = (size_t)l.h * l.w * l.size * l.size * l.n;
    // Zeroed: the multiply into it scales what it holds by 0, which keeps a stray NaN.
    l.col_buffer = (float *)xrealloc(l.col_buffer, columns * sizeof(float));
    for (size_t i = 0; i < columns; ++i) l.col_buffer[i] = 0;
    l.output = (float *)xrealloc(l.output, outputs * sizeof(float));
    l.delta = (float *)xrealloc(l.delta, outputs * sizeof(float));
    for (size_t i = 0; i < outputs; ++i) l.output[i] = l.delta[i] = 0;
    if (activation_needs_input((ACTIVATION)l.activation)) {
        l.activation_input = (float *)xrealloc(l.activation_input, outputs * sizeof(float));
        for (size_t i = 0; i < outputs; ++i) l.activation_input[i] = 0;
    }
}

}  // namespace

layer make_deconvolutional_layer(int batch, int h, int w, int c, int n, int size, int stride, ACTIVATION activation) {
    if (batch < 1 || h < 1 || w < 1 || c < 1 || n < 1 || size < 1 || stride < 1)
        QX_FATAL_AT("deconvolutional layer: batch %d, the %d x %d x %d input, %d filters, size %d and stride %d "
                    "must all be at least 1", batch, w, h, c, n, size, stride);
    layer l{};
    l.type = LAYER_DECONVOLUTIONAL;
    l.h = h;
    l.w = w;
    l.c = c;
    l.n = n;
    l.batch = batch;
    l.stride = stride;
    l.size = size;
    l.activation = activation;
    l.learning_rate_scale = 1;
    l.nweights = c * n * size * size;
    l.weights = xcalloc_t(float, l.nweights);
    l.weight_updates = xcalloc_t(float, l.nweights);
    l.biases = xcalloc_t(float, n);
    l.bias_updates = xcalloc_t(float, n);
    const float scale = 1.f / std::sqrt((float)(size * size * c));
    for (int i = 0; i < l.nweights; ++i) l.weights[i] = scale * random_normal();
    for (int i = 0; i < n; ++i) l.biases[i] = scale;
    l.out_c = n;
    size_deconvolutional_arrays(l);
    l.forward = forward_deconvolutional_layer;
    l.backward = backward_deconvolutional_layer;
    l.update = update_deconvolutional_layer;
    if (current_gpu_index >= 0) make_deconvolutional_layer_gpu(l);
    fprintf(stderr, "Deconvolutional Layer: %d x %d x %d image, %d filters -> %d x %d x %d image\n", h, w, c, n,
            l.out_h, l.out_w, n);
    return l;
}

void forward_deconvolutional_layer(layer l, network_state state) {
    const int m = l.size * l.size * l.n, k = l.c, p = l.h * l.w;
    const int spatial = l.out_h * l.out_w;
    fill_cpu(l.outputs * l.batch, 0, l.output, 1);
    for (int i = 0; i < l.batch; ++i) {
        gemm(1, 0, m, p, k, 1, l.weights, m, state.input + (size_t)i * l.inputs, p, 0, l.col_buffer, p);
        col2im_cpu(l.col_buffer, l.n, l.out_h, l.out_w, l.size, l.stride, 0, l.output + (size_t)i * l.outputs);
    }
    add_bias(l.output, l.biases, l.batch, l.n, spatial);
    activate_layer_output(l.output, l.activation_input, l.outputs * l.batch, l.batch, l.n, spatial,
                          (ACTIVATION)l.activation);
}

void backward_deconvolutional_layer(layer l, network_state state) {
    const int m = l.c, n = l.size * l.size * l.n, k = l.h * l.w;
    const float alpha = (float)(1. / l.batch);
    const int spatial = l.out_h * l.out_w;
    gradient_layer_output(l.output, l.activation_input, l.outputs * l.batch, l.batch, l.n, spatial,
                          (ACTIVATION)l.activation, l.delta);
    backward_bias(l.bias_updates, l.delta, l.batch, l.n, spatial);
    for (int i = 0; i < l.batch; ++i) {
        const float *input = state.input + (size_t)i * l.inputs;
        im2col_cpu(l.delta + (size_t)i * l.outputs, l.n, l.out_h, l.out_w, l.size, l.stride, 0, l.col_buffer);
        gemm(0, 1, m, n, k, alpha, input, k, l.col_buffer, k, 1, l.weight_updates, n);
        if (state.delta)
            gemm(0, 0, m, k, n, 1, l.weights, n, l.col_buffer, k, 1, state.delta + (size_t)i * l.inputs, k);
    }
}

void update_deconvolutional_layer(layer l, int, float learning_rate, float momentum, float decay) {
    momentum_step_cpu(l.n, learning_rate, momentum, l.bias_updates, l.biases);
    decayed_momentum_step_cpu(l.nweights, decay, learning_rate, momentum, l.weight_updates, l.weights);
}

void resize_deconvolutional_layer(layer *l, int h, int w) {
    if (h < 1 || w < 1) QX_FATAL_AT("deconvolutional layer: cannot resize to %d x %d", w, h);
    l->h = h;
    l->w = w;
    size_deconvolutional_arrays(*l);
    if (l->output_gpu) {
        free_deconvolutional_layer_gpu(*l);
        make_deconvolutional_layer_gpu(*l);
    }
}

image get_deconvolutional_image(layer l) { return float_to_image(l.out_w, l.out_h, l.n, l.output); }
image get_deconvolutional_delta(layer l) { return float_to_image(l.out_w, l.out_h, l.n, l.delta); }
