// Contrastive layer: a training-only loss on embedding vectors. Cells with one label are pulled together and cells
// of different labels pushed apart (a normalized-temperature cross-entropy over the pairs of one time step).
// Alone, one label per image (images 2k and 2k + 1 share one unless the truth names a class) and dense N x N
// matrices; tied to a [vorn] head, the head's per-cell labels and classes and a list of pair records. The output
// is a copy of the input on both paths.
#pragma once

#include <cstddef>

#include "quillax/network.h"

// Alone (head null) the input must be 1 x 1 per image, and the layer reads truth rows of `classes` values (its
// truths); with a head its w and h must be the head's (its truths are the head's). Fatal otherwise, and for an
// embedding size unlike the head's.
layer make_contrastive_layer(int batch, int w, int h, int c, int classes, int inputs, layer *head);
void forward_contrastive_layer(layer l, network_state state);
// Adds delta into the previous layer's gradient.
void backward_contrastive_layer(layer l, network_state state);
void forward_contrastive_layer_gpu(layer l, network_state state);
void backward_contrastive_layer_gpu(layer l, network_state state);
void pull_contrastive_layer_output(layer l);
float clip_symmetric_contrastive(float value, float limit);
// Records the device list holds for a head of max_boxes boxes: (max_boxes * batch)^2; fatal when that many
// records of 28 bytes would not fit in memory sizes.
std::size_t contrastive_record_limit(int max_boxes, int batch);
