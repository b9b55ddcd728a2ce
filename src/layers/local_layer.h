// Locally connected layer: a convolution whose filters differ at every output position.
#pragma once

#include "quillax/network.h"

layer make_local_layer(int batch, int h, int w, int c, int n, int size, int stride, int pad, ACTIVATION activation);
int local_out_height(layer l);
int local_out_width(layer l);
void forward_local_layer(layer l, network_state state);
void backward_local_layer(layer l, network_state state);
void update_local_layer(layer l, int batch, float learning_rate, float momentum, float decay);
