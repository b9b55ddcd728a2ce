// 16 vectors of 16 floats transposed in AVX-512 registers, for the files that build vector kernels: the includer
// defines QX_KERNEL_TARGET (its target attribute) first. Internal linkage only.
#pragma once

#include <immintrin.h>

#ifndef QX_KERNEL_TARGET
#error "define QX_KERNEL_TARGET (the instruction set's target attribute) before including this file"
#endif

namespace {

// The first two steps of transposing 16 vectors of 16: pairs interleaved, then 4x4 blocks inside each 128-bit
// lane. Afterwards u[4k + j], 128-bit lane L, holds lanes 4k .. 4k + 3 of vector 4L + j.
QX_KERNEL_TARGET __attribute__((always_inline)) inline void transpose16_blocks(const __m512 r[16], __m512 u[16]) {
    __m512 t[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_maskz_unpacklo_ps(0xffff, r[i], r[i + 1]);
        t[i + 1] = _mm512_maskz_unpackhi_ps(0xffff, r[i], r[i + 1]);
    }
    for (int k = 0; k < 16; k += 4) {
        u[k] = _mm512_maskz_shuffle_ps(0xffff, t[k], t[k + 2], 0x44);
        u[k + 1] = _mm512_maskz_shuffle_ps(0xffff, t[k], t[k + 2], 0xee);
        u[k + 2] = _mm512_maskz_shuffle_ps(0xffff, t[k + 1], t[k + 3], 0x44);
        u[k + 3] = _mm512_maskz_shuffle_ps(0xffff, t[k + 1], t[k + 3], 0xee);
    }
}

// The 128-bit lanes of u[j], u[4 + j], u[8 + j] and u[12 + j] (after transpose16_blocks) paired up: v[0] and v[1]
// take the lower and upper halves of u[j] and u[4 + j], v[2] and v[3] those of u[8 + j] and u[12 + j]. One more
// shuffle of each pair gives vectors j, 4 + j, 8 + j and 12 + j of the transpose.
QX_KERNEL_TARGET __attribute__((always_inline)) inline void transpose16_lane_pairs(const __m512 u[16], int j,
                                                                                  __m512 v[4]) {
    v[0] = _mm512_maskz_shuffle_f32x4(0xffff, u[j], u[4 + j], 0x44);
    v[1] = _mm512_maskz_shuffle_f32x4(0xffff, u[j], u[4 + j], 0xee);
    v[2] = _mm512_maskz_shuffle_f32x4(0xffff, u[8 + j], u[12 + j], 0x44);
    v[3] = _mm512_maskz_shuffle_f32x4(0xffff, u[8 + j], u[12 + j], 0xee);
}

// 16 vectors of 16 transposed in registers (r[i] lane j becomes r[j] lane i): the blocks above, then the 128-bit
// lanes themselves.
QX_KERNEL_TARGET __attribute__((always_inline)) inline void transpose16(__m512 r[16]) {
    __m512 u[16];
    transpose16_blocks(r, u);
    for (int j = 0; j < 4; ++j) {
        __m512 v[4];
        transpose16_lane_pairs(u, j, v);
        r[j] = _mm512_maskz_shuffle_f32x4(0xffff, v[0], v[2], 0x88);
        r[4 + j] = _mm512_maskz_shuffle_f32x4(0xffff, v[0], v[2], 0xdd);
        r[8 + j] = _mm512_maskz_shuffle_f32x4(0xffff, v[1], v[3], 0x88);
        r[12 + j] = _mm512_maskz_shuffle_f32x4(0xffff, v[1], v[3], 0xdd);
    }
}

}  // namespace
