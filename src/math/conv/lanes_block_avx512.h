// What the register blocks of the kernels with their filters in vector lanes share (the filter-lane direct kernel,
// the staged stride-2 kernel): the columns per block, and the finish: each filter vector's scale and bias loaded
// once per block, then scale, bias and leaky/relu on each accumulator before it is stored to the tile. Included by
// AVX-512 files that define QX_KERNEL_TARGET.
#pragma once

#include <immintrin.h>

#include "math/gemm_fused.h"
#include "math/lane_masks.h"

// Columns per register block for 1-4 filter vectors: FV x X accumulators plus FV weight vectors and the broadcast
// value stay within the 32 registers (13 columns: the 104-column rows of the small detector in 8 blocks).
template <int FV>
constexpr int kColumns = FV == 1 ? 24 : FV == 2 ? 13 : FV == 3 ? 8 : 6;

// Filter vector v's scale (ones without) and bias (zeros without), `filters` filters in all; lanes past them zero.
template <int FV>
QX_KERNEL_TARGET inline void lanes_epilogue_vectors(const FusedEpilogue *ep, int filters, __m512 scale[FV],
                                                    __m512 bias[FV]) {
#pragma GCC unroll 4
    for (int v = 0; v < FV; ++v) {
        const __mmask16 m = first_lanes(filters - v * 16);
        scale[v] = ep && ep->scale ? _mm512_maskz_loadu_ps(m, ep->scale + v * 16) : _mm512_set1_ps(1.0f);
        bias[v] = ep && ep->bias ? _mm512_maskz_loadu_ps(m, ep->bias + v * 16) : _mm512_setzero_ps();
    }
}

// y scaled, biased and activated as ep says (null: as it is). The max takes a mask of every lane: its unmasked form
// trips a false maybe-uninitialized warning in GCC 12.
QX_KERNEL_TARGET inline __m512 lanes_epilogue_apply(const FusedEpilogue *ep, __m512 y, __m512 scale, __m512 bias) {
    if (!ep) return y;
    if (ep->scale) y = _mm512_mul_ps(y, scale);
    if (ep->bias) y = _mm512_add_ps(y, bias);
    if (ep->activation == FusedActivation::kLeaky)
        y = _mm512_maskz_max_ps(0xffff, y, _mm512_mul_ps(y, _mm512_set1_ps(.1f)));
    else if (ep->activation == FusedActivation::kRelu)
        y = _mm512_maskz_max_ps(0xffff, y, _mm512_setzero_ps());
    return y;
}
