// The input gradient of 3x3 stride-2 pad-1 layers by output phase. An input pixel of even row and column is
// reached by one tap, one of odd row or column by two, one of odd row and column by four; the pixels of one column
// parity along a row read consecutive output columns. A register tile holds 4 channels x V vectors of 16 pixels of
// both parities of a row; every filter's delta row is loaded once unshifted and once shifted by a column (the odd
// pixels' left tap) and feeds 3 x 4 broadcast weights. The two parities are interleaved in registers and each
// gradient element is written once: no per-tap partial sums, no clearing.
//
// Order of sums, fixed whatever the thread count: per pixel and channel one chain from zero over the reaching
// kernel rows in increasing order, then the filters in increasing order, then the kernel columns (the odd pixels'
// left tap before the right); the chain is then stored, or added to what the gradient held.
#include "layers/convolutional/convolutional_input_gradient_stride2_phases.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "core/cpu_features.h"
#include "math/lane_masks.h"

namespace {

constexpr int kTile = 4;  // channels of a register tile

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

__attribute__((target("avx512f"))) void phase_row(const Stride2PhaseSizes &z, const RowSteps &row, float *out,
                                                  bool store) {
    const size_t plane = (size_t)z.h * z.w;
    const int pixels = (z.w + 1) / 2;
    int i0 = 0;
    for (; i0 + 32 < pixels; i0 += 48) phase_tile_at<3>(z, row, i0, out, plane, store);
    if (i0 + 16 < pixels) phase_tile_at<2>(z, row, i0, out, plane, store);
    else if (i0 < pixels) phase_tile_at<1>(z, row, i0, out, plane, store);
}

}  // namespace

void input_gradient_stride2_phase_weights(const Stride2PhaseSizes &z, const float *by_tap, float *out) {
    const size_t per_row = (size_t)z.m * 3 * kTile, per_tile = 3 * per_row;
    const int order[3] = {1, 0, 2};
    for (int t = 0; t < z.cg / kTile; ++t)
        for (int k = 0; k < 3; ++k)
            for (int f = 0; f < z.m; ++f)
                for (int kx = 0; kx < 3; ++kx)
                    for (int c = 0; c < kTile; ++c)
                        out[t * per_tile + k * per_row + ((size_t)f * 3 + kx) * kTile + c] =
                            by_tap[((size_t)(order[k] * 3 + kx) * z.m + f) * z.cg + t * kTile + c];
}

void input_gradient_stride2_phase_rows(const Stride2PhaseSizes &z, const float *weights, const float *delta,
                                       float *prev, int c0, int channels, int y0, int y1, bool store) {
    static thread_local std::vector<const float *> rows;
    rows.resize(2 * (size_t)z.m);
    const size_t per_row = (size_t)z.m * 3 * kTile, per_tile = 3 * per_row;
    const float *taps = weights + (size_t)c0 / kTile * per_tile;
    const size_t plane = (size_t)z.h * z.w, out_plane = (size_t)z.oh * z.ow;
    const bool avx512 = cpu_has_avx512();
    for (int y = y0; y < y1; ++y) {
        // Kernel row ky reaches input row y from output row (y + 1 - ky) / 2 when that is whole and inside.
        size_t first = 0;
        int steps = 0;
        if (y % 2 == 0) {
            for (int f = 0; f < z.m; ++f) rows[steps++] = delta + f * out_plane + (size_t)(y / 2) * z.ow;
        } else {
            // Laid-out rows 1 and 2 (kernel rows 0 and 2); the bottom row of an even height misses kernel row 0.
            first = (y + 1) / 2 < z.oh ? 1 : 2;
            for (int r = (int)first; r <= 2; ++r) {
                const int oy = r == 1 ? (y + 1) / 2 : (y - 1) / 2;
                for (int f = 0; f < z.m; ++f) rows[steps++] = delta + f * out_plane + (size_t)oy * z.ow;
            }
        }
        for (int t = 0; t < channels / kTile; ++t) {
            const RowSteps row{rows.data(), taps + t * per_tile + first * per_row, steps};
            float *out = prev + (size_t)(c0 + t * kTile) * plane + (size_t)y * z.w;
            if (avx512) phase_row(z, row, out, store);
            else input_gradient_stride2_phase_row_avx2(z, row, out, store);
        }
    }
}
