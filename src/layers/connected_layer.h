// Fully connected layer on the host.
#pragma once

#include <cstddef>
#include "quillax/network.h"

layer make_connected_layer(int batch, int steps, int inputs, int outputs, ACTIVATION activation,
                           int batch_normalize);
void forward_connected_layer(layer l, network_state state);
void backward_connected_layer(layer l, network_state state);
void update_connected_layer(layer l, int batch, float learning_rate, float momentum, float decay);
void denormalize_connected_layer(layer l);
void statistics_connected_layer(layer l);
size_t get_connected_workspace_size(layer l);
