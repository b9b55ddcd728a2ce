// Batch normalization on the host: per-channel statistics over the batch and the spatial positions, a learned
// scale and bias, and the four backward routines. Rolling statistics serve inference.
#include "layers/batchnorm_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "math/blas.h"
#include "core/utils.h"

static const float kEpsilon = .00001f;

void allocate_batchnorm_arrays(layer *l, int n, size_t total) {
    l->scales = xcalloc_t(float, n);
    std::fill(l->scales, l->scales + n, 1.f);
    l->scale_updates = xcalloc_t(float, n);
    l->mean = xcalloc_t(float, n);
    l->variance = xcalloc_t(float, n);
    l->rolling_mean = xcalloc_t(float, n);
    l->rolling_variance = xcalloc_t(float, n);
    l->mean_delta = xcalloc_t(float, n);
    l->variance_delta = xcalloc_t(float, n);
    l->bn_input = xcalloc_t(float, total);
    l->bn_normalized = xcalloc_t(float, total);
}

layer make_batchnorm_layer(int batch, int w, int h, int c, int train) {
    fprintf(stderr, "Batch Normalization Layer: %d x %d x %d image\n", w, h, c);
    layer l{};
    l.type = LAYER_BATCHNORM;
    l.batch = batch;
    l.train = train;
    l.h = l.out_h = h;
    l.w = l.out_w = w;
    l.c = l.out_c = l.n = c;
    l.inputs = l.outputs = h * w * c;
    const size_t total = (size_t)batch * l.outputs;
    l.output = xcalloc_t(float, total);
    l.delta = xcalloc_t(float, total);
    l.biases = xcalloc_t(float, c);
    l.bias_updates = xcalloc_t(float, c);
    allocate_batchnorm_arrays(&l, c, total);
    l.learning_rate_scale = 1;
    l.forward = forward_batchnorm_layer;
    l.backward = backward_batchnorm_layer;
    l.update = update_batchnorm_layer;
    return l;
}

void batch_statistics(float *x, int batch, int filters, int spatial, float *mean, float *variance) {
    mean_cpu(x, batch, filters, spatial, mean);
    if ((long long)batch * spatial > 1) variance_cpu(x, mean, batch, filters, spatial, variance);
    else std::fill(variance, variance + filters, 0.f);
}

void roll_statistics(float *rolling, const float *current, int n, float keep) {
    scal_cpu(n, keep, rolling, 1);
    axpy_cpu(n, 1 - keep, const_cast<float *>(current), 1, rolling, 1);
}

void forward_batchnorm_layer(layer l, network_state state) {
    if (l.type == LAYER_BATCHNORM) copy_cpu(l.outputs * l.batch, state.input, 1, l.output, 1);
    if (l.type == LAYER_CONNECTED) {
        l.out_c = l.outputs;
        l.out_h = l.out_w = 1;
    }
    const int spatial = l.out_h * l.out_w;
    const int count = l.outputs * l.batch;
    // A convolutional layer built without training (a frozen layer of a training network) has no arrays for
    // batch statistics: it normalizes with its rolling statistics, which therefore stay as loaded.
    const bool batch_stats = state.train && (l.type != LAYER_CONVOLUTIONAL || l.train);
    if (batch_stats) {
        batch_statistics(l.output, l.batch, l.out_c, spatial, l.mean, l.variance);
        roll_statistics(l.rolling_mean, l.mean, l.out_c, .9f);
        roll_statistics(l.rolling_variance, l.variance, l.out_c, .9f);
        copy_cpu(count, l.output, 1, l.bn_input, 1);
        normalize_cpu(l.output, l.mean, l.variance, l.batch, l.out_c, spatial);
        copy_cpu(count, l.output, 1, l.bn_normalized, 1);
    } else {
        normalize_cpu(l.output, l.rolling_mean, l.rolling_variance, l.batch, l.out_c, spatial);
    }
    scale_bias(l.output, l.scales, l.batch, l.out_c, spatial);
    add_bias(l.output, l.biases, l.batch, l.out_c, spatial);
}

void backward_batchnorm_layer(layer l, network_state state) {
    if (l.type == LAYER_CONNECTED) {
        l.out_c = l.outputs;
        l.out_h = l.out_w = 1;
    }
    const int spatial = l.out_h * l.out_w;
    backward_bias(l.bias_updates, l.delta, l.batch, l.out_c, spatial);
    backward_scale_cpu(l.bn_normalized, l.delta, l.batch, l.out_c, spatial, l.scale_updates);
    scale_bias(l.delta, l.scales, l.batch, l.out_c, spatial);
    mean_delta_cpu(l.delta, l.variance, l.batch, l.out_c, spatial, l.mean_delta);
    variance_delta_cpu(l.bn_input, l.delta, l.mean, l.variance, l.batch, l.out_c, spatial, l.variance_delta);
    normalize_delta_cpu(l.bn_input, l.mean, l.variance, l.mean_delta, l.variance_delta, l.batch, l.out_c, spatial,
                        l.delta);
    // Another consumer of the previous layer's output may already have added its share.
    if (l.type == LAYER_BATCHNORM && state.delta) axpy_cpu(l.outputs * l.batch, 1, l.delta, 1, state.delta, 1);
}

void fold_batchnorm_statistics(layer l, int n, int per_filter, float epsilon) {
    for (int i = 0; i < n; ++i) {
        const float s = l.scales[i] / (float)std::sqrt((double)(l.rolling_variance[i] + epsilon));
        for (int j = 0; j < per_filter; ++j) l.weights[(size_t)i * per_filter + j] *= s;
        l.biases[i] -= l.rolling_mean[i] * s;
        l.scales[i] = 1;
        l.rolling_mean[i] = 0;
        l.rolling_variance[i] = 1;
    }
}

void update_batchnorm_layer(layer l, int batch, float learning_rate, float momentum, float) {
    momentum_step_cpu(l.c, learning_rate / batch, momentum, l.bias_updates, l.biases);
    momentum_step_cpu(l.c, learning_rate / batch, momentum, l.scale_updates, l.scales);
}

void resize_batchnorm_layer(layer *l, int w, int h) {
    l->out_h = l->h = h;
    l->out_w = l->w = w;
    l->outputs = l->inputs = h * w * l->c;
    const size_t bytes = (size_t)l->batch * l->outputs * sizeof(float);
    l->output = (float *)xrealloc(l->output, bytes);
    l->delta = (float *)xrealloc(l->delta, bytes);
    l->bn_input = (float *)xrealloc(l->bn_input, bytes);
    l->bn_normalized = (float *)xrealloc(l->bn_normalized, bytes);
}

void backward_scale_cpu(float *x_norm, float *delta, int batch, int n, int size, float *scale_updates) {
    for (int f = 0; f < n; ++f) {
        float sum = 0;
        for (int b = 0; b < batch; ++b)
            for (int i = 0; i < size; ++i) {
                const size_t index = ((size_t)b * n + f) * size + i;
                sum += delta[index] * x_norm[index];
            }
        scale_updates[f] += sum;
    }
}

void mean_delta_cpu(float *delta, float *variance, int batch, int filters, int spatial, float *mean_delta) {
    for (int f = 0; f < filters; ++f) {
        float sum = 0;
        for (int b = 0; b < batch; ++b)
            for (int i = 0; i < spatial; ++i) sum += delta[((size_t)b * filters + f) * spatial + i];
        mean_delta[f] = sum * (-1.f / std::sqrt(variance[f] + kEpsilon));
    }
}

void variance_delta_cpu(float *x, float *delta, float *mean, float *variance, int batch, int filters, int spatial,
                        float *variance_delta) {
    for (int f = 0; f < filters; ++f) {
        float sum = 0;
        for (int b = 0; b < batch; ++b)
            for (int i = 0; i < spatial; ++i) {
                const size_t index = ((size_t)b * filters + f) * spatial + i;
                sum += delta[index] * (x[index] - mean[f]);
            }
        variance_delta[f] = sum * -.5f * std::pow(variance[f] + kEpsilon, -1.5f);
    }
}

void normalize_delta_cpu(float *x, float *mean, float *variance, float *mean_delta, float *variance_delta, int batch,
                         int filters, int spatial, float *delta) {
    const int count = batch * spatial;
    for (int b = 0; b < batch; ++b)
        for (int f = 0; f < filters; ++f)
            for (int i = 0; i < spatial; ++i) {
                const size_t index = ((size_t)b * filters + f) * spatial + i;
                delta[index] = delta[index] / (std::sqrt(variance[f]) + kEpsilon) +
                               variance_delta[f] * 2.f * (x[index] - mean[f]) / count +
                               mean_delta[f] / count;
            }
}
