// Cost layer ([cost]): compares its input with the truth element by element (sse, masked sse or smooth l1),
// keeps the error per element in its output and the sum in cost, and passes scale times the gradient back.
#pragma once

#include "quillax/network.h"

// "sse" 0, "masked" 1, "smooth" 4; any other name is reported on standard error and gives sse.
COST_TYPE get_cost_type(const char *s);
const char *get_cost_string(COST_TYPE a);
// On a GPU network (current_gpu_index >= 0) the constructor also makes delta_gpu and output_gpu and the GPU slots.
layer make_cost_layer(int batch, int inputs, COST_TYPE cost_type, float scale);
void resize_cost_layer(layer *l, int inputs);
void forward_cost_layer(layer l, network_state state);
void backward_cost_layer(layer l, network_state state);
// Device passes. With a non-zero ratio the forward also sorts a host copy of the gradient by magnitude and
// suppresses device gradients below the threshold it prints, which is 0: nothing is suppressed.
void forward_cost_layer_gpu(layer l, network_state state);
void backward_cost_layer_gpu(layer l, network_state state);
void pull_cost_layer(layer l);
void push_cost_layer(layer l);
// Sort comparator by magnitude.
int float_abs_compare(const void *a, const void *b);
