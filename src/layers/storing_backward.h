// The backward passes of the routing kinds that store their gradients instead of adding them, for a training step
// in which the layer is the first writer of every gradient it touches (network_deltas.cpp decides that): the
// gradient then holds nothing the pass must keep, and storing saves both clearing it and reading it back.
#pragma once

#include "quillax/network.h"

// A route's: copies its gradient into each input's; null for a route that reads only a group of its inputs'
// channels or names an input twice (it writes only part of a gradient, or one gradient twice).
layer_op_t route_storing_backward(const layer &l);
void backward_route_layer_storing(layer l, network_state state);

// A spatial max-pool's: each input plane is cleared just before its maxima's gradients go in, while it is in
// cache; null for the depth-wise and blurred forms and a replaced backward pass.
layer_op_t maxpool_storing_backward(const layer &l);
void backward_maxpool_layer_storing(layer l, network_state state);

// A shortcut's: stores its gradient into the previous layer's and each input's; null for a weighted shortcut and
// for inputs of another size than its own (their gradients would be written only in part). The network's plan
// stores only where those gradients are distinct arrays.
layer_op_t shortcut_storing_backward(const layer &l);
void backward_shortcut_layer_storing(layer l, network_state state);
