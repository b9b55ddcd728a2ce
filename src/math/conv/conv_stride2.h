// The register kernels of the direct convolution for stride-2 layers of many channels: the weights packed once
// per call in blocks of filters (the R weights of one tap side by side), the same chain per output element as
// the kernels that read the weights in place (so the same bits).
#pragma once

#include "math/conv/conv_direct.h"

// Filters per register block when `filters` are split into blocks of at most `most`, as evenly as the count
// allows (32 filters at 24 a block run as 16 + 16, not 24 + 8); the last block takes the rest.
inline int stride2_filter_block(int filters, int most) {
    const int blocks = (filters + most - 1) / most;
    return (filters + blocks - 1) / blocks;
}

// The kernel family of this processor over packed weights, with the most filters per block for 1, 2 and 3
// vectors of columns.
struct PackedKernelInfo {
    DirectKernelInfo kernel;
    int most[3];
};
PackedKernelInfo conv_stride2_kernel();
PackedKernelInfo conv_stride2_kernel_avx512();
PackedKernelInfo conv_stride2_kernel_avx2();
PackedKernelInfo conv_stride2_kernel_plain();

// weights (filters x K, row-major) into out (filters * K floats) in the blocks of `most` filters that
// stride2_filter_block gives: block [f0, f0 + R) at out + f0 * K, tap k's R weights at + k * R.
void pack_stride2_weights(const float *weights, int filters, int K, int most, float *out);
