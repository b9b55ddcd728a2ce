// The input gradient of 3x3 stride-2 pad-1 layers by output phase on AVX2 registers: a tile of 4 channels x 8
// pixels of each column parity of a row (eight accumulators), every filter's delta row loaded once unshifted and
// once shifted by a column, 3 x 4 broadcast weights a step. The chains are those of the AVX-512 tiles, step for
// step, so the bits are theirs; the two parities are interleaved in registers and each gradient element is written
// once.
#include <immintrin.h>

#include "layers/convolutional/convolutional_input_gradient_stride2_phases.h"
#include "math/fused_vectors.h"

#define QX_KERNEL_TARGET __attribute__((target("avx2,fma")))

namespace {

constexpr int kTile = kStride2PhaseTile;

// Phase pixels [i0, i0 + 8) of kTile channels of one input row into out. Tail: the tile reaches the last output
// column, so its loads are masked.
template <bool Tail>
QX_KERNEL_TARGET inline __attribute__((always_inline)) void phase_tile(const Stride2PhaseSizes &z,
                                                                        const Stride2RowSteps &row, int i0,
                                                                        float *out, size_t plane, bool store) {
    __m256 even[kTile], odd[kTile];
    const __m256i here = V256::mask_of(z.ow - i0);      // output column i of pixel i
    const __m256i next = V256::mask_of(z.ow - 1 - i0);  // i + 1: odd pixels' left tap
#pragma GCC unroll 4
    for (int c = 0; c < kTile; ++c) even[c] = odd[c] = _mm256_setzero_ps();
    const float *w = row.w;
    for (int s = 0; s < row.steps; ++s, w += 3 * kTile) {
        const float *d = row.delta[s] + i0;
        const __m256 d0 = Tail ? _mm256_maskload_ps(d, here) : _mm256_loadu_ps(d);
        const __m256 d1 = Tail ? _mm256_maskload_ps(d + 1, next) : _mm256_loadu_ps(d + 1);
#pragma GCC unroll 4
        for (int c = 0; c < kTile; ++c) {
            even[c] = _mm256_fmadd_ps(_mm256_set1_ps(w[kTile + c]), d0, even[c]);
            odd[c] = _mm256_fmadd_ps(_mm256_set1_ps(w[c]), d1, odd[c]);
            odd[c] = _mm256_fmadd_ps(_mm256_set1_ps(w[2 * kTile + c]), d0, odd[c]);
        }
    }
    const int x = 2 * i0;
    const bool whole = z.w - x >= 16;
    const __m256i first = V256::mask_of(z.w - x), second = V256::mask_of(z.w - x - 8);
#pragma GCC unroll 4
    for (int c = 0; c < kTile; ++c) {
        // Pixels 0-3 and 4-7 of each parity in the two halves: interleaved, then the halves put in order.
        const __m256 lo = _mm256_unpacklo_ps(even[c], odd[c]), hi = _mm256_unpackhi_ps(even[c], odd[c]);
        __m256 a = _mm256_permute2f128_ps(lo, hi, 0x20), b = _mm256_permute2f128_ps(lo, hi, 0x31);
        float *p = out + c * plane + x;
        if (whole) {
            if (!store) {
                a = _mm256_add_ps(a, _mm256_loadu_ps(p));
                b = _mm256_add_ps(b, _mm256_loadu_ps(p + 8));
            }
            _mm256_storeu_ps(p, a);
            _mm256_storeu_ps(p + 8, b);
        } else {
            if (!store) {
                a = _mm256_add_ps(a, _mm256_maskload_ps(p, first));
                b = _mm256_add_ps(b, _mm256_maskload_ps(p + 8, second));
            }
            _mm256_maskstore_ps(p, first, a);
            _mm256_maskstore_ps(p + 8, second, b);
        }
    }
}

}  // namespace

QX_KERNEL_TARGET void input_gradient_stride2_phase_row_avx2(const Stride2PhaseSizes &z, const Stride2RowSteps &row,
                                                            float *out, bool store) {
    const size_t plane = (size_t)z.h * z.w;
    const int pixels = (z.w + 1) / 2;
    for (int i0 = 0; i0 < pixels; i0 += 8) {
        if (i0 + 8 < z.ow) phase_tile<false>(z, row, i0, out, plane, store);
        else phase_tile<true>(z, row, i0, out, plane, store);
    }
}
