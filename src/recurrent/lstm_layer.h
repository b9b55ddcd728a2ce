// The long short-term memory layer of [lstm]: forget, input, candidate and output gates, each the sum of a W
// layer on the previous hidden output and a U layer on the step's input (inner connected layers, linear).
//
// cell_state (c) and hidden_state (h) carry across steps and calls; a training forward records them in
// prev_cell_state and prev_state_cpu, the state step 0 starts from, which the backward pass needs. The backward
// pass leaves c and h as the forward left them (its last step), so the next forward continues the sequence.
#pragma once

#include "quillax/network.h"

layer make_lstm_layer(int batch, int inputs, int outputs, int steps, int batch_normalize);
void forward_lstm_layer(layer l, network_state state);
void backward_lstm_layer(layer l, network_state state);
void update_lstm_layer(layer l, int batch, float learning_rate, float momentum, float decay);
void forward_lstm_layer_gpu(layer l, network_state state);
void backward_lstm_layer_gpu(layer l, network_state state);
void update_lstm_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay, float loss_scale);
void push_lstm_layer(layer l);
void pull_lstm_layer(layer l);
void advance_lstm_sublayer(layer *l, int steps);
// Zeroes stream b's h and c, on the host and on the device.
void reset_lstm_stream(layer &l, int b);
