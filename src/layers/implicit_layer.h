// Implicit layer: a learned constant output, the same for every image and independent of the input.
#pragma once

#include "quillax/network.h"

// On a GPU network (current_gpu_index >= 0) the constructor also makes the device copies of weights, updates,
// output and delta, and sets the GPU slots.
layer make_implicit_layer(int batch, int index, float mean_init, float std_init, int filters, int atoms);
void forward_implicit_layer(layer l, network_state state);
void backward_implicit_layer(layer l, network_state state);
void update_implicit_layer(layer l, int batch, float learning_rate, float momentum, float decay);
void forward_implicit_layer_gpu(layer l, network_state state);
void backward_implicit_layer_gpu(layer l, network_state state);
// The host step on the device, after clearing non-finite updates and weights; then weights are clamped to
// [-clip, clip] when clip is set.
void update_implicit_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay,
                               float loss_scale);
// Device <-> host copies of the weights (and their updates).
void pull_implicit_layer(layer l);
void push_implicit_layer(layer l);
