// Batch normalization on the device: the [batchnorm] layer's device arrays, passes, update and host/device
// copies, and the normalization step the convolutional and connected layers run on their own device output.
#include "layers/batchnorm_layer.h"

#include <utility>

#include "gpu/quil_cuda.h"
#include "math/blas_kernels.h"
#include "math/norm_kernels.h"

namespace {

const float kEpsilon = .00001f;

// Channels and positions of the planes a pass normalizes; a connected layer has one channel per output.
struct BnShape {
    int channels, spatial;
};
BnShape bn_shape(const layer &l) {
    if (l.type == LAYER_CONNECTED) return {l.outputs, 1};
    return {l.out_c, l.out_h * l.out_w};
}

// A single sample per channel has no spread: variance 0 rather than the unbiased estimate's 0/0.
void batch_variance_gpu(const layer &l, const BnShape &s) {
    if ((long long)l.batch * s.spatial > 1) fast_variance_gpu(l.output_gpu, l.mean_gpu, l.batch, s.channels, s.spatial,
                                                              l.variance_gpu);
    else fill_ongpu(s.channels, 0, l.variance_gpu, 1);
}

void scale_and_shift_gpu(const layer &l, const BnShape &s) {
    scale_bias_gpu(l.output_gpu, l.scales_gpu, l.batch, s.channels, s.spatial);
    add_bias_gpu(l.output_gpu, l.biases_gpu, l.batch, s.channels, s.spatial);
}

// Cross-iteration statistics: mean and second moment averaged over the mini-batches of the iteration.
void forward_cross_iteration_gpu(const layer &l, const network_state &state, const BnShape &s) {
    const int count = l.outputs * l.batch;
    fast_mean_gpu(l.output_gpu, l.batch, s.channels, s.spatial, l.mean_gpu);
    fast_v_cbn_gpu(l.output_gpu, l.mean_gpu, l.batch, s.channels, s.spatial, state.net.current_subdivision + 1,
                   state.net.subdivisions, l.cbn_mean_avg_gpu, l.cbn_variance_avg_gpu, l.variance_gpu, .01f,
                   l.rolling_mean_gpu, l.rolling_variance_gpu, 0, kEpsilon);
    // The scale gradient reads the normalized values, before scale and bias.
    copy_ongpu(count, l.output_gpu, 1, l.bn_normalized_gpu, 1);
    normalize_gpu(l.bn_normalized_gpu, l.mean_gpu, l.variance_gpu, l.batch, s.channels, s.spatial);
    normalize_scale_bias_gpu(l.output_gpu, l.mean_gpu, l.variance_gpu, l.scales_gpu, l.biases_gpu, l.batch,
                             s.channels, s.spatial, 0, kEpsilon);
}

}  // namespace

void make_batchnorm_gpu_arrays(layer *l) {
    const size_t total = (size_t)l->batch * l->outputs;
    const int c = l->c;
    l->output_gpu = cuda_make_array(l->output, total);
    l->biases_gpu = cuda_make_array(l->biases, c);
    l->scales_gpu = cuda_make_array(l->scales, c);
    if (l->train) {
        l->delta_gpu = cuda_make_array(l->delta, total);
        l->bias_updates_gpu = cuda_make_array(l->bias_updates, c);
        l->scale_updates_gpu = cuda_make_array(l->scale_updates, c);
        l->mean_delta_gpu = cuda_make_array(l->mean, c);
        l->variance_delta_gpu = cuda_make_array(l->variance, c);
        l->bn_input_gpu = cuda_make_array(l->output, total);
        l->bn_normalized_gpu = cuda_make_array(l->output, total);
    }
    l->mean_gpu = cuda_make_array(l->mean, c);
    l->variance_gpu = cuda_make_array(l->variance, c);
    l->rolling_mean_gpu = cuda_make_array(l->mean, c);
    l->rolling_variance_gpu = cuda_make_array(l->variance, c);
    l->forward_gpu = forward_batchnorm_layer_gpu;
    l->backward_gpu = backward_batchnorm_layer_gpu;
    l->update_gpu = update_batchnorm_layer_gpu;
}

void resize_batchnorm_gpu_arrays(layer *l) {
    const size_t total = (size_t)l->batch * l->outputs;
    cuda_free(l->output_gpu);
    l->output_gpu = cuda_make_array(l->output, total);
    if (!l->train) return;
    const std::pair<float **, float *> trained[] = {
        {&l->delta_gpu, l->delta}, {&l->bn_input_gpu, l->output}, {&l->bn_normalized_gpu, l->output}};
    for (const auto &[device, host] : trained) {
        if (*device) cuda_free(*device);
        *device = cuda_make_array(host, total);
    }
}

void forward_batchnorm_layer_gpu(layer l, network_state state) {
    const BnShape s = bn_shape(l);
    const int count = l.outputs * l.batch;
    if (l.type == LAYER_BATCHNORM) copy_ongpu(count, state.input, 1, l.output_gpu, 1);
    // A layer built without training has no arrays for batch statistics.
    const bool batch_stats = state.train && !state.net.adversarial && l.mean_gpu && l.bn_input_gpu;
    if (!batch_stats) {
        normalize_gpu(l.output_gpu, l.rolling_mean_gpu, l.rolling_variance_gpu, l.batch, s.channels, s.spatial);
        scale_and_shift_gpu(l, s);
        return;
    }
    copy_ongpu(count, l.output_gpu, 1, l.bn_input_gpu, 1);
    if (l.batch_normalize == 2) {
        forward_cross_iteration_gpu(l, state, s);
        return;
    }
    fast_mean_gpu(l.output_gpu, l.batch, s.channels, s.spatial, l.mean_gpu);
    batch_variance_gpu(l, s);
    scal_ongpu(s.channels, .99f, l.rolling_mean_gpu, 1);
    axpy_ongpu(s.channels, .01f, l.mean_gpu, 1, l.rolling_mean_gpu, 1);
    scal_ongpu(s.channels, .99f, l.rolling_variance_gpu, 1);
    axpy_ongpu(s.channels, .01f, l.variance_gpu, 1, l.rolling_variance_gpu, 1);
    normalize_gpu(l.output_gpu, l.mean_gpu, l.variance_gpu, l.batch, s.channels, s.spatial);
    copy_ongpu(count, l.output_gpu, 1, l.bn_normalized_gpu, 1);
    scale_and_shift_gpu(l, s);
}

void backward_batchnorm_layer_gpu(layer l, network_state state) {
    const BnShape s = bn_shape(l);
    const int count = l.outputs * l.batch;
    if (state.net.adversarial) {
        inverse_variance_ongpu(s.channels, l.rolling_variance_gpu, l.variance_gpu, kEpsilon);
        scale_bias_gpu(l.delta_gpu, l.variance_gpu, l.batch, s.channels, s.spatial);
        scale_bias_gpu(l.delta_gpu, l.scales_gpu, l.batch, s.channels, s.spatial);
    } else {
        if (!state.train) {
            copy_ongpu(s.channels, l.rolling_mean_gpu, 1, l.mean_gpu, 1);
            copy_ongpu(s.channels, l.rolling_variance_gpu, 1, l.variance_gpu, 1);
        }
        backward_bias_gpu(l.bias_updates_gpu, l.delta_gpu, l.batch, s.channels, s.spatial);
        backward_scale_gpu(l.bn_normalized_gpu, l.delta_gpu, l.batch, s.channels, s.spatial, l.scale_updates_gpu);
        scale_bias_gpu(l.delta_gpu, l.scales_gpu, l.batch, s.channels, s.spatial);
        fast_mean_delta_gpu(l.delta_gpu, l.variance_gpu, l.batch, s.channels, s.spatial, l.mean_delta_gpu);
        fast_variance_delta_gpu(l.bn_input_gpu, l.delta_gpu, l.mean_gpu, l.variance_gpu, l.batch, s.channels,
                                s.spatial, l.variance_delta_gpu);
        normalize_delta_gpu(l.bn_input_gpu, l.mean_gpu, l.variance_gpu, l.mean_delta_gpu, l.variance_delta_gpu,
                            l.batch, s.channels, s.spatial, l.delta_gpu);
    }
    // Another consumer of the previous layer's output may already have added its share.
    if (l.type == LAYER_BATCHNORM && state.delta) axpy_ongpu(count, 1, l.delta_gpu, 1, state.delta, 1);
    if (state.net.try_fix_nan && !state.net.adversarial) {
        fix_nan_and_inf(l.scale_updates_gpu, (size_t)l.n);
        fix_nan_and_inf(l.bias_updates_gpu, (size_t)l.n);
    }
}

void update_batchnorm_layer_gpu(layer l, int batch, float learning_rate, float momentum, float, float loss_scale) {
    const float rate = learning_rate * l.learning_rate_scale / loss_scale / batch;
    axpy_ongpu(l.c, rate, l.bias_updates_gpu, 1, l.biases_gpu, 1);
    scal_ongpu(l.c, momentum, l.bias_updates_gpu, 1);
    axpy_ongpu(l.c, rate, l.scale_updates_gpu, 1, l.scales_gpu, 1);
    scal_ongpu(l.c, momentum, l.scale_updates_gpu, 1);
}

void push_batchnorm_layer(layer l) {
    cuda_push_array(l.biases_gpu, l.biases, l.c);
    cuda_push_array(l.scales_gpu, l.scales, l.c);
    cuda_push_array(l.rolling_mean_gpu, l.rolling_mean, l.c);
    cuda_push_array(l.rolling_variance_gpu, l.rolling_variance, l.c);
}

void pull_batchnorm_layer(layer l) {
    cuda_pull_array(l.biases_gpu, l.biases, l.c);
    cuda_pull_array(l.scales_gpu, l.scales, l.c);
    cuda_pull_array(l.rolling_mean_gpu, l.rolling_mean, l.c);
    cuda_pull_array(l.rolling_variance_gpu, l.rolling_variance, l.c);
}
