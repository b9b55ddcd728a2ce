// Local response normalization layer on the host.
#include "layers/normalization_layer.h"

#include <cmath>
#include <cstdio>

#include "gpu/quil_cuda.h"
#include "math/blas.h"
#include "layers/layer_common.h"
#include "core/utils.h"

namespace {

// Gives the four host arrays room for a whole batch. old_n is the element count they held before,
// 0 for a new layer; the new count comes from l.outputs and l.batch, so both must be set first.
void allocate(layer &l, std::size_t old_n) {
    const std::size_t n = static_cast<std::size_t>(l.outputs) * l.batch;
    l.output = resize_floats(l.output, old_n, n);
    l.delta = resize_floats(l.delta, old_n, n);
    l.squared = resize_floats(l.squared, old_n, n);
    l.norms = resize_floats(l.norms, old_n, n);
}

// Device copies of the four arrays, made anew (after a resize) when the layer has them.
void make_device_arrays(layer &l) {
    const std::size_t n = static_cast<std::size_t>(l.outputs) * l.batch;
    // A null pointer marks an array not yet made, as on the first call from the zero-initialised
    // layer.
    for (float *p : {l.output_gpu, l.delta_gpu, l.squared_gpu, l.norms_gpu})
        if (p) cuda_free(p);
    l.output_gpu = cuda_make_array(l.output, n);
    l.delta_gpu = cuda_make_array(l.delta, n);
    l.squared_gpu = cuda_make_array(l.squared, n);
    l.norms_gpu = cuda_make_array(l.norms, n);
}

}  // namespace

layer make_normalization_layer(int batch, int w, int h, int c, int size, float alpha, float beta, float kappa) {
    std::fprintf(stderr, "Local Response Normalization Layer: %d x %d x %d image, %d size\n", w, h, c, size);
    if (batch < 1 || w < 1 || h < 1 || c < 1)
        QX_LAYER_FATAL("Layer before normalization layer must output image (got %d x %d x %d, batch %d).", w, h, c,
                       batch);
    if (size < 1) QX_LAYER_FATAL("[normalization] size = %d must be at least 1", size);
    layer l{};
    l.type = LAYER_NORMALIZATION;
    l.batch = batch;
    l.h = l.out_h = h;
    l.w = l.out_w = w;
    l.c = l.out_c = c;
    l.size = size;
    l.alpha = alpha;
    l.beta = beta;
    l.kappa = kappa;
    l.inputs = l.outputs = w * h * c;
    // Needs the batch and outputs set above.
    allocate(l, 0);
    l.forward = forward_normalization_layer;
    l.backward = backward_normalization_layer;
    if (current_gpu_index >= 0) {
        l.forward_gpu = forward_normalization_layer_gpu;
        l.backward_gpu = backward_normalization_layer_gpu;
        make_device_arrays(l);
    }
    return l;
}

void resize_normalization_layer(layer *l, int w, int h) {
    // Taken before the sizes change, because allocate needs the old element count.
    const std::size_t old_n = static_cast<std::size_t>(l->outputs) * l->batch;
    l->w = l->out_w = w;
    l->h = l->out_h = h;
    l->inputs = l->outputs = w * h * l->c;
    allocate(*l, old_n);
    // A non-null output_gpu shows that the layer was built with a device selected; the host arrays
    // are resized first because the device arrays are made from them.
    if (l->output_gpu) make_device_arrays(*l);
}

void forward_normalization_layer(layer l, network_state state) {
    const int wh = l.w * l.h;
    const int n = l.outputs * l.batch;
    // Squares by copying the input and multiplying by it again, so the input itself stays
    // unchanged.
    copy_cpu(n, state.input, 1, l.squared, 1);
    mul_cpu(n, state.input, 1, l.squared, 1);
    for (int b = 0; b < l.batch; ++b) {
        const float *squared = l.squared + l.outputs * b;
        float *norms = l.norms + l.outputs * b;
        const_cpu(wh, l.kappa, norms, 1);
        // The start sum takes channels 0 .. size/2 - 1, of those that exist.
        for (int k = 0; k < l.size / 2 && k < l.c; ++k) axpy_cpu(wh, l.alpha, squared + wh * k, 1, norms, 1);
        for (int k = 1; k < l.c; ++k) {
            // Each channel starts from the previous channel's sum, kappa included, so channels
            // must run in ascending order; the cost per channel does not grow with size.
            copy_cpu(wh, norms + wh * (k - 1), 1, norms + wh * k, 1);
            // With size 5 and k = 4, prev is 1 and next is 6: channel 1 leaves and channel 6
            // enters. An even size reaches one channel further up than down.
            const int prev = k - ((l.size - 1) / 2) - 1;
            const int next = k + (l.size / 2);
            if (prev >= 0) axpy_cpu(wh, -l.alpha, squared + wh * prev, 1, norms + wh * k, 1);
            if (next < l.c) axpy_cpu(wh, l.alpha, squared + wh * next, 1, norms + wh * k, 1);
        }
    }
    // The running window leaves out one channel's square and subtracts it later, so a normalizer can reach 0 or
    // below; it falls back to kappa there instead of giving NaN from the power.
    for (int i = 0; i < n; ++i)
        if (!(l.norms[i] > 0)) l.norms[i] = l.kappa;
    // The output first holds norms^-beta, then is multiplied by the input.
    pow_cpu(n, -l.beta, l.norms, 1, l.output, 1);
    mul_cpu(n, state.input, 1, l.output, 1);
}

// Treats the normalizers as constants and reads those the last forward left in l.norms, so a
// forward on the same batch must come first. Gradients are added to state.delta: with norm 16,
// beta 0.75 and delta 2, it grows by 0.125 * 2 = 0.25.
void backward_normalization_layer(layer l, network_state state) {
    if (!state.delta) return;
    const int n = l.outputs * l.batch;
    for (int i = 0; i < n; ++i)
        state.delta[i] += static_cast<float>(std::pow(static_cast<double>(l.norms[i]), static_cast<double>(-l.beta))) *
                          l.delta[i];
}
