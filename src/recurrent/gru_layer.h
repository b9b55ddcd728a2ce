// The gated recurrent layer of [gru]: update gate z, reset gate r and a candidate state, each the sum of an
// inner connected layer on the step's input and one on the previous state (all linear; the gates and the
// candidate logistic). Output = z x previous state + (1 - z) x candidate.
//
// state carries the hidden state across steps and calls; a training forward records it in prev_state, the state
// step 0 starts from, which the backward pass needs.
#pragma once

#include "quillax/network.h"

layer make_gru_layer(int batch, int inputs, int outputs, int steps, int batch_normalize);
void forward_gru_layer(layer l, network_state state);
void backward_gru_layer(layer l, network_state state);
void update_gru_layer(layer l, int batch, float learning_rate, float momentum, float decay);
void forward_gru_layer_gpu(layer l, network_state state);
void backward_gru_layer_gpu(layer l, network_state state);
void update_gru_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay, float loss_scale);
void push_gru_layer(layer l);
void pull_gru_layer(layer l);
void increment_gru_sublayer(layer *l, int steps);
// Zeroes stream b's row of the carried state, on the host and on the device.
void reset_gru_stream(layer &l, int b);
