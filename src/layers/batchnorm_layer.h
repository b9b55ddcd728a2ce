// Batch normalization: a layer kind of its own, and the normalization step of convolutional layers.
#pragma once

#include <cstddef>
#include "quillax/network.h"

// The statistics arrays of a normalized layer with n channels: scales (all 1), their gradient, batch and rolling
// statistics and their gradients (n each), and the pre- and post-normalization copies (total values each).
void allocate_batchnorm_arrays(layer *l, int n, size_t total);

layer make_batchnorm_layer(int batch, int w, int h, int c, int train);
void forward_batchnorm_layer(layer l, network_state state);
// A layer's own normalization followed by its element-wise activation `a` (activation_is_elementwise), each plane
// activated as soon as it is normalized: the values of forward_batchnorm_layer and then the activation pass.
// `kept`: in training, the values to normalize are already in bn_input (not in the output) and stay there.
void forward_batchnorm_activated(layer l, network_state state, ACTIVATION a, bool kept = false);
void backward_batchnorm_layer(layer l, network_state state);
// The backward pass of a layer's own normalization (not a [batchnorm] layer) when a leaky activation follows it:
// l.delta is the gradient of the activated output `leaky_output`; the result is that of the activation's gradient
// followed by backward_batchnorm_layer, in one pass fewer.
void backward_batchnorm_after_leaky(layer l, const float *leaky_output);
// The same values when the leaky output is the activation of this layer's own training forward, untouched
// since (batch statistics in mean and variance, the input in bn_input, scales and biases unchanged): the slope
// is recomputed from bn_input instead of read from the output, and the gated gradient is never stored.
void backward_batchnorm_after_leaky_recomputed(layer l);
void update_batchnorm_layer(layer l, int batch, float learning_rate, float momentum, float decay);
void resize_batchnorm_layer(layer *l, int w, int h);

// Device side. The passes also serve the convolutional and connected layers, normalizing their own device output
// (the [batchnorm] layer first copies its input). The rolling statistics move by 0.99 / 0.01 here, by 0.9 / 0.1 in
// the host pass. The backward pass adds into the previous layer's gradient.
void forward_batchnorm_layer_gpu(layer l, network_state state);
void backward_batchnorm_layer_gpu(layer l, network_state state);
// rate = learning_rate * learning_rate_scale / loss_scale / batch on biases and scales; decay does not enter.
void update_batchnorm_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay,
                                float loss_scale);
// Biases, scales and the rolling statistics (c values each) to or from the device.
void push_batchnorm_layer(layer l);
void pull_batchnorm_layer(layer l);
// The [batchnorm] layer's device arrays and GPU slots (called by its constructor on a GPU network), and their
// re-creation at the new size after a resize.
void make_batchnorm_gpu_arrays(layer *l);
void resize_batchnorm_gpu_arrays(layer *l);

// Folds the rolling statistics and scales of n filters (per_filter weights each) into their weights and biases,
// leaving the statistics neutral (scale 1, mean 0, variance 1).
void fold_batchnorm_statistics(layer l, int n, int per_filter, float epsilon);

void backward_scale_cpu(float *x_norm, float *delta, int batch, int n, int size, float *scale_updates);
void mean_delta_cpu(float *delta, float *variance, int batch, int filters, int spatial, float *mean_delta);
void variance_delta_cpu(float *x, float *delta, float *mean, float *variance, int batch, int filters, int spatial,
                        float *variance_delta);
void normalize_delta_cpu(float *x, float *mean, float *variance, float *mean_delta, float *variance_delta, int batch,
                         int filters, int spatial, float *delta);

// Training statistics of one batch into mean and variance (filters values each). A single sample per filter
// (batch·spatial = 1) has no spread: its variance is 0 instead of the unbiased estimate's 0/0.
void batch_statistics(float *x, int batch, int filters, int spatial, float *mean, float *variance);
// rolling = keep·rolling + (1 − keep)·current, over n values.
void roll_statistics(float *rolling, const float *current, int n, float keep);
