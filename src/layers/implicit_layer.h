// Implicit layer: a learned constant output, the same for every image and independent of the input.
#pragma once

#include "quillax/network.h"

layer make_implicit_layer(int batch, int index, float mean_init, float std_init, int filters, int atoms);
void forward_implicit_layer(layer l, network_state state);
void backward_implicit_layer(layer l, network_state state);
void update_implicit_layer(layer l, int batch, float learning_rate, float momentum, float decay);
