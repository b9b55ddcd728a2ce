// The device twins of activate_layer_output and gradient_layer_output (layers/layer_common.h): each kind of
// activation goes to the routine it needs, so that swish, mish, hard-mish and the channel normalisations never
// reach the plain element-wise routine (which refuses them).
#pragma once

#include "quillax/network.h"

// Applies a over count device values of output in place; activation_input_gpu keeps what swish (the logistic
// values), mish and hard-mish (the inputs) need for their gradients; channels and spatial describe the planes
// of the channel normalisations.
void activate_layer_output_gpu(float *output_gpu, float *activation_input_gpu, int count, int batch, int channels,
                               int spatial, ACTIVATION a);
// Multiplies delta_gpu by the derivative of a at the outputs (or at the kept values).
void gradient_layer_output_gpu(const float *output_gpu, const float *activation_input_gpu, int count, int batch,
                               int channels, int spatial, ACTIVATION a, float *delta_gpu);
