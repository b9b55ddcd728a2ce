// Dropout layer ([dropout]): in training zeroes each value with probability p and scales the rest by 1/(1-p);
// outside training it does nothing. It works in place on the previous layer's arrays (the builder shares them).
// DropBlock is a GPU pass; on the host the plain dropout runs.
#pragma once

#include "quillax/network.h"

// 0 <= probability < 1; with dropblock, w, h and c must be positive.
layer make_dropout_layer(int batch, int inputs, float probability, int dropblock, float dropblock_size_rel,
                         int dropblock_size_abs, int w, int h, int c);
void resize_dropout_layer(layer *l, int inputs);
void forward_dropout_layer(layer l, network_state state);
void backward_dropout_layer(layer l, network_state state);
