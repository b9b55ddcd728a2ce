// The weight gradient of a 3x3 stride-1 pad-1 convolution in Winograd's domain: each 2x2 block of the delta and
// the 4x4 block of the input it reaches are transformed into 16 values, the 16 planes of products are summed over
// every block of the batch (one multiply per plane: filters x blocks by blocks x channels), and each filter and
// channel's 16 sums are transformed back into its 3x3 weights. 16 multiplies per block instead of 36; the
// transforms only add, subtract and halve, so the result is within rounding of the plain sums.
#pragma once

#include <functional>

#include "layers/layer_common.h"

// weight_updates += the weight gradient of the whole batch (l.delta against the input). Every sum runs in an
// order fixed by the shape alone, so the bits are the same on every thread count.
void weight_gradient_winograd(const layer &l, const float *input);
// Its two steps, for a caller that runs the second as items of a loop of its own (beside other work): the 16 planes
// of products summed over the batch (the calling thread's, kept until its next call), then filter f's 3x3 weights
// from them, added into weight_updates (l.n items, on any thread, in any order).
// `side` (null: none): other work as items of the products' own loop, between the transforms and the multiplies
// (which wait for every transform), or in a loop of its own before them where the products take several.
struct WinogradSideItems {
    long count;
    std::function<void(long)> item;
};
const float *weight_gradient_winograd_products(const layer &l, const float *input,
                                               const WinogradSideItems *side = nullptr);
void weight_gradient_winograd_filter(const layer &l, const float *products, long f);
// Floats of host scratch that call takes at most on `threads` threads, kept for the next call.
double weight_gradient_winograd_scratch_floats(const layer &l, int threads);
