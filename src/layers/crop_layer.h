// Crop layer ([crop]): cuts a crop_height x crop_width window out of each input image (random in training, the
// centre otherwise), optionally mirrored, mapping values v to 2v - 1 (or unchanged with noadjust). It passes no
// gradient back.
#pragma once

#include "quillax/network.h"

// The crop must fit inside the input (1 <= crop_height <= h, 1 <= crop_width <= w).
layer make_crop_layer(int batch, int h, int w, int c, int crop_height, int crop_width, int flip, float angle,
                      float saturation, float exposure);
// Keeps the ratio crop_height / h of the construction for both sides.
void resize_crop_layer(layer *l, int w, int h);
// An image view (no copy) of the output: out_w x out_h x out_c.
image get_crop_image(layer l);
void forward_crop_layer(layer l, network_state state);
void backward_crop_layer(layer l, network_state state);
// Device passes (a GPU network's constructor makes output_gpu and rand_gpu, batch x 8 numbers). The forward
// changes its input in place: three-channel images get the colour jitter (training only), the value mapping and
// the channel shift; other channel counts get the value mapping only. The window is then sampled bilinearly,
// mirrored and rotated at random in training, from the centre otherwise (half-way between pixels when the size
// difference is odd). The backward passes nothing.
void forward_crop_layer_gpu(layer l, network_state state);
void backward_crop_layer_gpu(layer l, network_state state);
