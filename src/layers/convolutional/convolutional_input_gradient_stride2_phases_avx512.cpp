// The input gradient of 3x3 stride-2 pad-1 layers by output phase on AVX-512 registers: a register tile holds 4
// channels x V vectors of 16 pixels of both column parities of a row; every filter's delta row is loaded once
// unshifted and once shifted by a column (the odd pixels' left tap) and feeds 3 x 4 broadcast weights. The two
// parities are interleaved in registers and each gradient element is written once: no per-tap partial sums, no
// clearing. The order of the sums is the row walk's (convolutional_input_gradient_stride2_phases.cpp).
#include "layers/convolutional/convolutional_input_gradient_stride2_phases.h"

#include <immintrin.h>

#include "math/lane_masks.h"

namespace {

constexpr int kTile = kStride2PhaseTile;

using RowSteps = Stride2RowSteps;

// Phase pixels [i0, i0 + 16 V) of kTile channels of one input row: the chains, the parities interleaved and
// stored (or added) into out (kTile rows of the input planes, plane floats apart). Tail: the tile reaches the
// last output column, so its loads are masked. The small loops are unrolled by pragma: otherwise GCC keeps the
// accumulator arrays in memory and stores them on every step.
template <int V, bool Tail>
__attribute__((target("avx512f"), always_inline)) inline void phase_tile(const Stride2PhaseSizes &z,
                                                                        const RowSteps &row, int i0, float *out,
                                                                        size_t plane, bool store) {
    __m512 even[kTile][V], odd[kTile][V];
    __mmask16 here[V], next[V];
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) {
        here[v] = Tail ? first_lanes(z.ow - i0 - 16 * v) : (__mmask16)0xffff;      // output column i of pixel i
        next[v] = Tail ? first_lanes(z.ow - 1 - i0 - 16 * v) : (__mmask16)0xffff;  // i + 1: odd pixels' left tap
#pragma GCC unroll 16
        for (int c = 0; c < kTile; ++c) even[c][v] = odd[c][v] = _mm512_setzero_ps();
    }
    const float *w = row.w;
    for (int s = 0; s < row.steps; ++s, w += 3 * kTile) {
        const float *d = row.delta[s] + i0;
        __m512 d0[V], d1[V];
#pragma GCC unroll 16
        for (int v = 0; v < V; ++v) {
            d0[v] = Tail ? _mm512_maskz_loadu_ps(here[v], d + 16 * v) : _mm512_loadu_ps(d + 16 * v);
            d1[v] = Tail ? _mm512_maskz_loadu_ps(next[v], d + 1 + 16 * v) : _mm512_loadu_ps(d + 1 + 16 * v);
        }
#pragma GCC unroll 16
        for (int c = 0; c < kTile; ++c) {
            const __m512 middle = _mm512_set1_ps(w[kTile + c]);
#pragma GCC unroll 16
            for (int v = 0; v < V; ++v) even[c][v] = _mm512_fmadd_ps(middle, d0[v], even[c][v]);
            const __m512 left = _mm512_set1_ps(w[c]);
#pragma GCC unroll 16
            for (int v = 0; v < V; ++v) odd[c][v] = _mm512_fmadd_ps(left, d1[v], odd[c][v]);
            const __m512 right = _mm512_set1_ps(w[2 * kTile + c]);
#pragma GCC unroll 16
            for (int v = 0; v < V; ++v) odd[c][v] = _mm512_fmadd_ps(right, d0[v], odd[c][v]);
        }
    }
    const __m512i low = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i high = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
#pragma GCC unroll 16
    for (int c = 0; c < kTile; ++c)
#pragma GCC unroll 16
        for (int v = 0; v < V; ++v) {
            const int x = 2 * (i0 + 16 * v);
            const __mmask16 first = first_lanes(z.w - x), second = first_lanes(z.w - x - 16);
            float *p = out + c * plane + x;
            __m512 a = _mm512_permutex2var_ps(even[c][v], low, odd[c][v]);
            __m512 b = _mm512_permutex2var_ps(even[c][v], high, odd[c][v]);
            if (!store) {
                a = _mm512_add_ps(a, _mm512_maskz_loadu_ps(first, p));
                b = _mm512_add_ps(b, _mm512_maskz_loadu_ps(second, p + 16));
            }
            _mm512_mask_storeu_ps(p, first, a);
            _mm512_mask_storeu_ps(p + 16, second, b);
        }
}

template <int V>
__attribute__((target("avx512f"), always_inline)) inline void phase_tile_at(const Stride2PhaseSizes &z,
                                                                           const RowSteps &row, int i0,
                                                                           float *out, size_t plane, bool store) {
    if (i0 + 16 * V < z.ow) phase_tile<V, false>(z, row, i0, out, plane, store);
    else phase_tile<V, true>(z, row, i0, out, plane, store);
}

}  // namespace

__attribute__((target("avx512f"))) void input_gradient_stride2_phase_row_avx512(const Stride2PhaseSizes &z,
                                                                              const Stride2RowSteps &row, float *out,
                                                                              bool store) {
    const size_t plane = (size_t)z.h * z.w;
    const int pixels = (z.w + 1) / 2;
    int i0 = 0;
    for (; i0 + 32 < pixels; i0 += 48) phase_tile_at<3>(z, row, i0, out, plane, store);
    if (i0 + 16 < pixels) phase_tile_at<2>(z, row, i0, out, plane, store);
    else if (i0 < pixels) phase_tile_at<1>(z, row, i0, out, plane, store);
}
