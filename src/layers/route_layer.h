// Route layer ([route]): concatenates, image by image, slice group_id of `groups` of the outputs of earlier
// layers; its backward pass adds each slice of its gradient back into the layer it came from.
#pragma once

#include "quillax/network.h"

// Takes over input_layers and input_sizes (n ints each). groups must be at least 1 and group_id in
// [0, groups). Prints the start of the layer's summary line.
layer make_route_layer(int batch, int n, int *input_layers, int *input_sizes, int groups, int group_id);
// Recomputes the sizes from the (already resized) input layers. Inputs of different width or height, or whose
// channels the groups do not divide, end the process.
void resize_route_layer(layer *l, network *net);
void forward_route_layer(layer l, network_state state);
void backward_route_layer(layer l, network_state state);
// Device passes (layers built while a device is selected). The forward first switches to the layer's stream
// (when `stream` >= 0) and makes it wait for the work issued so far on `wait_stream` (when >= 0).
void forward_route_layer_gpu(layer l, network_state state);
void backward_route_layer_gpu(layer l, network_state state);

// Output shape of a route over the given layers of net: width and height of the first, channels summed and
// divided by groups. Ends the process when the inputs differ in width or height or when groups does not divide
// an input's channels (the next layer would misread every image after the first).
void route_output_shape(const network &net, const int *input_layers, int n, int groups, int *out_w, int *out_h,
                        int *out_c);
