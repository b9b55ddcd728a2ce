// Device helpers shared by the GPU routine modules: the flat thread index, the finiteness test, the warp sum
// and the two grid kinds. Included by .cu modules only (it needs the kernel language of src/gpu/gpu.h).
#pragma once

#include <cstddef>

#include "gpu/quil_cuda.h"

namespace qx_device {

// Flat index of the calling thread on a one- or two-dimensional grid of one-dimensional blocks.
__device__ inline std::size_t thread_index() {
    return (static_cast<std::size_t>(blockIdx.x) + static_cast<std::size_t>(blockIdx.y) * gridDim.x) * blockDim.x +
           threadIdx.x;
}

// Exponent bits all set: NaN or infinity, whatever the compiler's floating-point mode.
__device__ inline bool not_finite(float v) { return (__float_as_uint(v) & 0x7f800000u) == 0x7f800000u; }

// The sum over the 32 lanes, every lane ending with it: exchanges at lane distances 16, 8, 4, 2 and 1. All 32
// lanes of the warp must call it.
__device__ inline float warpAllReduceSum(float v) {
    for (int d = 16; d > 0; d /= 2) v += __shfl_xor_sync(0xffffffffu, v, d);
    return v;
}

// A grid-stride loop's first element and step: `for (int i = first_index(); i < n; i += grid_step())`.
__device__ inline int first_index() { return static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); }
__device__ inline int grid_step() { return static_cast<int>(blockDim.x * gridDim.x); }

// ceil(n / BLOCK) one-dimensional blocks (n > 0).
inline dim3 blocks_for(std::size_t n) { return dim3(static_cast<unsigned>((n + BLOCK - 1) / BLOCK)); }

}  // namespace qx_device
