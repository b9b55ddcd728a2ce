// Cost layer on the host.
#include "layers/cost_layer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/quil_cuda.h"
#include "math/blas.h"
#include "math/blas_kernels.h"
#include "layers/layer_common.h"
#include "core/random.h"
#include "core/utils.h"

// Matching is exact and case-sensitive, so "SSE" in capitals also lands in the fallback: it prints
// the message and still returns COST_SSE.
COST_TYPE get_cost_type(const char *s) {
    if (std::strcmp(s, "sse") == 0) return COST_SSE;
    if (std::strcmp(s, "masked") == 0) return COST_MASKED;
    if (std::strcmp(s, "smooth") == 0) return COST_SMOOTH;
    std::fprintf(stderr, "Couldn't find cost type %s, going with SSE\n", s);
    return COST_SSE;
}

// Inverse of get_cost_type for the three known kinds. A value outside them leaves the switch and
// also reads "sse", so the result is never null.
const char *get_cost_string(COST_TYPE a) {
    switch (a) {
        case COST_MASKED: return "masked";
        case COST_SMOOTH: return "smooth";
        case COST_SSE: break;
    }
    return "sse";
}

layer make_cost_layer(int batch, int inputs, COST_TYPE cost_type, float scale) {
    std::fprintf(stderr, "cost                                           %4d\n", inputs);
    layer l{};
    l.type = LAYER_COST;
    l.scale = scale;
    l.batch = batch;
    l.inputs = l.outputs = inputs;
    l.cost_type = cost_type;
    // Widening before the multiplication keeps a large batch times inputs from overflowing int.
    const std::size_t n = static_cast<std::size_t>(inputs) * batch;
    l.delta = xcalloc_t(float, n);
    l.output = xcalloc_t(float, n);
    // A single float on the heap: the passes receive the layer by value, so the total has to be
    // written through a pointer for the caller's copy to see it.
    l.cost = xcalloc_t(float, 1);
    l.forward = forward_cost_layer;
    l.backward = backward_cost_layer;
    if (current_gpu_index >= 0) {
        l.forward_gpu = forward_cost_layer_gpu;
        l.backward_gpu = backward_cost_layer_gpu;
        l.delta_gpu = cuda_make_array(l.delta, n);
        l.output_gpu = cuda_make_array(l.output, n);
    }
    return l;
}

void resize_cost_layer(layer *l, int inputs) {
    // The old element count must be taken before inputs is overwritten on the next line, because
    // resize_floats needs both counts.
    const std::size_t old_n = static_cast<std::size_t>(l->inputs) * l->batch;
    l->inputs = l->outputs = inputs;
    const std::size_t n = static_cast<std::size_t>(inputs) * l->batch;
    l->delta = resize_floats(l->delta, old_n, n);
    l->output = resize_floats(l->output, old_n, n);
    // output_gpu doubles as the sign that device arrays exist. They are rebuilt after the host
    // arrays, since they are made from the resized host pointers.
    if (l->output_gpu) {
        cuda_free(l->delta_gpu);
        cuda_free(l->output_gpu);
        l->delta_gpu = cuda_make_array(l->delta, n);
        l->output_gpu = cuda_make_array(l->output, n);
    }
}

// Without truth the pass returns early, and delta, output and cost keep whatever the previous pass
// left.
void forward_cost_layer(layer l, network_state state) {
    if (!state.truth) return;
    const int n = l.batch * l.inputs;
    // Where truth holds the marker -1234, the input is set to the same number, so that element's
    // difference is zero. This writes into state.input itself and has to happen before the
    // comparison below.
    if (l.cost_type == COST_MASKED)
        for (int i = 0; i < n; ++i)
            if (state.truth[i] == -1234) state.input[i] = -1234;
    if (l.cost_type == COST_SMOOTH)
        smooth_l1_cpu(n, state.input, state.truth, l.delta, l.output);
    else
        l2_cpu(n, state.input, state.truth, l.delta, l.output);
    // The total covers the whole batch and is not divided by batch or inputs.
    l.cost[0] = array_sum(l.output, n);
}

void backward_cost_layer(layer l, network_state state) {
    // Adds to state.delta rather than replacing it: with scale 0.5, an element whose delta is 2
    // contributes 1. Nothing happens when state.delta is null.
    if (state.delta) axpy_cpu(l.batch * l.inputs, l.scale, l.delta, 1, state.delta, 1);
}

int float_abs_compare(const void *a, const void *b) {
    const float fa = std::fabs(*static_cast<const float *>(a));
    const float fb = std::fabs(*static_cast<const float *>(b));
    // Yields 1, 0 or -1 without subtracting, so small differences are not lost in a conversion to
    // int: -3 against 2 gives 1, and 0.2 against 0.5 gives -1.
    return (fa > fb) - (fa < fb);
}

void forward_cost_layer_gpu(layer l, network_state state) {
    if (!state.truth) return;
    const int n = l.batch * l.inputs;
    if (l.cost_type == COST_MASKED) mask_ongpu(n, state.input, -1234, state.truth);
    if (l.cost_type == COST_SMOOTH)
        smooth_l1_gpu(n, state.input, state.truth, l.delta_gpu, l.output_gpu);
    else
        l2_gpu(n, state.input, state.truth, l.delta_gpu, l.output_gpu);
    if (l.ratio) {
        // qsort works on host memory, hence the pull. The sort leaves delta_gpu in element order,
        // and that is the array the device backward pass reads.
        pull_cost_layer(l);
        std::qsort(l.delta, static_cast<std::size_t>(n), sizeof(float), float_abs_compare);
        // The threshold stays 0, so no gradient is suppressed (the sorted copy only reorders the host array).
        const float threshold = 0;
        std::printf("%f\n", static_cast<double>(threshold));
        supp_ongpu(n, threshold, l.delta_gpu, 1);
    }
    // The sum is taken on the host, so the device errors must be copied into l.output first.
    cuda_pull_array(l.output_gpu, l.output, static_cast<std::size_t>(n));
    l.cost[0] = array_sum(l.output, n);
}

void backward_cost_layer_gpu(layer l, network_state state) {
    if (state.delta) axpy_ongpu(l.batch * l.inputs, l.scale, l.delta_gpu, 1, state.delta, 1);
}

void pull_cost_layer(layer l) {
    cuda_pull_array(l.delta_gpu, l.delta, static_cast<std::size_t>(l.batch) * l.inputs);
}

void push_cost_layer(layer l) { cuda_push_array(l.delta_gpu, l.delta, static_cast<std::size_t>(l.batch) * l.inputs); }
