// Reorg layers: [reorg3d] (space-to-depth of each s x s block into s^2 channels) and the older [reorg], which
// declares the same shapes but permutes the input read as a (w*s) x (h*s) x (c/s^2) map. Both have a reverse
// mode. Sizes the permutation cannot walk inside the buffers are refused at construction.
#pragma once

#include "quillax/network.h"

layer make_reorg_layer(int batch, int w, int h, int c, int stride, int reverse);
layer make_reorg_old_layer(int batch, int w, int h, int c, int stride, int reverse);
void resize_reorg_layer(layer *l, int w, int h);
void resize_reorg_old_layer(layer *l, int w, int h);
void forward_reorg_layer(layer l, network_state state);
void backward_reorg_layer(layer l, network_state state);
void forward_reorg_old_layer(layer l, network_state state);
void backward_reorg_old_layer(layer l, network_state state);
// Device passes (layers built while a device is selected); the backward adds the permuted gradient into the
// previous layer's, as on the host.
void forward_reorg_layer_gpu(layer l, network_state state);
void backward_reorg_layer_gpu(layer l, network_state state);
void forward_reorg_old_layer_gpu(layer l, network_state state);
void backward_reorg_old_layer_gpu(layer l, network_state state);
// What reorg_ongpu computes, added into out instead of stored.
void reorg_add_ongpu(const float *x, int w, int h, int c, int batch, int stride, int forward, float *out);
