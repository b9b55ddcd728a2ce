// The filter-lane direct kernel for AVX-512: FV = 1-4 vectors of filters x X output columns per register block (24-28
// accumulators), the tile of the whole row transposed 16 x 16 in registers into the planar output.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "math/conv/conv_direct_lanes.h"
#include "math/lane_masks.h"

#define QX_KERNEL_TARGET __attribute__((target("avx512f")))
#include "math/transpose16_avx512.h"
#include "math/conv/lanes_block_avx512.h"
#define QX_VECTOR_TARGET QX_KERNEL_TARGET
// The vector activations' own operations, so that mish after the transpose gives the bits of mish_array_vector.
#include "math/activation_lanes_avx512.h"
#include "math/activations_vector_impl.h"

// The shuffles and max take a mask of every lane: their unmasked forms trip a false maybe-uninitialized warning
// in GCC 12.

namespace {

// The most weights (floats) a part of the taps runs over the row with: a row of the 16-channel, 32-filter layer at
// 208 (144 taps, 18 KB of weights) in two parts of 72 taps keeps each part's weights and the lines of its 24 input
// rows in L1 together (1.03x-1.05x faster on one thread, 1.1x on eight, than every tap in one pass).
constexpr long kPartFloats = 3072;

// Filter vectors for which a span's first block also takes the column before it (LanesSpan::edge): FV + 1 more
// accumulators still leave the weights and the broadcast value their registers.
constexpr int kEdgeMostVectors = 2;

// The taps [k0, k1) of columns [x0, x0 + X) of the row (and, Edge, of column x0 - 1 from d.edge): the chains begun
// from zero (k0 = 0) or continued from the tile, and left in the tile as they stand or, at the last tap (k1 = K),
// with scale, bias and leaky/relu applied.
template <int FV, int X, bool Edge = false>
QX_KERNEL_TARGET void lanes_block(const LanesSpan &d, int x0, int k0, int k1, const __m512 (&scale)[FV],
                                  const __m512 (&bias)[FV]) {
    static_assert(!Edge || FV <= kEdgeMostVectors, "no registers left for the edge column");
    constexpr int F = FV * kLanesWidth, E = Edge ? 1 : 0, XE = X + E;  // accumulator column x + E: column x0 + x
    float *t = d.tile + (long)(x0 - E) * F;
    __m512 acc[FV][XE];
#pragma GCC unroll 28
    for (int x = 0; x < XE; ++x)
#pragma GCC unroll 4
        for (int v = 0; v < FV; ++v)
            acc[v][x] = k0 == 0 ? _mm512_setzero_ps() : _mm512_loadu_ps(t + x * F + v * kLanesWidth);
    const float *w = d.w + (long)k0 * F;
    const long at = 2L * (x0 - d.x0);
    for (int k = k0; k < k1; ++k, w += F) {
        const float *p = d.taps[k] + at;
        // Opaque to the compiler: else it keeps the X offsets at + 2 x as X index registers (more than x86 has,
        // spilled and reloaded on every tap) instead of constant displacements from one pointer.
        __asm__("" : "+r"(p));
        __m512 wv[FV];
#pragma GCC unroll 4
        for (int v = 0; v < FV; ++v) wv[v] = _mm512_loadu_ps(w + v * kLanesWidth);
        if constexpr (Edge) {
            const __m512 e = _mm512_set1_ps(d.edge[k]);
#pragma GCC unroll 4
            for (int v = 0; v < FV; ++v) acc[v][0] = _mm512_fmadd_ps(wv[v], e, acc[v][0]);
        }
#pragma GCC unroll 28
        for (int x = E; x < XE; ++x) {
            const __m512 s = _mm512_set1_ps(p[2 * (x - E)]);
#pragma GCC unroll 4
            for (int v = 0; v < FV; ++v) acc[v][x] = _mm512_fmadd_ps(wv[v], s, acc[v][x]);
        }
    }
    const FusedEpilogue *ep = k1 == d.K ? d.epilogue : nullptr;
#pragma GCC unroll 28
    for (int x = 0; x < XE; ++x)
#pragma GCC unroll 4
        for (int v = 0; v < FV; ++v) {
            _mm512_storeu_ps(t + x * F + v * kLanesWidth, lanes_epilogue_apply(ep, acc[v][x], scale[v], bias[v]));
        }
}

template <int FV>
struct LanesTable {
    using Fn = void (*)(const LanesSpan &, int, int, int, const __m512 (&)[FV], const __m512 (&)[FV]);
    Fn fn[kColumns<FV>];
    template <int... Xs>
    void fill(std::integer_sequence<int, Xs...>) {
        ((fn[Xs] = lanes_block<FV, Xs + 1>), ...);
    }
    LanesTable() { fill(std::make_integer_sequence<int, kColumns<FV>>{}); }
};

// Rows [0, 16) of the tile from row x0 (F floats apart), lanes [f0, f0 + 16), into filters f0.. of the output,
// columns x0 .. x0 + n (n <= 16).
QX_KERNEL_TARGET void transpose_16(const float *tile, long F, float *out, long ldo, int f0, int filters, int x0,
                                   int n) {
    __m512 r[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(tile + i * F);
    transpose16(r);  // r[k]: filter f0 + k over the 16 output columns
    const __mmask16 m = first_lanes(n);
#pragma GCC unroll 16
    for (int k = 0; k < 16; ++k)
        if (f0 + k < filters) _mm512_mask_storeu_ps(out + (f0 + k) * ldo + x0, m, r[k]);
}

// transpose_16 under a kMish epilogue: each filter's 16 columns kept (when keep is set; a whole line of them past
// the cache), then mish stored, while still in registers (one pass over the output instead of a second one reading
// back what the transpose wrote).
QX_KERNEL_TARGET void transpose_16_mish(const float *tile, long F, float *out, float *keep, long ldo, int f0,
                                        int filters, int x0, int n) {
    __m512 r[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(tile + i * F);
    transpose16(r);
    const __mmask16 m = first_lanes(n);
    for (int k = 0; k < 16 && f0 + k < filters; ++k) {
        const long at = (f0 + k) * ldo + x0;
        if (keep && n == 16 && reinterpret_cast<std::uintptr_t>(keep + at) % 64 == 0)
            _mm512_stream_ps(keep + at, r[k]);
        else if (keep)
            _mm512_mask_storeu_ps(keep + at, m, r[k]);
        _mm512_mask_storeu_ps(out + at, m, mish_lanes<ActivationLanes512>(r[k]));
    }
}

template <int FV>
QX_KERNEL_TARGET void lanes_span(const LanesSpan &d) {
    static const LanesTable<FV> table;
    constexpr int X = kColumns<FV>;
    constexpr long F = FV * kLanesWidth;
    const FusedEpilogue *ep = d.epilogue;
    __m512 scale[FV], bias[FV];
    lanes_epilogue_vectors<FV>(ep, d.filters, scale, bias);
    const int end = d.x0 + d.n;
    // The taps in parts whose weights take at most kPartFloats, each part over the whole span before the next.
    const int parts = (int)(((long)d.K * F + kPartFloats - 1) / kPartFloats);
    const int per = (d.K + parts - 1) / parts;
    LanesFetchWalk fetch(d, parts * ((d.n + X - 1) / X));
    for (int k0 = 0; k0 < d.K; k0 += per) {
        const int k1 = std::min(d.K, k0 + per);
        int x0 = d.x0;
        if constexpr (FV <= kEdgeMostVectors) {
            if (d.edge) {
                fetch.step();
                lanes_block<FV, X, true>(d, x0, k0, k1, scale, bias);
                x0 += X;
            }
        }
        for (; x0 + X <= end; x0 += X) {
            fetch.step();
            lanes_block<FV, X>(d, x0, k0, k1, scale, bias);
        }
        if (x0 < end) table.fn[end - x0 - 1](d, x0, k0, k1, scale, bias);
    }
    fetch.rest();
}

// Every group of output columns the transposes store: the first of d.first columns, then 16 at a time (with the
// output's lines 16 floats apart, each group within one line once the first has reached a line's end).
template <int FV>
QX_KERNEL_TARGET void lanes_finish(const LanesFinish &d) {
    constexpr long F = FV * kLanesWidth;
    const FusedEpilogue *ep = d.epilogue;
    const bool mish = ep && ep->activation == FusedActivation::kMish;
    float *keep = mish && ep->keep ? ep->keep + (d.out - ep->keep_of) : nullptr;
    for (int c0 = 0, n = d.first; c0 < d.cols; c0 += n, n = kLanesWidth)
        for (int v = 0; v < FV; ++v) {
            const int cols = d.cols - c0 < n ? d.cols - c0 : n;
            if (mish)
                transpose_16_mish(d.tile + c0 * F + v * kLanesWidth, F, d.out, keep, d.ldo, v * kLanesWidth,
                                  d.filters, c0, cols);
            else
                transpose_16(d.tile + c0 * F + v * kLanesWidth, F, d.out, d.ldo, v * kLanesWidth, d.filters, c0,
                             cols);
        }
    if (mish && keep) _mm_sfence();
    if (ep && ep->activation == FusedActivation::kCustom)
        for (int f = 0; f < d.filters; ++f) ep->apply(d.out + f * d.ldo, d.cols, ep->ctx);
}

QX_KERNEL_TARGET void span_avx512(const LanesSpan &d) {
    switch (lanes_padded_filters(d.filters) / kLanesWidth) {
        case 1: lanes_span<1>(d); break;
        case 2: lanes_span<2>(d); break;
        case 3: lanes_span<3>(d); break;
        default: lanes_span<4>(d); break;
    }
}

QX_KERNEL_TARGET void finish_avx512(const LanesFinish &d) {
    switch (lanes_padded_filters(d.filters) / kLanesWidth) {
        case 1: lanes_finish<1>(d); break;
        case 2: lanes_finish<2>(d); break;
        case 3: lanes_finish<3>(d); break;
        default: lanes_finish<4>(d); break;
    }
}

QX_KERNEL_TARGET int edge_columns_avx512(int filters) {
    switch (lanes_padded_filters(filters) / kLanesWidth) {
        case 1: return kColumns<1>;
        case 2: return kColumns<2>;
        default: static_assert(kEdgeMostVectors == 2, "the cases above"); return 0;
    }
}

}  // namespace

LanesRoutines conv_direct_lanes_avx512() { return {span_avx512, finish_avx512, edge_columns_avx512}; }
