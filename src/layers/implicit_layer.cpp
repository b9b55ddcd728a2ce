// Implicit layer on the host: output = the weights, repeated per image; the gradient of each weight is the sum
// of its output gradient over the batch. No gradient flows to any other layer.
#include "layers/implicit_layer.h"

#include <cstdio>

#include "math/blas.h"
#include "core/random.h"
#include "core/utils.h"

layer make_implicit_layer(int batch, int index, float mean_init, float std_init, int filters, int atoms) {
    fprintf(stderr, "implicit Layer: %d x %d \t mean=%.2f, std=%.2f \n", filters, atoms, mean_init, std_init);
    layer l{};
    l.type = LAYER_IMPLICIT;
    l.batch = batch;
    l.index = index;
    l.w = l.h = l.c = 1;
    l.out_w = 1;
    l.out_h = atoms;
    l.out_c = filters;
    l.outputs = l.nweights = filters * atoms;
    l.inputs = 1;
    l.learning_rate_scale = 1;
    l.weight_updates = xcalloc_t(float, l.nweights);
    l.weights = xcalloc_t(float, l.nweights);
    for (int i = 0; i < l.nweights; ++i) l.weights[i] = mean_init + random_uniform(-std_init, std_init);
    l.delta = xcalloc_t(float, (size_t)batch * l.outputs);
    l.output = xcalloc_t(float, (size_t)batch * l.outputs);
    l.forward = forward_implicit_layer;
    l.backward = backward_implicit_layer;
    l.update = update_implicit_layer;
    return l;
}

void forward_implicit_layer(layer l, network_state) {
    for (int b = 0; b < l.batch; ++b) copy_cpu(l.nweights, l.weights, 1, l.output + (size_t)b * l.nweights, 1);
}

void backward_implicit_layer(layer l, network_state) {
    for (int b = 0; b < l.batch; ++b)
        axpy_cpu(l.nweights, 1, l.delta + (size_t)b * l.nweights, 1, l.weight_updates, 1);
}

void update_implicit_layer(layer l, int batch, float learning_rate, float momentum, float decay) {
    const float rate = learning_rate * l.learning_rate_scale;
    decayed_momentum_step_cpu(l.nweights, decay * batch, rate / batch, momentum, l.weight_updates, l.weights);
}
