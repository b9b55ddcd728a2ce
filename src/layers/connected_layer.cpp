// Fully connected layer on the host: one GEMM per pass over the whole batch; weights are output-major
// (weight (o, i) at o·inputs + i).
#include "layers/connected_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "layers/batchnorm_layer.h"
#include "math/blas.h"
#include "layers/layer_common.h"
#include "math/gemm.h"
#include "math/gemm_fused.h"
#include "core/random.h"
#include "core/utils.h"

layer make_connected_layer(int batch, int steps, int inputs, int outputs, ACTIVATION activation,
                           int batch_normalize) {
    const size_t total_batch = (size_t)batch * steps;
    layer l{};
    l.learning_rate_scale = 1;
    l.type = LAYER_CONNECTED;
    l.inputs = inputs;
    l.outputs = outputs;
    l.batch = batch;
    l.steps = steps;
    l.batch_normalize = batch_normalize;
    l.h = l.w = 1;
    l.c = inputs;
    l.out_h = l.out_w = 1;
    l.out_c = l.n = outputs;
    l.size = l.stride = l.stride_x = l.stride_y = l.groups = l.dilation = 1;
    l.pad = 0;
    l.activation = activation;
    l.nweights = inputs * outputs;

    l.output = xcalloc_t(float, total_batch * outputs);
    l.delta = xcalloc_t(float, total_batch * outputs);
    l.weight_updates = xcalloc_t(float, (size_t)inputs * outputs);
    l.bias_updates = xcalloc_t(float, outputs);
    l.weights = xcalloc_t(float, (size_t)inputs * outputs);
    l.biases = xcalloc_t(float, outputs);
    if (activation_needs_input(activation)) l.activation_input = xcalloc_t(float, total_batch * outputs);

    l.forward = forward_connected_layer;
    l.backward = backward_connected_layer;
    l.update = update_connected_layer;

    const float scale = (float)std::sqrt((double)(2.f / inputs));
    for (size_t i = 0; i < (size_t)outputs * inputs; ++i) l.weights[i] = scale * random_uniform(-1, 1);

    if (batch_normalize) allocate_batchnorm_arrays(&l, outputs, total_batch * outputs);
    fprintf(stderr, "connected                            %4d  ->  %4d\n", inputs, outputs);
    return l;
}

void forward_connected_layer(layer l, network_state state) {
    const int count = l.outputs * l.batch;
    // Every output is written by the multiply: nothing to clear first.
    gemm_fused_nt(l.batch, l.outputs, l.inputs, state.input, l.inputs, l.weights, l.inputs, l.output, l.outputs);
    if (l.batch_normalize && state.train) {
        batch_statistics(l.output, l.batch, l.outputs, 1, l.mean, l.variance);
        roll_statistics(l.rolling_mean, l.mean, l.outputs, .95f);
        roll_statistics(l.rolling_variance, l.variance, l.outputs, .95f);
        copy_cpu(count, l.output, 1, l.bn_input, 1);
        normalize_cpu(l.output, l.mean, l.variance, l.batch, l.outputs, 1);
        copy_cpu(count, l.output, 1, l.bn_normalized, 1);
        scale_bias(l.output, l.scales, l.batch, l.outputs, 1);
        for (int b = 0; b < l.batch; ++b) axpy_cpu(l.outputs, 1, l.biases, 1, l.output + (size_t)b * l.outputs, 1);
    } else {
        // The rolling statistics, scale and bias as one multiply and add per value:
        // (x - mean) / sqrt(variance + 0.00001) * scale + bias = x * s + (bias - mean * s).
        for (int o = 0; o < l.outputs; ++o) {
            float s = 1, bias = l.biases[o];
            if (l.batch_normalize) {
                s = l.scales[o] / std::sqrt(l.rolling_variance[o] + .00001f);
                bias = l.biases[o] - l.rolling_mean[o] * s;
            }
            for (int b = 0; b < l.batch; ++b) {
                float &y = l.output[(size_t)b * l.outputs + o];
                y = (l.batch_normalize ? y * s : y) + bias;
            }
        }
    }
    // The special kinds (swish, mish, normalize-channels) need their own routines; the channels are the outputs.
    activate_layer_output(l.output, l.activation_input, count, l.batch, l.outputs, 1, (ACTIVATION)l.activation);
}

void backward_connected_layer(layer l, network_state state) {
    const int count = l.outputs * l.batch;
    gradient_layer_output(l.output, l.activation_input, count, l.batch, l.outputs, 1, (ACTIVATION)l.activation,
                          l.delta);
    for (int b = 0; b < l.batch; ++b) axpy_cpu(l.outputs, 1, l.delta + (size_t)b * l.outputs, 1, l.bias_updates, 1);
    if (l.batch_normalize) {
        backward_scale_cpu(l.bn_normalized, l.delta, l.batch, l.outputs, 1, l.scale_updates);
        scale_bias(l.delta, l.scales, l.batch, l.outputs, 1);
        mean_delta_cpu(l.delta, l.variance, l.batch, l.outputs, 1, l.mean_delta);
        variance_delta_cpu(l.bn_input, l.delta, l.mean, l.variance, l.batch, l.outputs, 1, l.variance_delta);
        normalize_delta_cpu(l.bn_input, l.mean, l.variance, l.mean_delta, l.variance_delta, l.batch, l.outputs, 1,
                            l.delta);
    }
    gemm(1, 0, l.outputs, l.inputs, l.batch, 1, l.delta, l.outputs, state.input, l.inputs, 1, l.weight_updates,
         l.inputs);
    if (state.delta)
        gemm(0, 0, l.batch, l.inputs, l.outputs, 1, l.delta, l.outputs, l.weights, l.inputs, 1, state.delta,
             l.inputs);
}

void update_connected_layer(layer l, int batch, float learning_rate, float momentum, float decay) {
    const float rate = learning_rate / batch;
    momentum_step_cpu(l.outputs, rate, momentum, l.bias_updates, l.biases);
    if (l.batch_normalize) momentum_step_cpu(l.outputs, rate, momentum, l.scale_updates, l.scales);
    decayed_momentum_step_cpu(l.inputs * l.outputs, decay * batch, rate, momentum, l.weight_updates, l.weights);
}

void denormalize_connected_layer(layer l) {
    fold_batchnorm_statistics(l, l.outputs, l.inputs, .000001f);
}

void statistics_connected_layer(layer l) {
    if (l.batch_normalize) {
        printf("Scales ");
        print_array_statistics(l.scales, l.outputs);
    }
    printf("Biases ");
    print_array_statistics(l.biases, l.outputs);
    printf("Weights ");
    print_array_statistics(l.weights, l.outputs);
}

size_t get_connected_workspace_size(layer) { return 0; }
