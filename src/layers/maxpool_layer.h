// Max-pool and local average-pool layer ([maxpool]/[max], [local_avgpool]/[local_avg]): a size x size window
// moved by stride_x across and stride_y down, keeping the largest value or the mean of the values inside the
// input; the max-pool also pools across channel groups (depth mode).
#pragma once

#include "quillax/network.h"

// pad is the total border; the window of output (i, j) starts at row i*stride_y - pad/2, column
// j*stride_x - pad/2. Sizes that cannot work (a non-positive output, a window wholly outside the input, a depth
// group without channels) end the process with a message naming the offending option.
layer make_maxpool_layer(int batch, int h, int w, int c, int size, int stride_x, int stride_y, int pad,
                         int maxpool_depth, int out_channels, int antialiasing, int avgpool, int train);
void resize_maxpool_layer(layer *l, int w, int h);
void forward_maxpool_layer(layer l, network_state state);
void backward_maxpool_layer(layer l, network_state state);
void forward_local_avgpool_layer(layer l, network_state state);
void backward_local_avgpool_layer(layer l, network_state state);

// Device passes (layers built while a device is selected). With maxpool_zero_nonmax (outputs of the input's
// size only) an output that is not the maximum of its own position's window is cleared and passes no gradient
// back. An antialiased pool has device passes once its blur convolution has them.
void forward_maxpool_layer_gpu(layer l, network_state state);
void backward_maxpool_layer_gpu(layer l, network_state state);
void forward_local_avgpool_layer_gpu(layer l, network_state state);
void backward_local_avgpool_layer_gpu(layer l, network_state state);

// Image views (no copy) of the output and of the gradient: out_w x out_h x c.
image get_maxpool_image(layer l);
image get_maxpool_delta_image(layer l);

// The general (index-recording) max-pool forward of one layer; the reference of the vectorised path.
void forward_maxpool_layer_plain(const layer &l, const float *input);
