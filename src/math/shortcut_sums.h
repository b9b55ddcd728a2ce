// Weighted multi-input shortcut sums on the host: out = w0*in + sum over i of w(i+1)*layers_output[i], each
// weight normalised (none, relu or softmax) per offset, and the backward pass of that sum.
//
// Position id of size = src_outputs * batch belongs to item id / src_outputs at offset id % src_outputs. Extra
// input i contributes only at offsets below outputs_of_layers[i] (a smaller input feeds the leading offsets of
// each item, a larger one is cut off). Weights come in n + 1 groups of nweights / (n + 1): one per input, or one
// per input and channel.
#pragma once

void shortcut_multilayer_cpu(int size, int src_outputs, int batch, int n, const int *outputs_of_layers,
                             float **layers_output, float *out, const float *in, const float *weights, int nweights,
                             int weights_normalization);
// Adds into delta_out, into every layers_delta[i] that is not null, and into weight_updates (without the
// derivative of the normalization).
void backward_shortcut_multilayer_cpu(int size, int src_outputs, int batch, int n, const int *outputs_of_layers,
                                      float **layers_delta, float *delta_out, const float *delta_in,
                                      const float *weights, float *weight_updates, int nweights, const float *in,
                                      float **layers_output, int weights_normalization);
