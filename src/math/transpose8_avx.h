// 8 vectors of 8 floats transposed in AVX registers (AVX alone suffices: unpacks, shuffles and lane swaps), for
// the files that build vector kernels: the includer defines QX_KERNEL_TARGET (its target attribute) first.
// Internal linkage only.
#pragma once

#include <immintrin.h>

#ifndef QX_KERNEL_TARGET
#error "define QX_KERNEL_TARGET (the instruction set's target attribute) before including this file"
#endif

namespace {

// r[i] lane j becomes r[j] lane i: pairs interleaved, then 4x4 blocks inside each 128-bit lane, then the 128-bit
// lanes themselves. Copies only.
QX_KERNEL_TARGET __attribute__((always_inline)) inline void transpose8(__m256 r[8]) {
    __m256 t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    for (int k = 0; k < 8; k += 4) {
        u[k] = _mm256_shuffle_ps(t[k], t[k + 2], 0x44);
        u[k + 1] = _mm256_shuffle_ps(t[k], t[k + 2], 0xee);
        u[k + 2] = _mm256_shuffle_ps(t[k + 1], t[k + 3], 0x44);
        u[k + 3] = _mm256_shuffle_ps(t[k + 1], t[k + 3], 0xee);
    }
    // u[4k + j], 128-bit lane L: elements 4k .. 4k + 3 of position 4L + j.
    for (int j = 0; j < 4; ++j) {
        r[j] = _mm256_permute2f128_ps(u[j], u[4 + j], 0x20);
        r[4 + j] = _mm256_permute2f128_ps(u[j], u[4 + j], 0x31);
    }
}

}  // namespace
