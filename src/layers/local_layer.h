// Locally connected layer: a convolution whose filters differ at every output position.
#pragma once

#include "quillax/network.h"

// Refuses (fatal) size, stride or an output side below 1, and a pad under which im2col would unroll more
// positions than the layer's size rule holds. On a GPU network also makes the device arrays and GPU slots.
layer make_local_layer(int batch, int h, int w, int c, int n, int size, int stride, int pad, ACTIVATION activation);
int local_out_height(layer l);
int local_out_width(layer l);
void forward_local_layer(layer l, network_state state);
void backward_local_layer(layer l, network_state state);
void update_local_layer(layer l, int batch, float learning_rate, float momentum, float decay);

// Device passes (host back end or CUDA), installed by the constructor on a GPU network.
void make_local_layer_gpu(layer &l);
// Releases the device column buffer, which the common release of device arrays does not own.
void free_local_layer_gpu(layer &l);
void forward_local_layer_gpu(layer l, network_state state);
void backward_local_layer_gpu(layer l, network_state state);
void update_local_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay, float loss_scale);
