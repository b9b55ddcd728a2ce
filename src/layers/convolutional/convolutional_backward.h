// The convolution's host backward pass into a gradient the layer writes first (the plain pass is declared in
// convolutional_layer.h).
#pragma once

#include "layers/layer_common.h"

// The backward pass for a layer that is the first to write the previous layer's gradient in this step, which the
// network has therefore left uncleared: the input gradient is stored there rather than added. Everything else is
// as backward_convolutional_layer does it, and the values are the same as adding into a cleared gradient.
void backward_convolutional_layer_storing(layer l, network_state state);

// The storing backward pass of this layer, or null where it has none (a blurred layer, a backward pass replaced
// by its owner): the network then clears the gradient and runs the ordinary pass.
layer_op_t convolutional_storing_backward(const layer &l);
