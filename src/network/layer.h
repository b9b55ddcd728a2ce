// Layer freeing and the in-place borrowing of the previous layer's arrays.
#pragma once

#include "quillax/network.h"

// A layer working in place borrows the output and gradient arrays, host and device, of the layer before it.
inline void borrow_previous_arrays(layer &l, const layer &prev) {
    l.output = prev.output;
    l.delta = prev.delta;
    l.output_gpu = prev.output_gpu;
    l.delta_gpu = prev.delta_gpu;
}

// Releases an inner layer's arrays and then the heap record itself; a null pointer is ignored.
void free_sublayer(layer *l);

// Does nothing: the passes of an [empty] layer and of a shortcut whose sum a binary convolution writes.
void empty_layer_op(layer l, network_state state);
