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
#include "gpu/quil_cuda.h"
#include "layers/activation_layer.h"
#include "math/blas_kernels.h"
#include "math/gemm_gpu.h"

namespace {

// Trains and runs a fully connected layer on the host or the device. The constructor allocates the
// host arrays and, with a device selected, mirrors them and installs the device passes too. A
// forward leaves input times weights in l.output, and the finish step normalizes, biases and
// activates it in place. The backward takes l.delta through those steps in reverse, then
// multiplies it into the weight gradient and the previous layer's gradient. Gradients add up in
// the update arrays until an update applies them. Push and pull copy parameters between the two
// sides.
void make_device_arrays(layer &l, size_t total_batch) {
    // The cast comes before the product, so a large layer is counted in size_t and not in int.
    const size_t weights = (size_t)l.inputs * l.outputs, values = total_batch * l.outputs;
    l.weights_gpu = cuda_make_array(l.weights, weights);
    l.weight_updates_gpu = cuda_make_array(l.weight_updates, weights);
    l.biases_gpu = cuda_make_array(l.biases, l.outputs);
    l.bias_updates_gpu = cuda_make_array(l.bias_updates, l.outputs);
    l.output_gpu = cuda_make_array(l.output, values);
    l.delta_gpu = cuda_make_array(l.delta, values);
    // Without an activation that needs its input the host array is null, and the device pointer
    // then stays null as well.
    if (l.activation_input) l.activation_input_gpu = cuda_make_array(l.activation_input, values);
    if (l.batch_normalize) {
        l.scales_gpu = cuda_make_array(l.scales, l.outputs);
        l.scale_updates_gpu = cuda_make_array(l.scale_updates, l.outputs);
        l.mean_gpu = cuda_make_array(l.mean, l.outputs);
        l.variance_gpu = cuda_make_array(l.variance, l.outputs);
        l.rolling_mean_gpu = cuda_make_array(l.mean, l.outputs);
        l.rolling_variance_gpu = cuda_make_array(l.variance, l.outputs);
        l.mean_delta_gpu = cuda_make_array(l.mean, l.outputs);
        l.variance_delta_gpu = cuda_make_array(l.variance, l.outputs);
        // The backward pass reads the values from before and after the normalization, so both
        // copies are as large as the output.
        l.bn_input_gpu = cuda_make_array(l.output, values);
        l.bn_normalized_gpu = cuda_make_array(l.output, values);
    }
    l.forward_gpu = forward_connected_layer_gpu;
    l.backward_gpu = backward_connected_layer_gpu;
    l.update_gpu = update_connected_layer_gpu;
}

// Batch normalization of the device output over the batch (one value per output and image).
void normalize_output_gpu(const layer &l, const network_state &state) {
    // Outside ordinary training the rolling statistics normalize the output and stay as they are,
    // so an inference or adversarial pass cannot shift what later passes use.
    if (!state.train || state.net.adversarial) {
        normalize_gpu(l.output_gpu, l.rolling_mean_gpu, l.rolling_variance_gpu, l.batch, l.outputs, 1);
    } else {
        const int count = l.outputs * l.batch;
        fast_mean_gpu(l.output_gpu, l.batch, l.outputs, 1, l.mean_gpu);
        // One sample has no spread: its variance is 0, not the unbiased estimate's 0/0.
        if (l.batch > 1) fast_variance_gpu(l.output_gpu, l.mean_gpu, l.batch, l.outputs, 1, l.variance_gpu);
        else fill_ongpu(l.outputs, 0, l.variance_gpu, 1);
        // Two steps make one moving average: the old value is shrunk first, then the batch's share
        // is added. A rolling mean of 2 and a batch mean of 3 give 1.98 + 0.03 = 2.01.
        scal_ongpu(l.outputs, .99f, l.rolling_mean_gpu, 1);
        axpy_ongpu(l.outputs, .01f, l.mean_gpu, 1, l.rolling_mean_gpu, 1);
        scal_ongpu(l.outputs, .99f, l.rolling_variance_gpu, 1);
        axpy_ongpu(l.outputs, .01f, l.variance_gpu, 1, l.rolling_variance_gpu, 1);
        // The normalization overwrites the output in place, so the raw values are saved first for
        // the variance and delta steps of the backward pass.
        copy_ongpu(count, l.output_gpu, 1, l.bn_input_gpu, 1);
        normalize_gpu(l.output_gpu, l.mean_gpu, l.variance_gpu, l.batch, l.outputs, 1);
        // Taken before the scales are applied: the gradient of a scale is the delta times the
        // unscaled normalized value.
        copy_ongpu(count, l.output_gpu, 1, l.bn_normalized_gpu, 1);
    }
    scale_bias_gpu(l.output_gpu, l.scales_gpu, l.batch, l.outputs, 1);
}

// The gradient through the batch normalization; the bias gradient is taken by the caller.
void normalize_delta_through_gpu(const layer &l, const network_state &state) {
    // Outside training the forward did not fill the batch statistics, yet the steps below read
    // mean_gpu and variance_gpu, so the rolling ones that normalized the output are copied there.
    if (!state.train) {
        copy_ongpu(l.outputs, l.rolling_mean_gpu, 1, l.mean_gpu, 1);
        copy_ongpu(l.outputs, l.rolling_variance_gpu, 1, l.variance_gpu, 1);
    }
    // The scale gradient needs the delta of the scaled output, so it is taken before the next line
    // multiplies that delta by the scales.
    backward_scale_gpu(l.bn_normalized_gpu, l.delta_gpu, l.batch, l.outputs, 1, l.scale_updates_gpu);
    scale_bias_gpu(l.delta_gpu, l.scales_gpu, l.batch, l.outputs, 1);
    // Both statistics' gradients read the scaled delta and must be complete before
    // normalize_delta_gpu overwrites it.
    fast_mean_delta_gpu(l.delta_gpu, l.variance_gpu, l.batch, l.outputs, 1, l.mean_delta_gpu);
    fast_variance_delta_gpu(l.bn_input_gpu, l.delta_gpu, l.mean_gpu, l.variance_gpu, l.batch, l.outputs, 1,
                            l.variance_delta_gpu);
    normalize_delta_gpu(l.bn_input_gpu, l.mean_gpu, l.variance_gpu, l.mean_delta_gpu, l.variance_delta_gpu, l.batch,
                        l.outputs, 1, l.delta_gpu);
    // The caller has already summed the bias gradient, so it can be repaired here together with
    // the scale gradient.
    if (state.net.try_fix_nan) {
        fix_nan_and_inf(l.scale_updates_gpu, (size_t)l.outputs);
        fix_nan_and_inf(l.bias_updates_gpu, (size_t)l.outputs);
    }
}

}  // namespace

// Builds the layer with room for batch x steps rows, while one pass works on l.batch rows only.
// With batch 4, steps 3 and 10 outputs the output holds 120 values and a pass covers 40 of them.
layer make_connected_layer(int batch, int steps, int inputs, int outputs, ACTIVATION activation,
                           int batch_normalize) {
    const size_t total_batch = (size_t)batch * steps;
    // Zero initialization leaves each pointer that is not allocated below null, which the later
    // tests on activation_input rely on.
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

    // The range shrinks with the number of inputs, so that a sum over many of them does not grow
    // with their count. With 128 inputs it is sqrt(2 / 128) = 0.125, and weights start between
    // -0.125 and 0.125.
    const float scale = (float)std::sqrt((double)(2.f / inputs));
    // The lambda captures the pointer and the count by value, so it does not depend on the local
    // layer struct, which is returned by copy.
    write_initial_values([weights = l.weights, count = (size_t)outputs * inputs, scale] {
        for (size_t i = 0; i < count; ++i) weights[i] = scale * random_uniform(-1, 1);
    });

    // This must precede the device arrays, which are made from the scales, mean and variance
    // allocated here.
    if (batch_normalize) allocate_batchnorm_arrays(&l, outputs, total_batch * outputs);
    if (current_gpu_index >= 0) make_device_arrays(l, total_batch);
    fprintf(stderr, "connected                            %4d  ->  %4d\n", inputs, outputs);
    return l;
}

// From this many rows the forward multiplies on the register tiles: each block of the weights is packed once
// and reused by every row, where the dot products read all the inputs again for each output (at 16 x 256 x 256
// the tiles take a fifth of the time, at 2048 rows, a recurrent network's steps at once, a seventh). Fewer rows,
// batch 1 above all (text generation), keep the dot products: the weights stream through once, and their 16
// partial sums are the bits the generator has always produced.
constexpr int kConnectedTiledRows = 16;

// Expects l.batch rows of l.inputs values in state.input. Both multiplies leave the same row-major
// layout in l.output, so the finish step does not depend on which one ran.
void forward_connected_layer(layer l, network_state state) {
    // Every output is written by the multiply: nothing to clear first. Both are the same on every thread count.
    if (l.batch >= kConnectedTiledRows)
        gemm_fused_bt(l.batch, l.outputs, l.inputs, state.input, l.inputs, l.weights, l.inputs, l.output, l.outputs,
                      false);
    else
        gemm_fused_nt(l.batch, l.outputs, l.inputs, state.input, l.inputs, l.weights, l.inputs, l.output, l.outputs);
    forward_connected_finish(l, state);
}

// Works in place on the raw products in l.output, in one of three ways: batch statistics in
// training, the bias alone without normalization, or rolling statistics at inference. The
// activation comes last in each case.
void forward_connected_finish(layer l, network_state state) {
    const int count = l.outputs * l.batch;
    if (l.batch_normalize && state.train) {
        // The statistics must come from the raw products, before normalize_cpu overwrites them.
        batch_statistics(l.output, l.batch, l.outputs, 1, l.mean, l.variance);
        // The batch contributes 5 %: a rolling mean of 1 and a batch mean of 3 give 0.95 + 0.15 =
        // 1.1.
        roll_statistics(l.rolling_mean, l.mean, l.outputs, .95f);
        roll_statistics(l.rolling_variance, l.variance, l.outputs, .95f);
        // Kept for backward_connected_gradient, which needs the values from before the
        // normalization as well as the normalized ones saved two lines below.
        copy_cpu(count, l.output, 1, l.bn_input, 1);
        normalize_cpu(l.output, l.mean, l.variance, l.batch, l.outputs, 1);
        copy_cpu(count, l.output, 1, l.bn_normalized, 1);
        scale_bias(l.output, l.scales, l.batch, l.outputs, 1);
        for (int b = 0; b < l.batch; ++b) axpy_cpu(l.outputs, 1, l.biases, 1, l.output + (size_t)b * l.outputs, 1);
    } else if (!l.batch_normalize) {
        // Row by row: the inner loop runs along the contiguous outputs.
        for (int b = 0; b < l.batch; ++b) {
            float *y = l.output + (size_t)b * l.outputs;
            for (int o = 0; o < l.outputs; ++o) y[o] += l.biases[o];
        }
    } else {
        // The rolling statistics, scale and bias as one multiply and add per value:
        // (x - mean) / sqrt(variance + 0.00001) * scale + bias = x * s + (bias - mean * s).
        for (int o = 0; o < l.outputs; ++o) {
            // The small constant keeps the division finite for an output whose variance is 0.
            // Leaving it aside, scale 2, variance 4, mean 3 and bias 1 give s = 1 and a combined
            // bias of -2, so 5 becomes 3, the same as (5 - 3) / 2 * 2 + 1.
            const float s = l.scales[o] / std::sqrt(l.rolling_variance[o] + .00001f);
            const float bias = l.biases[o] - l.rolling_mean[o] * s;
            for (int b = 0; b < l.batch; ++b) {
                float &y = l.output[(size_t)b * l.outputs + o];
                y = y * s + bias;
            }
        }
    }
    // The special kinds (swish, mish, normalize-channels) need their own routines; the channels are the outputs.
    activate_layer_output(l.output, l.activation_input, count, l.batch, l.outputs, 1, (ACTIVATION)l.activation);
}

// Expects the gradient of the activated output in l.delta and destroys it: after the first call
// l.delta is the gradient of the raw products, which both multiplies below read.
void backward_connected_layer(layer l, network_state state) {
    backward_connected_gradient(l, state);
    // Delta transposed times input, summed over the batch and added to what weight_updates already
    // holds. For one image, weight (o, i) gains delta[o] * input[i].
    gemm(1, 0, l.outputs, l.inputs, l.batch, 1, l.delta, l.outputs, state.input, l.inputs, 1, l.weight_updates,
         l.inputs);
    // A null state.delta means that no earlier layer wants a gradient, and the second product is
    // skipped.
    if (state.delta)
        gemm(0, 0, l.batch, l.inputs, l.outputs, 1, l.delta, l.outputs, l.weights, l.inputs, 1, state.delta,
             l.inputs);
}

// Undoes the finish step from its end: activation, bias, then scale and normalization. l.delta is
// rewritten in place, so each parameter's gradient has to be read at its own point in this order.
void backward_connected_gradient(layer l, network_state) {
    const int count = l.outputs * l.batch;
    gradient_layer_output(l.output, l.activation_input, count, l.batch, l.outputs, 1, (ACTIVATION)l.activation,
                          l.delta);
    // The bias is added just before the activation, so its gradient is the plain sum of the deltas
    // over the batch, taken before the normalization changes them.
    for (int b = 0; b < l.batch; ++b) axpy_cpu(l.outputs, 1, l.delta + (size_t)b * l.outputs, 1, l.bias_updates, 1);
    if (l.batch_normalize) {
        // As on the device, the scale gradient reads the delta before the scales multiply it.
        backward_scale_cpu(l.bn_normalized, l.delta, l.batch, l.outputs, 1, l.scale_updates);
        scale_bias(l.delta, l.scales, l.batch, l.outputs, 1);
        mean_delta_cpu(l.delta, l.variance, l.batch, l.outputs, 1, l.mean_delta);
        variance_delta_cpu(l.bn_input, l.delta, l.mean, l.variance, l.batch, l.outputs, 1, l.variance_delta);
        normalize_delta_cpu(l.bn_input, l.mean, l.variance, l.mean_delta, l.variance_delta, l.batch, l.outputs, 1,
                            l.delta);
    }
}

// Gradients are sums over the images, so the rate is divided by the batch size, which must not be
// 0.
void update_connected_layer(layer l, int batch, float learning_rate, float momentum, float decay) {
    const float rate = learning_rate / batch;
    momentum_step_cpu(l.outputs, rate, momentum, l.bias_updates, l.biases);
    if (l.batch_normalize) momentum_step_cpu(l.outputs, rate, momentum, l.scale_updates, l.scales);
    // The decay is multiplied by the batch because the rate is divided by it: the two cancel, and
    // the pull on a weight does not depend on the batch size. Biases and scales are not decayed.
    decayed_momentum_step_cpu(l.inputs * l.outputs, decay * batch, rate, momentum, l.weight_updates, l.weights);
}

// Each output counts as one filter of l.inputs weights. Nothing here tests batch_normalize, so the
// caller must pass a layer that has the normalization arrays.
void denormalize_connected_layer(layer l) {
    fold_batchnorm_statistics(l, l.outputs, l.inputs, .000001f);
}

void statistics_connected_layer(layer l) {
    // The scales exist only with batch normalization.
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

void forward_connected_layer_gpu(layer l, network_state state) {
    const int count = l.outputs * l.batch;
    // The device multiply adds to its target (its last factor is 1), so old outputs must be
    // cleared first, unlike on the host.
    fill_ongpu(count, 0, l.output_gpu, 1);
    gemm_ongpu(0, 1, l.batch, l.outputs, l.inputs, 1, state.input, l.inputs, l.weights_gpu, l.inputs, 1, l.output_gpu,
               l.outputs);
    forward_connected_finish_gpu(l, state);
}

// The normalization runs before the bias is added; the other way round, subtracting the mean would
// cancel the bias.
void forward_connected_finish_gpu(layer l, network_state state) {
    const int count = l.outputs * l.batch;
    if (l.batch_normalize) normalize_output_gpu(l, state);
    add_bias_gpu(l.output_gpu, l.biases_gpu, l.batch, l.outputs, 1);
    activate_layer_output_gpu(l.output_gpu, l.activation_input_gpu, count, l.batch, l.outputs, 1,
                              (ACTIVATION)l.activation);
}

// Same order as the host: l.delta_gpu must be taken back to the raw products before either
// multiply reads it.
void backward_connected_layer_gpu(layer l, network_state state) {
    backward_connected_gradient_gpu(l, state);
    gemm_ongpu(1, 0, l.outputs, l.inputs, l.batch, 1, l.delta_gpu, l.outputs, state.input, l.inputs, 1,
               l.weight_updates_gpu, l.inputs);
    if (state.delta)
        gemm_ongpu(0, 0, l.batch, l.inputs, l.outputs, 1, l.delta_gpu, l.outputs, l.weights_gpu, l.inputs, 1,
                   state.delta, l.inputs);
}

void backward_connected_gradient_gpu(layer l, network_state state) {
    const int count = l.outputs * l.batch;
    // The clip acts on the gradient of the activated output, so 3.5 becomes 1 before the
    // activation's slope is applied; later steps may exceed the range again.
    constrain_ongpu(count, 1, l.delta_gpu, 1);
    gradient_layer_output_gpu(l.output_gpu, l.activation_input_gpu, count, l.batch, l.outputs, 1,
                              (ACTIVATION)l.activation, l.delta_gpu);
    // The bias gradient image by image, in the host's order.
    for (int b = 0; b < l.batch; ++b) axpy_ongpu(l.outputs, 1, l.delta_gpu + (size_t)b * l.outputs, 1, l.bias_updates_gpu, 1);
    // Last, since it overwrites the deltas that the bias gradient has just read.
    if (l.batch_normalize) normalize_delta_through_gpu(l, state);
}

void update_connected_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay,
                                float loss_scale) {
    const int nweights = l.inputs * l.outputs;
    if ((double)loss_scale != 1.0) {
        scal_ongpu(nweights, 1 / loss_scale, l.weight_updates_gpu, 1);
        scal_ongpu(l.outputs, 1 / loss_scale, l.bias_updates_gpu, 1);
        if (l.batch_normalize) scal_ongpu(l.outputs, 1 / loss_scale, l.scale_updates_gpu, 1);
    }
    const float rate = learning_rate * l.learning_rate_scale / batch;
    // The update arrays hold the direction of the step, so they are added to the parameters, not
    // subtracted.
    axpy_ongpu(l.outputs, rate, l.bias_updates_gpu, 1, l.biases_gpu, 1);
    // What remains is the momentum: with 0.9 an update of 2 leaves 1.8, to which the next backward
    // pass adds its gradient.
    scal_ongpu(l.outputs, momentum, l.bias_updates_gpu, 1);
    if (l.batch_normalize) {
        axpy_ongpu(l.outputs, rate, l.scale_updates_gpu, 1, l.scales_gpu, 1);
        scal_ongpu(l.outputs, momentum, l.scale_updates_gpu, 1);
    }
    // The decay enters the updates before the step, so it is carried on by the momentum too. With
    // rate 0.1 / 64 and decay 0.0005 * 64, a weight loses 0.1 * 0.0005 of itself.
    axpy_ongpu(nweights, -decay * batch, l.weights_gpu, 1, l.weight_updates_gpu, 1);
    axpy_ongpu(nweights, rate, l.weight_updates_gpu, 1, l.weights_gpu, 1);
    scal_ongpu(nweights, momentum, l.weight_updates_gpu, 1);
}

// Needs the device arrays to exist. The batch mean and variance are left out, since a training
// forward computes them anew.
void push_connected_layer(layer l) {
    const size_t nweights = (size_t)l.inputs * l.outputs;
    cuda_push_array(l.weights_gpu, l.weights, nweights);
    cuda_push_array(l.weight_updates_gpu, l.weight_updates, nweights);
    cuda_push_array(l.biases_gpu, l.biases, l.outputs);
    cuda_push_array(l.bias_updates_gpu, l.bias_updates, l.outputs);
    if (l.batch_normalize) {
        cuda_push_array(l.scales_gpu, l.scales, l.outputs);
        cuda_push_array(l.rolling_mean_gpu, l.rolling_mean, l.outputs);
        cuda_push_array(l.rolling_variance_gpu, l.rolling_variance, l.outputs);
    }
    CHECK_CUDA(cudaPeekAtLastError());
}

// Overwrites the host values, so host changes that were not pushed are lost. The updates come
// along, which keeps the momentum with its weights.
void pull_connected_layer(layer l) {
    const size_t nweights = (size_t)l.inputs * l.outputs;
    cuda_pull_array(l.weights_gpu, l.weights, nweights);
    cuda_pull_array(l.weight_updates_gpu, l.weight_updates, nweights);
    cuda_pull_array(l.biases_gpu, l.biases, l.outputs);
    cuda_pull_array(l.bias_updates_gpu, l.bias_updates, l.outputs);
    if (l.batch_normalize) {
        cuda_pull_array(l.scales_gpu, l.scales, l.outputs);
        cuda_pull_array(l.rolling_mean_gpu, l.rolling_mean, l.outputs);
        cuda_pull_array(l.rolling_variance_gpu, l.rolling_variance, l.outputs);
    }
    CHECK_CUDA(cudaPeekAtLastError());
}
