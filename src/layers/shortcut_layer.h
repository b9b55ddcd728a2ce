// Shortcut layer ([shortcut]): adds to its input (the previous layer's output) the outputs of the layers named
// by "from", optionally weighted per input or per input and channel, then applies its activation.
#pragma once

#include "quillax/network.h"

// Takes over input_layers, input_sizes, layers_output and layers_delta (n entries each); the device pointer
// arrays are not used on the host path and may be null.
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
