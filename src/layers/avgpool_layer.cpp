// Global average-pool layer on the host.
#include "layers/avgpool_layer.h"

#include <cstdio>

#include "layers/layer_common.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"

// Reduces each channel plane of an image to its mean, so the output holds c values per image, and
// on the way back shares each output's gradient equally among the plane's positions. The
// constructor sizes output and delta by c and batch and installs the passes; the device arrays are
// made from the host ones, which must therefore exist first.
layer make_avgpool_layer(int batch, int w, int h, int c) {
    std::fprintf(stderr, "avg                          %4d x%4d x%4d ->   %4d\n", w, h, c, c);
    if (batch < 1 || w < 1 || h < 1 || c < 1)
        QX_LAYER_FATAL("Layer before avgpool layer must output image (got %d x %d x %d, batch %d).", w, h, c, batch);
    layer l{};
    l.type = LAYER_AVGPOOL;
    l.batch = batch;
    l.h = h;
    l.w = w;
    l.c = c;
    l.out_w = 1;
    l.out_h = 1;
    l.out_c = c;
    l.outputs = c;
    l.inputs = h * w * c;
    l.output = xcalloc_t(float, static_cast<std::size_t>(c) * batch);
    l.delta = xcalloc_t(float, static_cast<std::size_t>(c) * batch);
    l.forward = forward_avgpool_layer;
    l.backward = backward_avgpool_layer;
    if (current_gpu_index >= 0) {
        l.output_gpu = cuda_make_array(l.output, static_cast<std::size_t>(c) * batch);
        l.delta_gpu = cuda_make_array(l.delta, static_cast<std::size_t>(c) * batch);
        l.forward_gpu = forward_avgpool_layer_gpu;
        l.backward_gpu = backward_avgpool_layer_gpu;
    }
    return l;
}

// No reallocation is needed, because output and delta depend on c and batch, not on w or h.
void resize_avgpool_layer(layer *l, int w, int h) {
    l->w = w;
    l->h = h;
    l->inputs = h * w * l->c;
}

void forward_avgpool_layer(layer l, network_state state) {
    const int spatial = l.h * l.w;
    for (int b = 0; b < l.batch; ++b)
        for (int k = 0; k < l.c; ++k) {
            // The same index selects the input plane: with c = 3, b = 1 and k = 2 it is 5, so a 2
            // x 2 plane is read from values 20 to 23.
            const int out_index = k + l.c * b;
            l.output[out_index] = 0;
            for (int i = 0; i < spatial; ++i) l.output[out_index] += state.input[i + spatial * out_index];
            l.output[out_index] /= static_cast<float>(spatial);
        }
}

void backward_avgpool_layer(layer l, network_state state) {
    if (!state.delta) return;
    const int spatial = l.h * l.w;
    for (int b = 0; b < l.batch; ++b)
        for (int k = 0; k < l.c; ++k) {
            const int out_index = k + l.c * b;
            // Each input contributes 1/spatial to the mean, hence the division; adding keeps
            // gradient already in state.delta.
            for (int i = 0; i < spatial; ++i)
                state.delta[i + spatial * out_index] += l.delta[out_index] / static_cast<float>(spatial);
        }
}
