// Softmax layer on the host.
#include "layers/softmax_layer.h"

#include <cstdio>

#include "gpu/quil_cuda.h"
#include "math/blas.h"
#include "math/blas_kernels.h"
#include "math/layer_kernels.h"
#include "layers/layer_common.h"
#include "core/random.h"
#include "core/utils.h"

namespace {
// Compared for exact equality, which works because a float holds -1234 without rounding; a truth
// value merely close to it counts as real truth.
constexpr float kNoTruth = -1234;
}

layer make_softmax_layer(int batch, int inputs, int groups) {
    // The test for groups < 1 comes first, so the remainder is never taken with a zero divisor.
    if (groups < 1 || inputs % groups != 0)
        QX_LAYER_FATAL("[softmax] groups = %d must be at least 1 and divide the %d inputs (inputs%%groups == 0)",
                       groups, inputs);
    std::fprintf(stderr, "softmax                                        %4d\n", inputs);
    layer l{};
    l.type = LAYER_SOFTMAX;
    l.batch = batch;
    l.groups = groups;
    l.inputs = l.outputs = inputs;
    l.temperature = 1;
    const std::size_t n = static_cast<std::size_t>(inputs) * batch;
    l.loss = xcalloc_t(float, n);
    l.output = xcalloc_t(float, n);
    l.delta = xcalloc_t(float, n);
    // A single value for the whole batch: the forward pass stores the sum of all losses here.
    l.cost = xcalloc_t(float, 1);
    l.forward = forward_softmax_layer;
    l.backward = backward_softmax_layer;
    if (current_gpu_index >= 0) {
        l.forward_gpu = forward_softmax_layer_gpu;
        l.backward_gpu = backward_softmax_layer_gpu;
        l.output_gpu = cuda_make_array(l.output, n);
        l.loss_gpu = cuda_make_array(l.loss, n);
        l.delta_gpu = cuda_make_array(l.delta, n);
    }
    return l;
}

// Keeps the pointer and not a copy, so the tree must outlive the layer's use of it. A host layer
// needs nothing more, as its forward pass reads the tree directly.
void set_softmax_tree(layer *l, tree *hierarchy) {
    l->softmax_tree = hierarchy;
    if (!l->output_gpu || !hierarchy) return;
    const std::size_t groups = static_cast<std::size_t>(hierarchy->group_count);
    // Frees the arrays of an earlier tree, so the function can be called again with another one.
    if (l->input_sizes_gpu) cuda_free(l->input_sizes_gpu);
    if (l->indexes_gpu) cuda_free(l->indexes_gpu);
    l->input_sizes_gpu = cuda_make_int_array_new_api(hierarchy->group_size, groups);
    l->indexes_gpu = cuda_make_int_array_new_api(hierarchy->group_offset, groups);
}

void softmax_tree_groups(const float *input, int batch, int inputs, float temp, const tree *hierarchy,
                         float *output) {
    // The start of each group is the running sum of the sizes before it: sizes 3, 2 and 4 start at
    // 0, 3 and 5. Each call covers that group in all images, which lie `inputs` values apart.
    int offset = 0;
    for (int g = 0; g < hierarchy->group_count; ++g) {
        const int group_size = hierarchy->group_size[g];
        softmax_cpu(input + offset, group_size, batch, inputs, 1, 0, 1, temp, output + offset);
        offset += group_size;
    }
}

void forward_softmax_layer(layer l, network_state state) {
    // A tree takes precedence over spatial, and spatial over plain groups; the device pass tests
    // in the same order.
    if (l.softmax_tree) {
        softmax_tree_groups(state.input, l.batch, l.inputs, l.temperature, l.softmax_tree, l.output);
    } else if (l.spatial) {
        // One softmax over the channels of every position of every image (temperature 1, as on the GPU).
        const int spatial = l.w * l.h;
        // Values of one softmax lie a whole plane apart and neighbouring softmaxes one value
        // apart. A 13 x 13 map with 20 channels gives 169 softmaxes of 20 values at stride 169.
        softmax_cpu(state.input, l.c, l.batch, l.inputs, spatial, 1, spatial, 1, l.output);
    } else {
        // With 10 inputs and 2 groups, n is 5 and the groups start at 0 and 5 in each image.
        const int n = l.inputs / l.groups;
        softmax_cpu(state.input, n, l.batch, l.inputs, l.groups, n, 1, l.temperature, l.output);
    }
    // Without a truth, or with noloss set, delta, loss and cost keep what they held before the
    // call.
    if (state.truth && !l.noloss) {
        const int n = l.batch * l.inputs;
        softmax_x_ent_cpu(n, l.output, state.truth, l.delta, l.loss);
        // Must run after the loss has been computed for all elements and before the sum, otherwise
        // marked elements would count towards the cost.
        for (int i = 0; i < n; ++i)
            if (state.truth[i] == kNoTruth) l.delta[i] = l.loss[i] = 0;
        l.cost[0] = array_sum(l.loss, n);
    }
}

void backward_softmax_layer(layer l, network_state state) {
    // Adds the gradient as the forward pass left it; no softmax derivative is applied here.
    if (state.delta) axpy_cpu(l.batch * l.inputs, 1, l.delta, 1, state.delta, 1);
}

void forward_softmax_layer_gpu(layer l, network_state state) {
    if (l.softmax_tree) {
        const tree &t = *l.softmax_tree;
        if (l.input_sizes_gpu && l.indexes_gpu)
            softmax_tree_gpu_arrays(state.input, 1, l.batch, l.inputs, l.temperature, l.output_gpu, t.group_count,
                                    l.input_sizes_gpu, l.indexes_gpu);
        else  // a tree given without set_softmax_tree: copied to the device on every call
            softmax_tree_gpu(state.input, 1, l.batch, l.inputs, l.temperature, l.output_gpu, t);
    } else if (l.spatial) {
        const int spatial = l.w * l.h;
        softmax_gpu_new_api(state.input, l.c, l.batch, l.inputs, spatial, 1, spatial, 1, l.output_gpu);
    } else {
        const int n = l.inputs / l.groups;
        softmax_gpu_new_api(state.input, n, l.batch, l.inputs, l.groups, n, 1, l.temperature, l.output_gpu);
    }
    if (state.truth && !l.noloss) {
        const int n = l.batch * l.inputs;
        softmax_x_ent_gpu(n, l.output_gpu, state.truth, l.delta_gpu, l.loss_gpu);
        mask_gpu_new_api(n, l.delta_gpu, kNoTruth, state.truth, 0);
        mask_gpu_new_api(n, l.loss_gpu, kNoTruth, state.truth, 0);
        // The loss is summed on the host, so it is fetched after masking. The probabilities stay
        // on the device until pull_softmax_layer_output is called.
        cuda_pull_array(l.loss_gpu, l.loss, static_cast<std::size_t>(n));
        l.cost[0] = array_sum(l.loss, n);
    }
}

void backward_softmax_layer_gpu(layer l, network_state state) {
    // The loss scale enters the device gradients at this point, so the layers before this one
    // receive scaled values.
    if (state.delta) axpy_ongpu(l.batch * l.inputs, state.net.loss_scale, l.delta_gpu, 1, state.delta, 1);
}

void pull_softmax_layer_output(layer l) {
    cuda_pull_array(l.output_gpu, l.output, static_cast<std::size_t>(l.inputs) * l.batch);
}

void push_softmax_layer_delta(layer l) {
    // Carries a gradient held in the host array to the device, where the device backward reads it.
    cuda_push_array(l.delta_gpu, l.delta, static_cast<std::size_t>(l.inputs) * l.batch);
}
