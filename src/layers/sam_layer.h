// Sam layer ([sam]): multiplies its input element by element by the output of the "from" layer of the same shape.
#pragma once

#include "quillax/network.h"

// Shapes that differ end the process with a message naming the condition ("l.out_c == l.c" or
// "l.w == l.out_w && l.h == l.out_h").
layer make_sam_layer(int batch, int index, int w, int h, int c, int out_w, int out_h, int out_c);
void resize_sam_layer(layer *l, int w, int h);
void forward_sam_layer(layer l, network_state state);
void backward_sam_layer(layer l, network_state state);
// Device passes (layers built while a device is selected).
void forward_sam_layer_gpu(layer l, network_state state);
void backward_sam_layer_gpu(layer l, network_state state);
