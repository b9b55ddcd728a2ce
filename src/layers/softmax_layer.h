// Softmax layer ([softmax]/[soft]): probabilities over equal consecutive groups of the input, over the sibling
// groups of a class tree, or (spatial) over the channels at each position; with a truth, the cross-entropy loss
// and its gradient. Truth entries of -1234 mark elements without truth: they get neither gradient nor loss.
#pragma once

#include "quillax/network.h"

// groups must be at least 1 and divide inputs. On a GPU network (current_gpu_index >= 0) the constructor also
// makes output_gpu, delta_gpu and loss_gpu and sets the GPU slots.
layer make_softmax_layer(int batch, int inputs, int groups);
// Gives the layer its class tree. On a GPU network the tree's group sizes and offsets go to the device once,
// here (input_sizes_gpu and indexes_gpu hold them), so that a forward pass allocates nothing and can be
// captured into a graph.
void set_softmax_tree(layer *l, tree *hierarchy);
void forward_softmax_layer(layer l, network_state state);
void backward_softmax_layer(layer l, network_state state);
// Device passes: the same modes and loss as the host (truth -1234 gives neither gradient nor loss); the backward
// adds delta_gpu times the network's loss_scale into the previous layer's gradient.
void forward_softmax_layer_gpu(layer l, network_state state);
void backward_softmax_layer_gpu(layer l, network_state state);
void pull_softmax_layer_output(layer l);
void push_softmax_layer_delta(layer l);
// Softmax of every group of the tree in every image: group g covers group_size[g] values starting at
// b * inputs + (sum of the earlier group sizes).
void softmax_tree_groups(const float *input, int batch, int inputs, float temp, const tree *hierarchy,
                         float *output);
