// Shortcut layer ([shortcut]): adds to its input (the previous layer's output) the outputs of the layers named
// by "from", optionally weighted per input or per input and channel, then applies its activation.
#pragma once

#include "quillax/network.h"

// Takes over input_layers, input_sizes, layers_output and layers_delta (n entries each); the device pointer
// arrays (the "from" layers' output_gpu and delta_gpu) stay the caller's, are used only by a layer built while a
// device is selected, and may be null: the device passes take the current pointers from the network anyway.
layer make_shortcut_layer(int batch, int n, int *input_layers, int *input_sizes, int w, int h, int c,
                          float **layers_output, float **layers_delta, float **layers_output_gpu,
                          float **layers_delta_gpu, int weights_type, int weights_normalization, int activation,
                          int train);
// Re-sizes to w x h and refreshes the input tables from net; a "from" layer of another width or height ends the
// process.
void resize_shortcut_layer(layer *l, int w, int h, network *net);
void forward_shortcut_layer(layer l, network_state state);
void backward_shortcut_layer(layer l, network_state state);
void update_shortcut_layer(layer l, int batch, float learning_rate, float momentum, float decay);

// Device passes (layers built while a device is selected). The device update clips the accumulated updates to
// [-1, 1] and applies no decay.
void forward_shortcut_layer_gpu(layer l, network_state state);
void backward_shortcut_layer_gpu(layer l, network_state state);
void update_shortcut_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay,
                               float loss_scale);
// Device -> host copy of the weights and their (clipped) updates; host -> device copy of the weights.
void push_shortcut_layer(layer l);
void pull_shortcut_layer(layer l);
// Points the device tables at the "from" layers' current device output and gradient arrays (copied only when
// they changed). The passes call it; the network builder calls it once its buffers are final, so that the tables
// never name arrays it cleared, shared or reallocated.
void refresh_shortcut_layer_gpu(layer *l, const network &net);
