// Weighted multi-input shortcut sums on the GPU: the twins of src/shortcut_sums (math/shortcut_sums.h), over
// size = src_outputs * batch positions, one thread each.
//
// outputs_of_layers is a device int array; layers_output and layers_delta are device arrays of device
// pointers. Stated differences from the host: the relu normalization floors at 0.001 instead of 0 (terms and
// normalised weights alike); the weight gradient carries the normalization's derivative (relu: the normalised
// weight, softmax: w * (1 - w)); weight updates are added atomically, NaN and infinite contributions skipped,
// so their rounding follows the order of the additions.
#pragma once

void shortcut_multilayer_gpu(int src_outputs, int batch, int n, const int *outputs_of_layers, float **layers_output,
                             float *out, const float *in, const float *weights, int nweights,
                             int weights_normalization);
// Adds into delta_out and every layers_delta[i] when not null, and into weight_updates (when weights are given).
void backward_shortcut_multilayer_gpu(int src_outputs, int batch, int n, const int *outputs_of_layers,
                                      float **layers_delta, float *delta_out, const float *delta_in,
                                      const float *weights, float *weight_updates, int nweights, const float *in,
                                      float **layers_output, int weights_normalization);
