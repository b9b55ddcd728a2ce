// Activation layer: one activation function applied element-wise; the shape passes through.
#pragma once

#include "quillax/network.h"

layer make_activation_layer(int batch, int inputs, ACTIVATION activation);
void forward_activation_layer(layer l, network_state state);
void backward_activation_layer(layer l, network_state state);
