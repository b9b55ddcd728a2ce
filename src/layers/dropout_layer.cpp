// Dropout layer on the host.
#include "layers/dropout_layer.h"

#include <algorithm>
#include <cstdio>

#include "gpu/quil_cuda.h"
#include "layers/layer_common.h"
#include "core/random.h"
#include "core/utils.h"

namespace {
// The random draws on the device; with DropBlock also the per-image scales (pinned and device), from zeros.
void make_device_arrays(layer &l) {
    l.rand_gpu = cuda_make_array(l.rand, static_cast<std::size_t>(l.inputs) * l.batch);
    if (l.dropblock) {
        // Both scale arrays take their first values from the start of rand, which is long enough
        // because it holds inputs * batch floats and inputs is at least 1.
        l.dropblock_scale = cuda_make_array_pinned(l.rand, static_cast<std::size_t>(l.batch));
        l.dropblock_scale_gpu = cuda_make_array(l.rand, static_cast<std::size_t>(l.batch));
    }
}
}  // namespace

layer make_dropout_layer(int batch, int inputs, float probability, int dropblock, float dropblock_size_rel,
                         int dropblock_size_abs, int w, int h, int c) {
    layer l{};
    l.type = LAYER_DROPOUT;
    l.probability = probability;
    l.dropblock = dropblock;
    l.dropblock_size_rel = dropblock_size_rel;
    l.dropblock_size_abs = dropblock_size_abs;
    // Written as a negation so that NaN, which fails both comparisons, is rejected too. A
    // probability of 1 would divide by zero in the scale below.
    if (!(probability >= 0 && probability < 1))
        QX_LAYER_FATAL("[dropout] probability = %f must be at least 0 and below 1", static_cast<double>(probability));
    if (dropblock) {
        l.w = l.out_w = w;
        l.h = l.out_h = h;
        l.c = l.out_c = c;
        if (l.w <= 0 || l.h <= 0 || l.c <= 0)
            QX_LAYER_FATAL(" Error: DropBlock - there must be positive values for: l.w=%d, l.h=%d, l.c=%d ", l.w, l.h,
                           l.c);
    }
    if (batch < 1 || inputs < 1) QX_LAYER_FATAL("[dropout] needs an input (got %d values, batch %d)", inputs, batch);
    l.inputs = l.outputs = inputs;
    l.batch = batch;
    l.rand = xcalloc_t(float, static_cast<std::size_t>(inputs) * batch);
    // Keeps the expected value unchanged: with probability 0.2, a value x survives 80 % of the
    // time as 1.25 x, which averages to x.
    l.scale = static_cast<float>(1. / (1. - static_cast<double>(probability)));
    l.forward = forward_dropout_layer;
    l.backward = backward_dropout_layer;
    if (current_gpu_index >= 0) {
        l.forward_gpu = forward_dropout_layer_gpu;
        l.backward_gpu = backward_dropout_layer_gpu;
        make_device_arrays(l);
    }
    // For the log line, a nonzero absolute block size takes precedence over the relative one.
    if (dropblock && dropblock_size_abs)
        std::fprintf(stderr, "dropblock    p = %.3f   l.dropblock_size_abs = %d    %4d  ->   %4d\n",
                     static_cast<double>(probability), dropblock_size_abs, inputs, inputs);
    else if (dropblock)
        std::fprintf(stderr, "dropblock    p = %.3f   l.dropblock_size_rel = %.2f    %4d  ->   %4d\n",
                     static_cast<double>(probability), static_cast<double>(dropblock_size_rel), inputs, inputs);
    else
        std::fprintf(stderr, "dropout    p = %.3f        %4d  ->   %4d\n", static_cast<double>(probability), inputs,
                     inputs);
    return l;
}

// Resizes the draws for a new input size at the same batch. The output and delta pointers aren't
// touched here.
void resize_dropout_layer(layer *l, int inputs) {
    l->inputs = l->outputs = inputs;
    l->rand = static_cast<float *>(xrealloc(l->rand, static_cast<std::size_t>(inputs) * l->batch * sizeof(float)));
    if (l->rand_gpu) {
        // make_device_arrays overwrites these pointers without looking at them, so the old arrays
        // have to be released first. The pinned scales need the host release, not the device one.
        cuda_free(l->rand_gpu);
        if (l->dropblock_scale) cuda_free_host(l->dropblock_scale);
        if (l->dropblock_scale_gpu) cuda_free(l->dropblock_scale_gpu);
        l->dropblock_scale = l->dropblock_scale_gpu = nullptr;
        // The device copy starts from the host draws; the new tail of the host array is not set yet.
        std::fill(l->rand, l->rand + static_cast<std::size_t>(inputs) * l->batch, 0.f);
        make_device_arrays(*l);
    }
}

// Overwrites state.input itself and keeps each draw in l.rand, from which the backward pass
// rebuilds the same mask. Outside training it returns before drawing, so the random sequence and
// the stored draws stay as they were.
void forward_dropout_layer(layer l, network_state state) {
    if (!state.train) return;
    const int n = l.batch * l.inputs;
    for (int i = 0; i < n; ++i) {
        const float r = random_uniform(0, 1);
        l.rand[i] = r;
        // The comparison is strict, so probability 0 drops nothing even on a draw of exactly 0.
        // With probability 0.25, a draw of 0.2 gives 0, while a draw of 0.25 keeps the value times
        // 1.333.
        state.input[i] = r < l.probability ? 0 : state.input[i] * l.scale;
    }
}

// Relies on the draws of the last training forward pass: dropped positions get no gradient, and
// the others get the same scale as their values did. A null delta means there is nothing to pass
// back.
void backward_dropout_layer(layer l, network_state state) {
    if (!state.delta) return;
    const int n = l.batch * l.inputs;
    for (int i = 0; i < n; ++i) state.delta[i] = l.rand[i] < l.probability ? 0 : state.delta[i] * l.scale;
}
