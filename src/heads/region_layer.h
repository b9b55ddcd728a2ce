// The region detection head: construction, resizing, the forward activation (slot-major reordering, class
// softmax flat or per class-tree group, objectness logistic) and the backward pass; decoding into boxes is
// heads/region_decode.h.
//
// Input layout per image (planar): anchor a, entry e (0 x, 1 y, 2 w, 3 h, 4 objectness, 5.. classes), then the
// row-major cells. After the forward pass `output` and `delta` are slot-major: the slot of anchor a at cell
// (row, col) starts at b*outputs + ((row*w + col)*n + a)*(classes + 5). Anchors are in grid cells.
#pragma once

#include "quillax/network.h"

// On a GPU network (current_gpu_index >= 0) the head also gets output_gpu and delta_gpu and its GPU slots.
layer make_region_layer(int batch, int w, int h, int n, int classes, int coords, int max_boxes);
void resize_region_layer(layer *l, int w, int h);

// CPU forward: reorders the planar input to slot-major, normalises the classes and activates the objectness;
// while training, the loss of heads/region_loss.h.
void forward_region_layer(layer l, network_state state);
// Adds the slot-major delta back into the previous layer's planar gradient.
void backward_region_layer(layer l, network_state state);
// GPU forward: reordering and class softmax on the device, then the objectness and the loss on the host as the
// CPU forward does; output and delta are pushed back so that the device arrays equal the host's.
void forward_region_layer_gpu(layer l, network_state state);
// Adds delta_gpu, back in planar layout, into the previous layer's device gradient.
void backward_region_layer_gpu(layer l, network_state state);

float logistic_activate_region(float x);
float logistic_gradient_region(float y);
// Planar index of entry `entry` of location a*w*h + cell of image `batch` (the input's layout).
int region_entry_index(layer l, int batch, int location, int entry);
// Index of the first value of anchor a's slot at (col, row) of image b in the slot-major output.
int region_slot_index(const layer &l, int b, int a, int col, int row);
