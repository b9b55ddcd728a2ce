// The fused multiply's AVX2/FMA kernel: 4 rows x 24 columns of C in 12 registers.
#include <immintrin.h>

#include <utility>

// Only the functions marked with the attribute are compiled for the instruction set (a target attribute both g++
// and clang++ accept); the rest of the file, and every header, stays baseline code.
#define QX_KERNEL_TARGET __attribute__((target("avx2,fma")))
#include "math/fused_vectors.h"
#include "math/gemm_fused_impl.h"
#include "math/transpose8_avx.h"

namespace {

constexpr int kRows = 4, kVectors = 3;

QX_KERNEL_TARGET void tile_avx2(const FusedTile &t) { fused_tile<V256, kRows, kVectors>(t); }

}  // namespace

FusedKernelInfo gemm_fused_kernel_avx2() { return {kRows, V256::W * kVectors, tile_avx2}; }

// Whole 8 x 8 blocks are loaded row by row, transposed in registers and written a vector per depth; a ragged tail
// of depths one float at a time. Where the multiply's packing copied every float on its own, the backward of 1x1
// layers with batch normalization at batch 8 on one thread ran 1.25x faster for 256 into 128 filters at 26x26 and
// 512 into 256 at 13x13 (batch 16), 1.18x for 64 into 32 at 104x104, and the Winograd weight gradient's products
// 1.03x-1.05x (best of 6-8 alternating runs, AMD EPYC, Zen 3).
QX_KERNEL_TARGET void pack_transposed8_avx2(const float *S, long lds, int kc, int nr, float *out) {
    int k = 0;
    for (; k + 8 <= kc; k += 8) {
        __m256 r[8];
        for (int c = 0; c < 8; ++c) r[c] = _mm256_loadu_ps(S + c * lds + k);
        transpose8(r);
        for (int q = 0; q < 8; ++q) _mm256_storeu_ps(out + static_cast<long>(k + q) * nr, r[q]);
    }
    for (; k < kc; ++k)
        for (int c = 0; c < 8; ++c) out[static_cast<long>(k) * nr + c] = S[c * lds + k];
}
