// The weight gradient of a convolution with few taps per filter (a first layer's 3 channels of 3x3: 27 taps), or
// with few channels and filters on wide rows, in registers: the multiply's panels would be mostly padding for so
// few columns, or cost more to pack than the product takes, so here each band of output rows of each image
// multiplies its delta rows by the rows of shifted (and strided) input values directly.
#pragma once

#include "layers/layer_common.h"

// weight_updates += the weight gradient of the whole batch (l.delta against the input). The sums run in an order
// fixed by the shape alone (bands of rows of each image, each into partial sums of its own, then added in image
// and band order), so the bits are the same on every thread count.
void weight_gradient_direct(const layer &l, const float *input);
// Floats of host scratch that call takes at most on `threads` threads: the tasks' partial sums, kept for the next
// call, and each thread's rows of a band (which grow with the square of the stride).
double weight_gradient_direct_scratch_floats(const layer &l, int threads);
