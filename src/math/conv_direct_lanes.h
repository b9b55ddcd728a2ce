// The direct convolution with its filters in vector lanes, for layers of 32-64 filters: each multiply-add takes a
// vector of 16 filters' weights for one tap and one input value broadcast to every lane, so a register block of
// 2-4 filter vectors x several output columns loads each tap's weights once and each input value once per filter
// vector (the column-lane kernels load one weight per filter per multiply-add, and waste the lanes of a row's last
// vector). The block's outputs land in a channels-last tile of the whole output row, which is then transposed in
// registers into the planar output.
//
// Arithmetic: each output element is one chain of fused multiply-adds over k = (channel, ky, kx) in increasing
// order from zero, then scale, bias and leaky/relu in registers, then the custom activation on each finished row:
// the same chain and epilogue as the column-lane kernels, so the same bits.
#pragma once

#include "math/gemm_fused.h"

// Filters per vector.
constexpr int kLanesWidth = 16;
// The direct convolution takes the kernel for stride-2 layers of kLanesMinFilters to 4 * kLanesWidth filters.
constexpr int kLanesMinFilters = 2 * kLanesWidth;

// One output row: every filter over output columns [0, cols).
struct LanesRow {
    const float *w;     // packed (pack_lanes_weights): tap k's weights at w + k * F, F = filters rounded up to 16
    int K;              // taps
    const float *b;     // the row buffer at output column 0: tap k, column x reads b[tapoff[k] + x]
    const int *tapoff;  // K offsets
    int cols;
    float *tile;  // scratch of lanes_tile_floats(cols, filters) floats
    float *out;   // output element (filter 0, this row, column 0); filters ldo apart
    long ldo;
    int filters;
    const FusedEpilogue *epilogue;  // null: none
};
using LanesRowFn = void (*)(const LanesRow &);

// The AVX-512 routine, or null where the processor has none (the caller keeps the column-lane kernels).
LanesRowFn conv_direct_lanes_routine();
LanesRowFn conv_direct_lanes_avx512();

// Filters padded to whole vectors.
inline int lanes_padded_filters(int filters) { return (filters + kLanesWidth - 1) / kLanesWidth * kLanesWidth; }
// The tile: columns rounded up to whole vectors, each a row of the padded filters.
inline long lanes_tile_floats(int cols, int filters) {
    return (long)(cols + kLanesWidth - 1) / kLanesWidth * kLanesWidth * lanes_padded_filters(filters);
}

// weights (filters x K, row-major) into out (K x F, F = lanes_padded_filters): out[k * F + f] = weights[f][k],
// zero for the padding filters.
void pack_lanes_weights(const float *weights, int filters, int K, float *out);
