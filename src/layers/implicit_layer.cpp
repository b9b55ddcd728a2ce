// Implicit layer on the host: output = the weights, repeated per image; the gradient of each weight is the sum
// of its output gradient over the batch. No gradient flows to any other layer.
#include "layers/implicit_layer.h"

#include <cstdio>

#include "gpu/quil_cuda.h"
#include "math/blas.h"
#include "math/blas_kernels.h"
#include "math/layer_kernels.h"
#include "core/random.h"
#include "core/utils.h"

// Trains a block of filters * atoms weights that stands in the network as a layer of width 1,
// height atoms and filters channels. The forward pass fills the output from the weights, the
// backward pass adds the output gradients into weight_updates, and the update step moves the
// weights and leaves the momentum share there for the next round. The device functions follow the
// same cycle on their own arrays, so the host copies go stale until pull_implicit_layer is called.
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
    // std_init is the half-width of a uniform range, not a standard deviation: mean 1 and std 0.02
    // give weights between 0.98 and 1.02.
    write_initial_values([weights = l.weights, count = l.nweights, mean_init, std_init] {
        for (int i = 0; i < count; ++i) weights[i] = mean_init + random_uniform(-std_init, std_init);
    });
    l.delta = xcalloc_t(float, (size_t)batch * l.outputs);
    l.output = xcalloc_t(float, (size_t)batch * l.outputs);
    l.forward = forward_implicit_layer;
    l.backward = backward_implicit_layer;
    l.update = update_implicit_layer;
    if (current_gpu_index >= 0) {
        l.forward_gpu = forward_implicit_layer_gpu;
        l.backward_gpu = backward_implicit_layer_gpu;
        l.update_gpu = update_implicit_layer_gpu;
        l.output_gpu = cuda_make_array(l.output, (size_t)batch * l.outputs);
        l.delta_gpu = cuda_make_array(l.delta, (size_t)batch * l.outputs);
        l.weights_gpu = cuda_make_array(l.weights, l.nweights);
        l.weight_updates_gpu = cuda_make_array(l.weight_updates, l.nweights);
    }
    return l;
}

// nweights equals outputs, so b * nweights is where image b starts in the output.
void forward_implicit_layer(layer l, network_state) {
    for (int b = 0; b < l.batch; ++b) copy_cpu(l.nweights, l.weights, 1, l.output + (size_t)b * l.nweights, 1);
}

void backward_implicit_layer(layer l, network_state) {
    for (int b = 0; b < l.batch; ++b)
        axpy_cpu(l.nweights, 1, l.delta + (size_t)b * l.nweights, 1, l.weight_updates, 1);
}

void update_implicit_layer(layer l, int batch, float learning_rate, float momentum, float decay) {
    const float rate = learning_rate * l.learning_rate_scale;
    // Decay is multiplied by batch because the updates are sums over the images and the rate is
    // divided by batch; the two cancel, leaving a pull of rate * decay on each weight.
    decayed_momentum_step_cpu(l.nweights, decay * batch, rate / batch, momentum, l.weight_updates, l.weights);
}

void forward_implicit_layer_gpu(layer l, network_state) {
    forward_implicit_gpu(l.batch, l.nweights, l.weights_gpu, l.output_gpu);
}

void backward_implicit_layer_gpu(layer l, network_state) {
    backward_implicit_gpu(l.batch, l.nweights, l.weight_updates_gpu, l.delta_gpu);
}

void update_implicit_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay,
                               float loss_scale) {
    const float rate = learning_rate * l.learning_rate_scale / loss_scale;
    // Has to precede the step: one NaN in the updates would otherwise enter the weights and also
    // persist through the momentum.
    reset_nan_and_inf(l.weight_updates_gpu, l.nweights);
    fix_nan_and_inf(l.weights_gpu, l.nweights);
    // The updates still carry the loss scale, so decay is scaled up to match, and the rate's
    // division by loss_scale removes it from both. With decay 0.0005, batch 4 and loss scale 128
    // the factor is 0.256; times rate / batch that is again 0.0005 of the unscaled rate.
    axpy_ongpu(l.nweights, -decay * batch * loss_scale, l.weights_gpu, 1, l.weight_updates_gpu, 1);
    axpy_ongpu(l.nweights, rate / batch, l.weight_updates_gpu, 1, l.weights_gpu, 1);
    scal_ongpu(l.nweights, momentum, l.weight_updates_gpu, 1);
    if (l.clip) constrain_ongpu(l.nweights, l.clip, l.weights_gpu, 1);
}

void pull_implicit_layer(layer l) {
    cuda_pull_array(l.weights_gpu, l.weights, l.nweights);
    cuda_pull_array(l.weight_updates_gpu, l.weight_updates, l.nweights);
}

void push_implicit_layer(layer l) {
    cuda_push_array(l.weights_gpu, l.weights, l.nweights);
    // The updates are sent only for a training layer, whereas the pull above copies them back
    // regardless.
    if (l.train) cuda_push_array(l.weight_updates_gpu, l.weight_updates, l.nweights);
}
