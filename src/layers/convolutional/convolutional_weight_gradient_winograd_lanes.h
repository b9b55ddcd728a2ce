// The Winograd weight gradient's transforms and products with 16 channels (or filters) in the lanes of each vector
// (convolutional_weight_gradient_winograd_lanes.cpp): the transformed values laid out block by block, so that each
// plane's products read both sides as they lie, without packing.
#pragma once

#include "layers/layer_common.h"

// The floats from one transformed plane to the next, for either layout: a plane rounded up to whole 4 KB pages
// and a quarter of a line of pages beyond, so that the 16 planes of a block start 256 bytes apart within the
// page. Planes a whole number of pages apart put the 16 stores of each block into the same cache set, which
// measured the transforms three to five times slower.
inline long skewed_plane(long floats) { return (floats + 1023) / 1024 * 1024 + 64; }

// Whether the lanes take a layer that the Winograd weight gradient takes: channels and filters in multiples of
// 16, at most twice as many channels as filters and a processor with AVX-512.
bool weight_gradient_winograd_lanes_applies(const layer &l);

// p (16 planes of m x c products, plane after plane) = the sums over the whole batch of each plane's transformed
// delta times transformed input, each a chain over the blocks in image and block order: the same bits on every
// thread count. The caller turns them back into 3x3 taps.
void weight_gradient_winograd_lanes(const layer &l, const float *input, float *p);
