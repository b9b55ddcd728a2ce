// The weight gradient of 3x3 layers of few channels and 16 to 64 filters in registers whose lanes are filters:
// each output position's delta (all filters, laid out position by position) times the input pixel each tap reads,
// broadcast. Nothing like the column matrix is written: per image only the delta transposed and the input rows
// with their padding, each one value per pixel instead of one per tap.
#pragma once

#include "layers/layer_common.h"

// Whether this layer's weight gradient goes this way: one group, 3x3, padding 1, no dilation, equal strides of 1
// or 2, 16, 32, 48 or 64 filters, at most 64 channels, output rows of at least 26 columns, a processor with
// AVX-512, and the switch on.
bool weight_gradient_lanes_applies(const layer &l);

// weight_updates += the weight gradient of the whole batch (l.delta against the input). Each image's output rows
// are cut into parts fixed by the shape alone; a part's sums run position after position into partial sums of
// its own, which are then added in image and part order: the same bits on every thread count.
void weight_gradient_lanes(const layer &l, const float *input);

// Benchmarks and tests: on (the default), the layers above take this way; off, the multiply.
void set_convolution_lanes_weight_gradient(bool enabled);
