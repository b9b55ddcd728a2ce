// Softmax layer on the host.
#include "layers/softmax_layer.h"

#include <cstdio>

#include "math/blas.h"
#include "layers/layer_common.h"
#include "core/random.h"
#include "core/utils.h"

namespace {
constexpr float kNoTruth = -1234;
}

layer make_softmax_layer(int batch, int inputs, int groups) {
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
    l.cost = xcalloc_t(float, 1);
    l.forward = forward_softmax_layer;
    l.backward = backward_softmax_layer;
    return l;
}

void softmax_tree_groups(const float *input, int batch, int inputs, float temp, const tree *hierarchy,
                         float *output) {
    int offset = 0;
    for (int g = 0; g < hierarchy->group_count; ++g) {
        const int group_size = hierarchy->group_size[g];
        softmax_cpu(input + offset, group_size, batch, inputs, 1, 0, 1, temp, output + offset);
        offset += group_size;
    }
}

void forward_softmax_layer(layer l, network_state state) {
    if (l.softmax_tree) {
        softmax_tree_groups(state.input, l.batch, l.inputs, l.temperature, l.softmax_tree, l.output);
    } else if (l.spatial) {
        // One softmax over the channels of every position of every image (temperature 1, as on the GPU).
        const int spatial = l.w * l.h;
        softmax_cpu(state.input, l.c, l.batch, l.inputs, spatial, 1, spatial, 1, l.output);
    } else {
        const int n = l.inputs / l.groups;
        softmax_cpu(state.input, n, l.batch, l.inputs, l.groups, n, 1, l.temperature, l.output);
    }
    if (state.truth && !l.noloss) {
        const int n = l.batch * l.inputs;
        softmax_x_ent_cpu(n, l.output, state.truth, l.delta, l.loss);
        for (int i = 0; i < n; ++i)
            if (state.truth[i] == kNoTruth) l.delta[i] = l.loss[i] = 0;
        l.cost[0] = array_sum(l.loss, n);
    }
}

void backward_softmax_layer(layer l, network_state state) {
    if (state.delta) axpy_cpu(l.batch * l.inputs, 1, l.delta, 1, state.delta, 1);
}
