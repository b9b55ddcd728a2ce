// The convolutional LSTM of [conv_lstm]: the LSTM of lstm_layer.h with inner convolutions on images of h x w
// (U layers c -> filters, W layers filters -> filters, and with peephole V layers filters -> filters on the cell
// state), the cell activation lstm_activation (LINEAR, TANH or LEAKY), a bound on the cell state and the repair of
// non-finite states. The state arithmetic needs convolutions that keep w x h: construction and resize refuse any
// that do not. The bottleneck form (conv_lstm_bottleneck.h) has wf alone, over h and the input side by side, and
// needs c = filters (a configuration error otherwise); its wi, wg, wo are null.
#pragma once

#include "quillax/network.h"

layer make_conv_lstm_layer(int batch, int h, int w, int c, int output_filters, int groups, int steps, int size,
                           int stride, int dilation, int pad, ACTIVATION activation, int batch_normalize,
                           int peephole, int xnor, int bottleneck, int train);
void forward_conv_lstm_layer(layer l, network_state state);
void backward_conv_lstm_layer(layer l, network_state state);
void update_conv_lstm_layer(layer l, int batch, float learning_rate, float momentum, float decay);
void forward_conv_lstm_layer_gpu(layer l, network_state state);
void backward_conv_lstm_layer_gpu(layer l, network_state state);
void update_conv_lstm_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay,
                                float loss_scale);
void push_conv_lstm_layer(layer l);
void pull_conv_lstm_layer(layer l);
void resize_conv_lstm_layer(layer *l, int w, int h);
void increment_conv_lstm_sublayer(layer *l, int steps);
// The carried h and c: cleared, filled with uniform values in [-1, 1], remembered and restored (host and device).
void clear_conv_lstm_state(layer l);
void randomize_conv_lstm_state(layer l);
void remember_conv_lstm_state(layer l);
void restore_conv_lstm_state(layer l);
