// Softmax layer ([softmax]/[soft]): probabilities over equal consecutive groups of the input, over the sibling
// groups of a class tree, or (spatial) over the channels at each position; with a truth, the cross-entropy loss
// and its gradient. Truth entries of -1234 mark elements without truth: they get neither gradient nor loss.
#pragma once

#include "quillax/network.h"

// groups must be at least 1 and divide inputs.
layer make_softmax_layer(int batch, int inputs, int groups);
void forward_softmax_layer(layer l, network_state state);
void backward_softmax_layer(layer l, network_state state);
// Softmax of every group of the tree in every image: group g covers group_size[g] values starting at
// b * inputs + (sum of the earlier group sizes).
void softmax_tree_groups(const float *input, int batch, int inputs, float temp, const tree *hierarchy,
                         float *output);
