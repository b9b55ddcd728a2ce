// Upsample layer ([upsample]): nearest-neighbour enlargement by an integer stride, each copy times `scale`; a
// negative stride makes it a downsample that sums each stride x stride block (times `scale`).
#pragma once

#include "quillax/network.h"

// A downsample needs an input whose width and height are multiples of the stride; the stride must not be 0.
// `scale` starts at 1 (the reader stores its key afterwards).
layer make_upsample_layer(int batch, int w, int h, int c, int stride);
void resize_upsample_layer(layer *l, int w, int h);
void forward_upsample_layer(layer l, network_state state);
void backward_upsample_layer(layer l, network_state state);
// Device passes (layers built while a device is selected); the backward adds into the previous gradient.
void forward_upsample_layer_gpu(layer l, network_state state);
void backward_upsample_layer_gpu(layer l, network_state state);
