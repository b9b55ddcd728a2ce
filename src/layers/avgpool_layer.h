// Global average-pool layer ([avgpool]/[avg]): every channel of every image becomes the mean of its h x w values.
// Built while a device is selected, it also has device copies of output and delta and the device passes.
#pragma once

#include "quillax/network.h"

layer make_avgpool_layer(int batch, int w, int h, int c);
// The output size does not change; only the input size is stored.
void resize_avgpool_layer(layer *l, int w, int h);
void forward_avgpool_layer(layer l, network_state state);
void backward_avgpool_layer(layer l, network_state state);
void forward_avgpool_layer_gpu(layer l, network_state state);
void backward_avgpool_layer_gpu(layer l, network_state state);
