// The convolutional recurrent layer of [crnn]: the [rnn] of rnn_layer.h with three inner convolutions (input:
// c -> hidden filters, self: hidden -> hidden, output: hidden -> output filters) on images of h x w. The state
// arithmetic needs convolutions that keep w x h: construction and resize refuse any that do not.
#pragma once

#include "quillax/network.h"

layer make_crnn_layer(int batch, int h, int w, int c, int hidden_filters, int output_filters, int groups,
                      int steps, int size, int stride, int dilation, int pad, ACTIVATION activation,
                      int batch_normalize, int xnor, int train);
void forward_crnn_layer(layer l, network_state state);
void backward_crnn_layer(layer l, network_state state);
void update_crnn_layer(layer l, int batch, float learning_rate, float momentum, float decay);
void forward_crnn_layer_gpu(layer l, network_state state);
void backward_crnn_layer_gpu(layer l, network_state state);
void update_crnn_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay, float loss_scale);
void push_crnn_layer(layer l);
void pull_crnn_layer(layer l);
void resize_crnn_layer(layer *l, int w, int h);
void increment_crnn_sublayer(layer *l, int steps);
// The self layer's output of the first step filled with uniform values in [-1, 1] (host and device).
void randomize_crnn_state(layer l);
