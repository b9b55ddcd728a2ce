// Fully connected layer on the host and on the device. A layer built while a device is selected
// (current_gpu_index >= 0) also gets device copies of its arrays and the device passes.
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
// The passes without their products, for a caller that multiplies the rows of many passes at once (a recurrent
// layer's input side over all its time steps): the forward's work after l.output holds input x weights^T (batch
// normalization, bias, activation, over l.batch rows), and the backward's before its products (the activation's
// gradient, bias and batch normalization; l.delta then holds what the products read). Each *_layer pass is the
// product and these.
void forward_connected_finish(layer l, network_state state);
void backward_connected_gradient(layer l, network_state state);

// Device passes. The backward clips every delta to [-1, 1] first; with batch normalization the rolling
// statistics move by 1 % a training pass (the host's pass moves them by 5 %).
void forward_connected_layer_gpu(layer l, network_state state);
void backward_connected_layer_gpu(layer l, network_state state);
void forward_connected_finish_gpu(layer l, network_state state);
void backward_connected_gradient_gpu(layer l, network_state state);
void update_connected_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay,
                                float loss_scale);
// Host <-> device copies of the weights, biases, their updates and (with batch normalization) the scales and
// rolling statistics.
void push_connected_layer(layer l);
void pull_connected_layer(layer l);
