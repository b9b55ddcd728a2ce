// The host max-pool forward at memory speed: 2x2 windows of stride 2 pooled straight from the input, every other
// spatial window as the maximum of its rows' maxima (rows first, then columns), sixteen outputs at a time where
// the processor has AVX-512, planes spread over the library's threads.
#pragma once

#include "quillax/network.h"

// The spatial (not depth) max-pool forward of l over its whole batch: writes l.output and, when l.indexes is set,
// the argmax indexes, bit for bit as forward_maxpool_layer_plain does for every thread count. Both keep the plain
// scan's rule: the strictly greater value wins in (window row, window column) order, so among equal maxima the
// first keeps the argmax and a NaN never wins; an output whose window saw no value above the lowest finite float
// holds that float and the index -1.
void forward_maxpool_spatial(const layer &l, const float *input);

// The depth max-pool forward (maximum over the channel groups at each position), positions over the threads.
void forward_maxpool_depth(const layer &l, const float *input);
