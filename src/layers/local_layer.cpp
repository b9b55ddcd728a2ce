// Locally connected layer on the host: the input is unrolled once per image and every output position
// (location) multiplies its own n × K filter block with its column.
#include "layers/local_layer.h"

#include <cmath>
#include <cstdio>

#include "gpu/quil_cuda.h"
#include "math/blas.h"
#include "math/col2im.h"
#include "layers/layer_common.h"
#include "math/gemm.h"
#include "math/im2col.h"
#include "core/random.h"
#include "core/utils.h"

// Applies separate weights at every output position. im2col_cpu unrolls one image so that column j
// of l.col_buffer is the window of location j, and a small gemm multiplies it with that location's
// own block of weights. Backward unrolls the input again, adds to the weight and bias updates, and
// folds the input gradient back with col2im_cpu; the update then applies those sums. One column
// buffer serves the whole batch and both directions, so images are handled one at a time and
// passes on the same layer must not overlap.
int local_out_height(layer l) { return (l.pad ? l.h - 1 : l.h - l.size) / l.stride + 1; }
int local_out_width(layer l) { return (l.pad ? l.w - 1 : l.w - l.size) / l.stride + 1; }

layer make_local_layer(int batch, int h, int w, int c, int n, int size, int stride, int pad, ACTIVATION activation) {
    layer l{};
    l.type = LAYER_LOCAL;
    l.h = h;
    l.w = w;
    l.c = c;
    l.n = n;
    l.batch = batch;
    l.stride = stride;
    l.size = size;
    l.pad = pad;
    // Must precede the size rules below, which divide by stride.
    if (size < 1 || stride < 1 || pad < 0 || n < 1 || h < 1 || w < 1 || c < 1)
        QX_FATAL_AT("local layer: size %d, stride %d, pad %d, filters %d and the %d x %d x %d input must be positive",
                    size, stride, pad, n, w, h, c);
    // The size rule uses pad only as a flag: height 7, size 3 and stride 2 give (7 - 1) / 2 + 1 =
    // 4 with any pad, and 3 without.
    l.out_h = local_out_height(l);
    l.out_w = local_out_width(l);
    // The column buffer holds out_h·out_w columns while the unrolling pads by pad pixels: it must not unroll
    // more positions than that (the section reader refuses such cfgs with a message naming the key).
    const int unrolled_h = (h + 2 * pad - size) / stride + 1, unrolled_w = (w + 2 * pad - size) / stride + 1;
    // For a 7 x 7 input with size 3 and stride 1, pad 1 unrolls 7 positions a side and fits the
    // output side of 7; pad 2 unrolls 9 and is refused.
    if (l.out_h < 1 || l.out_w < 1 || unrolled_h > l.out_h || unrolled_w > l.out_w)
        QX_FATAL("local layer: size, stride and pad do not fit the input");
    l.out_c = n;
    l.outputs = l.out_h * l.out_w * l.out_c;
    l.inputs = l.w * l.h * l.c;
    l.learning_rate_scale = 1;

    // With c = 3, n = 8 and size 3 a location owns 216 weights, so a 10 x 10 output needs 21600.
    const size_t locations = (size_t)l.out_h * l.out_w;
    const size_t per_location = (size_t)c * n * size * size;
    l.nweights = (int)(per_location * locations);
    l.weights = xcalloc_t(float, per_location * locations);
    l.weight_updates = xcalloc_t(float, per_location * locations);
    // One bias per output value, not one per filter as in a convolution.
    l.biases = xcalloc_t(float, l.outputs);
    l.bias_updates = xcalloc_t(float, l.outputs);

    // Only location 0 starts with drawn weights; the others start at 0.
    const float scale = (float)std::sqrt(2. / (size * size * c));
    write_initial_values([weights = l.weights, per_location, scale] {
        for (size_t i = 0; i < per_location; ++i) weights[i] = scale * random_uniform(-1, 1);
    });

    l.col_buffer = xcalloc_t(float, locations * size * size * c);
    l.output = xcalloc_t(float, (size_t)batch * l.outputs);
    l.delta = xcalloc_t(float, (size_t)batch * l.outputs);
    l.forward = forward_local_layer;
    l.backward = backward_local_layer;
    l.update = update_local_layer;
    l.activation = activation;
    if (activation_needs_input(activation)) l.activation_input = xcalloc_t(float, (size_t)batch * l.outputs);
    // Comes after the host allocations because the device arrays are made from them.
    if (current_gpu_index >= 0) make_local_layer_gpu(l);
    fprintf(stderr, "Local Layer: %d x %d x %d image, %d filters -> %d x %d x %d image\n", h, w, c, n, l.out_h,
            l.out_w, n);
    return l;
}

void forward_local_layer(layer l, network_state state) {
    const int locations = l.out_h * l.out_w;
    const int k = l.size * l.size * l.c;
    // The output starts as a copy of the biases, and the products below are added to it (gemm's
    // second factor is 1).
    for (int b = 0; b < l.batch; ++b) copy_cpu(l.outputs, l.biases, 1, l.output + (size_t)b * l.outputs, 1);
    for (int b = 0; b < l.batch; ++b) {
        const float *input = state.input + (size_t)b * l.inputs;
        im2col_cpu(input, l.c, l.h, l.w, l.size, l.stride, l.pad, l.col_buffer);
        float *output = l.output + (size_t)b * l.outputs;
        for (int j = 0; j < locations; ++j) {
            const float *a = l.weights + (size_t)j * k * l.n;
            // Both the column buffer and the output step by locations from one row to the next, so
            // + j selects a column. With 100 locations, filter 2 at location 5 lands in
            // output[205].
            gemm(0, 0, l.n, 1, k, 1, a, k, l.col_buffer + j, locations, 1, output + j, locations);
        }
    }
    // Channel-planar like a convolution's output, so the special kinds (swish, mish, normalize-channels) take
    // their own routines over n planes of out_h·out_w.
    activate_layer_output(l.output, l.activation_input, l.outputs * l.batch, l.batch, l.n, locations,
                          (ACTIVATION)l.activation);
}

void backward_local_layer(layer l, network_state state) {
    const int locations = l.out_h * l.out_w;
    const int k = l.size * l.size * l.c;
    // Has to come first, since the bias, weight and input gradients below all read l.delta with
    // the derivative already applied.
    gradient_layer_output(l.output, l.activation_input, l.outputs * l.batch, l.batch, l.n, locations,
                          (ACTIVATION)l.activation, l.delta);
    for (int b = 0; b < l.batch; ++b) axpy_cpu(l.outputs, 1, l.delta + (size_t)b * l.outputs, 1, l.bias_updates, 1);
    for (int b = 0; b < l.batch; ++b) {
        const float *input = state.input + (size_t)b * l.inputs;
        float *delta = l.delta + (size_t)b * l.outputs;
        // The buffer still holds another image's columns or folded gradients, so this image is
        // unrolled again.
        im2col_cpu(input, l.c, l.h, l.w, l.size, l.stride, l.pad, l.col_buffer);
        for (int j = 0; j < locations; ++j) {
            float *c = l.weight_updates + (size_t)j * k * l.n;
            // The product of n deltas and k inputs is added to the location's block, so gradients
            // build up until the update.
            gemm(0, 1, l.n, k, 1, 1, delta + j, locations, l.col_buffer + j, locations, 1, c, k);
        }
        if (state.delta) {
            for (int j = 0; j < locations; ++j) {
                const float *a = l.weights + (size_t)j * k * l.n;
                // The factor 0 overwrites the unrolled input with its gradient, which is why the
                // weight updates of this image are finished first.
                gemm(1, 0, k, 1, l.n, 1, a, k, delta + j, locations, 0, l.col_buffer + j, locations);
            }
            col2im_cpu(l.col_buffer, l.c, l.h, l.w, l.size, l.stride, l.pad, state.delta + (size_t)b * l.inputs);
        }
    }
}

void update_local_layer(layer l, int batch, float learning_rate, float momentum, float decay) {
    momentum_step_cpu(l.outputs, learning_rate / batch, momentum, l.bias_updates, l.biases);
    // The updates are sums over the batch, hence the division of the rate. decay * batch cancels
    // it: with batch 64, decay still acts as learning_rate * decay.
    decayed_momentum_step_cpu(l.nweights, decay * batch, learning_rate / batch, momentum, l.weight_updates,
                              l.weights);
}
