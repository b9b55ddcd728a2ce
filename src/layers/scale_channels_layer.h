// Scale-channels layer ([scale_channels]): multiplies every value of channel k of the "from" layer by input value
// k (one value per channel), or with scale_wh every channel at position p by input value p.
#pragma once

#include "quillax/network.h"

// Shapes that do not fit ("w == 1 && h == 1" and "l.out_c == l.c", or with scale_wh "c == 1" and
// "l.out_w == l.w && l.out_h == l.h") end the process with a message naming the condition.
layer make_scale_channels_layer(int batch, int index, int w, int h, int c, int out_w, int out_h, int out_c,
                                int scale_wh);
void resize_scale_channels_layer(layer *l, network *net);
void forward_scale_channels_layer(layer l, network_state state);
void backward_scale_channels_layer(layer l, network_state state);
// Device passes (layers built while a device is selected). With scale_wh the device divides each contribution
// to the gradient of the input scales by the channel size (out_w * out_h), where the host adds the plain
// product.
void forward_scale_channels_layer_gpu(layer l, network_state state);
void backward_scale_channels_layer_gpu(layer l, network_state state);

// Allocates (or resizes) the kept pre-activation array, and its device twin on a device layer, when the
// activation needs one; the readers call it after storing the activation.
void prepare_activation_input(layer *l);

// Shared by scale-channels and sam (src/sam_layer): the record with sizes and the printed line, its buffers, its
// resize to a new output size, and the passes (output = input value scaling it x from.output, then the
// activation; gradients added into the input and into the from layer).
layer make_product_layer(int type, int batch, int index, int w, int h, int c, int out_w, int out_h, int out_c);
void allocate_product_layer(layer &l);
void resize_product_layer(layer *l, int out_w, int out_h);
void forward_product_layer(layer l, network_state state);
void backward_product_layer(layer l, network_state state);
void forward_product_layer_gpu(layer l, network_state state);
void backward_product_layer_gpu(layer l, network_state state);
