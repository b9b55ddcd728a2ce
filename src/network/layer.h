// Layer freeing and the per-kind tables of a layer's parameter arrays.
#pragma once

#include <span>
#include <vector>

#include "quillax/network.h"

// A layer working in place borrows the output and gradient arrays, host and device, of the layer before it.
inline void borrow_previous_arrays(layer &l, const layer &prev) {
    l.output = prev.output;
    l.delta = prev.delta;
    l.output_gpu = prev.output_gpu;
    l.delta_gpu = prev.delta_gpu;
}

// Releases an inner layer's arrays and then the heap record itself; a null pointer is ignored.
void free_sublayer(layer *l);

// One parameter array of a layer as the weights file stores it.
struct param_block {
    const char *name;          // as messages name it: "biases", "weights", ...
    float *layer::*array;      // the live array
    float *layer::*ema;        // its moving-average copy written by an EMA save (null member: none)
    int (*count)(const layer &l);
    bool batchnorm_triple;     // one of scales / rolling_mean / rolling_variance of a batch-normalized layer
};

// The weights-file blocks of one layer of this kind, in file order, before the batch-normalization and
// shared-layer conditions are applied (param_block::batchnorm_triple). Kinds without weights of their own
// return an empty list; recurrent kinds store their inner layers instead (see inner_weight_layers).
std::span<const param_block> weight_blocks(LAYER_TYPE type);

// The inner layers whose blocks a recurrent kind stores, in file order.
std::vector<layer *> inner_weight_layers(const layer &l);

// Whether a block takes part in this layer's file record (batch-normalization triple only when batch_normalize
// is set; a layer with share_layer stores nothing).
bool block_present(const layer &l, const param_block &b);
