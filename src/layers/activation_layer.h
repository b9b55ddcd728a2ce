// Activation layer: one activation function applied element-wise; the shape passes through.
#pragma once

#include "quillax/network.h"

// On a GPU network (current_gpu_index >= 0) the constructor also makes the device arrays and GPU slots.
layer make_activation_layer(int batch, int inputs, ACTIVATION activation);
void forward_activation_layer(layer l, network_state state);
void backward_activation_layer(layer l, network_state state);
void forward_activation_layer_gpu(layer l, network_state state);
void backward_activation_layer_gpu(layer l, network_state state);

// The device twins of activate_layer_output / gradient_layer_output (layers/layer_common.h): activation a over
// count device values in place, with the dedicated routines of swish, mish, hard-mish and the channel
// normalisations. activation_input_gpu is the kept array of swish (its sigmoid), mish and hard-mish (their
// input); channels and spatial describe the planes of the normalize-channels kinds.
void activate_layer_output_gpu(float *output_gpu, float *activation_input_gpu, int count, int batch, int channels,
                               int spatial, ACTIVATION a);
void gradient_layer_output_gpu(const float *output_gpu, const float *activation_input_gpu, int count, int batch,
                               int channels, int spatial, ACTIVATION a, float *delta_gpu);
// The host's channel-normalisation gradient on the device: at each position g = sum over the channels of
// output * delta, then delta *= g for every channel (positive_only: only where output > 0). count values of
// channels planes of wh_step positions per image.
void channel_gradient_ongpu(const float *output_gpu, int count, int channels, int wh_step, float *delta_gpu,
                            bool positive_only);
