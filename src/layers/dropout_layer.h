// Dropout layer ([dropout]): in training zeroes each value with probability p and scales the rest by 1/(1-p);
// outside training it does nothing. It works in place on the previous layer's arrays (the builder shares them).
// DropBlock is a GPU pass; on the host the plain dropout runs.
#pragma once

#include "quillax/network.h"

#include <cstdint>

// 0 <= probability < 1; with dropblock, w, h and c must be positive. On a GPU network (current_gpu_index >= 0)
// the constructor also makes rand_gpu (and with DropBlock the per-image scales, pinned and on the device) and
// sets the GPU slots.
layer make_dropout_layer(int batch, int inputs, float probability, int dropblock, float dropblock_size_rel,
                         int dropblock_size_abs, int w, int h, int c);
void resize_dropout_layer(layer *l, int inputs);
void forward_dropout_layer(layer l, network_state state);
void backward_dropout_layer(layer l, network_state state);
// Device passes, only in training: plain dropout, or DropBlock (at most one block per image and channel, the
// survivors of each image scaled by 1 / (1 - dropped share), an image dropped entirely keeping scale 1).
void forward_dropout_layer_gpu(layer l, network_state state);
void backward_dropout_layer_gpu(layer l, network_state state);

// DropBlock's size and probability at an iteration: both grow linearly up to 85 % of max_batches.
struct dropblock_geometry {
    float probability;        // p times the ramp
    int block_size;           // side of the square block, 1 .. min(w, h)
    float block_probability;  // chance that a position starts a block: probability / block_size^2
};
dropblock_geometry dropblock_schedule(const layer &l, int64_t iteration, int max_batches);
// The DropBlock step over the draws already in l.rand_gpu (the forward pass fills them first): in each image and
// channel the position with the smallest draw below g.block_probability (the smaller position between equal
// draws) places one block, clamped into the map; the survivors are scaled per image.
void apply_dropblock_gpu(layer l, float *input_gpu, const dropblock_geometry &g);
