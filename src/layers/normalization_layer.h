// Local response normalization layer ([normalization]/[lrn]): every value divided by a power of a running sum of
// squares over neighbouring channels at the same position.
#pragma once

#include "quillax/network.h"

// On a GPU network (current_gpu_index >= 0) the constructor (and the resize) also makes the device copies of
// output, delta, squared and norms, and the constructor sets the GPU slots.
layer make_normalization_layer(int batch, int w, int h, int c, int size, float alpha, float beta, float kappa);
void resize_normalization_layer(layer *l, int w, int h);
void forward_normalization_layer(layer l, network_state state);
// Adds norms^(-beta) * delta into the previous layer's gradient (the normalizer is not differentiated).
void backward_normalization_layer(layer l, network_state state);
void forward_normalization_layer_gpu(layer l, network_state state);
void backward_normalization_layer_gpu(layer l, network_state state);
