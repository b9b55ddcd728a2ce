// The fully connected recurrent layer of [rnn]: an input layer (inputs -> hidden), a self layer on the previous
// hidden state (hidden -> hidden) and an output layer (hidden -> outputs), run over `steps` time steps.
//
// state holds steps + 1 slots of hidden x batch values: slot 0 the state before the first step, slot t + 1 the
// state after step t. Training starts every forward from a zero slot 0; inference keeps slot 0 as the running
// state, carried across steps and calls until reset_rnn_stream clears a stream.
#pragma once

#include "quillax/network.h"

layer make_rnn_layer(int batch, int inputs, int hidden, int outputs, int steps, ACTIVATION activation,
                     int batch_normalize, int log);
void forward_rnn_layer(layer l, network_state state);
void backward_rnn_layer(layer l, network_state state);
void update_rnn_layer(layer l, int batch, float learning_rate, float momentum, float decay);
void forward_rnn_layer_gpu(layer l, network_state state);
void backward_rnn_layer_gpu(layer l, network_state state);
void update_rnn_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay, float loss_scale);
void push_rnn_layer(layer l);
void pull_rnn_layer(layer l);
void increment_sublayer(layer *l, int steps);
// Zeroes the running state of stream b (its hidden values in slot 0), on the host and on the device.
void reset_rnn_stream(layer &l, int b);
