// The fused multiply's AVX2/FMA kernel: 4 rows x 24 columns of C in 12 registers.
#include <immintrin.h>

#include <utility>

// Only the functions marked with the attribute are compiled for the instruction set (a target attribute both g++
// and clang++ accept); the rest of the file, and every header, stays baseline code.
#define QX_KERNEL_TARGET __attribute__((target("avx2,fma")))
#include "math/fused_vectors.h"
#include "math/gemm_fused_impl.h"

namespace {

constexpr int kRows = 4, kVectors = 3;

QX_KERNEL_TARGET void tile_avx2(const FusedTile &t) { fused_tile<V256, kRows, kVectors>(t); }

}  // namespace

FusedKernelInfo gemm_fused_kernel_avx2() { return {kRows, V256::W * kVectors, tile_avx2}; }

