// The filter-lane direct kernel for AVX2 with FMA: a register block of FV vectors of 8 filters x X output columns in
// 12 of the 16 registers (2 x 6, 3 x 4, 4 x 3), the filters of a row in groups of at most 4 vectors (each group
// over the whole row before the next), the tile of the whole row transposed 8 x 8 in registers into the planar
// output.
#include <immintrin.h>

#include <algorithm>
#include <utility>

#include "math/conv/conv_direct_lanes.h"
#include "math/fused_vectors.h"

#define QX_KERNEL_TARGET __attribute__((target("avx2,fma")))
#include "math/transpose8_avx.h"

namespace {

constexpr int kW = 8;  // lanes
// The most weights (floats) a part of the taps runs over the row with: each part's weights and the lines of its input
// rows stay in L1 together. 1152 (a group of 32 filters over 4 channels' 3x3 taps) against the 3072 of AVX-512, thread
// time on one thread, the two alternated: 16 -> 32 on 256 -> 128 (channel planes 256 KB apart, whose rows fall into
// the same sets of L1) 0.91x-0.93x, on 208 -> 104 0.93x-0.97x, 32 -> 64 on 128 -> 64 0.97x, on 104 -> 52 0.94x-0.95x;
// 768 level to 1.02x slower, 1536 1.0x-1.12x slower.
constexpr long kPartFloats = 1152;

template <int FV>
constexpr int kColumns = FV == 2 ? 6 : FV == 3 ? 4 : 3;

// A group's scale (ones without) and bias (zeros without) vectors, filters g0 * 8 on; lanes past `filters` zero.
template <int FV>
struct GroupFinish {
    __m256 scale[FV], bias[FV];
};

template <int FV>
QX_KERNEL_TARGET inline GroupFinish<FV> group_finish(const FusedEpilogue *ep, int filters, int g0) {
    GroupFinish<FV> g;
    for (int v = 0; v < FV; ++v) {
        const int f = (g0 + v) * kW;
        const __m256i m = V256::mask_of(filters - f);
        g.scale[v] = ep && ep->scale ? _mm256_maskload_ps(ep->scale + f, m) : _mm256_set1_ps(1.0f);
        g.bias[v] = ep && ep->bias ? _mm256_maskload_ps(ep->bias + f, m) : _mm256_setzero_ps();
    }
    return g;
}

// y scaled, biased and activated as ep says (null: as it is), as finish_tile does on the column-lane kernels.
QX_KERNEL_TARGET inline __m256 finish_lanes(const FusedEpilogue *ep, __m256 y, __m256 scale, __m256 bias) {
    if (!ep) return y;
    if (ep->scale) y = _mm256_mul_ps(y, scale);
    if (ep->bias) y = _mm256_add_ps(y, bias);
    if (ep->activation == FusedActivation::kLeaky) y = _mm256_max_ps(y, _mm256_mul_ps(y, _mm256_set1_ps(.1f)));
    else if (ep->activation == FusedActivation::kRelu) y = _mm256_max_ps(y, _mm256_setzero_ps());
    return y;
}

// The taps [k0, k1) of columns [x0, x0 + X) of the row (and, Edge, of column x0 - 1 from d.edge) for filter vectors
// [g0, g0 + FV): the chains begun from zero (k0 = 0) or continued from the tile, and left in the tile as they stand
// or, at the last tap (k1 = K), with scale, bias and leaky/relu applied. Where the FV weight vectors, the
// accumulators and one broadcast value fit the 16 registers, the weights are loaded once a tap and each column's
// value broadcast in turn; else (4 x 3) the values are broadcast first and each weight vector loaded in turn.
template <int FV, int X, bool Edge = false>
QX_KERNEL_TARGET void lanes_block(const LanesSpan &d, int g0, int x0, int k0, int k1, const GroupFinish<FV> &fin) {
    constexpr int E = Edge ? 1 : 0, XE = X + E;  // accumulator column x + E: column x0 + x
    const long F = lanes_padded_filters(d.filters);
    float *t = d.tile + (long)(x0 - E) * F + g0 * kW;
    int ws = 0;  // floats from one tap's weights to the next
    const float *w = d.w + lanes_weights_offset(d.filters, d.K, g0 * kW, &ws) + (long)k0 * ws;
    __m256 acc[FV][XE];
#pragma GCC unroll 12
    for (int x = 0; x < XE; ++x)
#pragma GCC unroll 4
        for (int v = 0; v < FV; ++v) acc[v][x] = k0 == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(t + x * F + v * kW);
    const long at = 2L * (x0 - d.x0);
    for (int k = k0; k < k1; ++k, w += ws) {
        const float *p = d.taps[k] + at;
        // Opaque to the compiler: else it keeps the X offsets at + 2 x as X index registers instead of constant
        // displacements from one pointer.
        __asm__("" : "+r"(p));
        if constexpr (FV * XE + FV + 1 <= 16) {
            __m256 wv[FV];
#pragma GCC unroll 4
            for (int v = 0; v < FV; ++v) wv[v] = _mm256_loadu_ps(w + v * kW);
#pragma GCC unroll 12
            for (int x = 0; x < XE; ++x) {
                const __m256 s = _mm256_broadcast_ss(Edge && x == 0 ? d.edge + k : p + 2 * (x - E));
#pragma GCC unroll 4
                for (int v = 0; v < FV; ++v) acc[v][x] = _mm256_fmadd_ps(wv[v], s, acc[v][x]);
            }
        } else {
            __m256 s[XE];
#pragma GCC unroll 12
            for (int x = 0; x < XE; ++x) s[x] = _mm256_broadcast_ss(Edge && x == 0 ? d.edge + k : p + 2 * (x - E));
#pragma GCC unroll 4
            for (int v = 0; v < FV; ++v) {
                const __m256 wv = _mm256_loadu_ps(w + v * kW);
#pragma GCC unroll 12
                for (int x = 0; x < XE; ++x) acc[v][x] = _mm256_fmadd_ps(wv, s[x], acc[v][x]);
            }
        }
    }
    const FusedEpilogue *ep = k1 == d.K ? d.epilogue : nullptr;
#pragma GCC unroll 12
    for (int x = 0; x < XE; ++x)
#pragma GCC unroll 4
        for (int v = 0; v < FV; ++v)
            _mm256_storeu_ps(t + x * F + v * kW, finish_lanes(ep, acc[v][x], fin.scale[v], fin.bias[v]));
}

template <int FV>
struct LanesTable {
    using Fn = void (*)(const LanesSpan &, int, int, int, int, const GroupFinish<FV> &);
    Fn fn[kColumns<FV>];
    template <int... Xs>
    void fill(std::integer_sequence<int, Xs...>) {
        ((fn[Xs] = lanes_block<FV, Xs + 1>), ...);
    }
    LanesTable() { fill(std::make_integer_sequence<int, kColumns<FV>>{}); }
};

// Filter vectors [g0, g0 + FV) over the span, the taps in parts whose weights take at most kPartFloats, each part
// over the whole span before the next.
template <int FV>
QX_KERNEL_TARGET void lanes_group(const LanesSpan &d, int g0, LanesFetchWalk &fetch) {
    static const LanesTable<FV> table;
    constexpr int X = kColumns<FV>;
    const GroupFinish<FV> fin = group_finish<FV>(d.epilogue, d.filters, g0);
    const int end = d.x0 + d.n;
    const int parts = (int)(((long)d.K * FV * kW + kPartFloats - 1) / kPartFloats);
    const int per = (d.K + parts - 1) / parts;
    for (int k0 = 0; k0 < d.K; k0 += per) {
        const int k1 = std::min(d.K, k0 + per);
        int x0 = d.x0;
        if (d.edge) {
            // The border column before the span as one more column of its first block: alone, its chains of a
            // multiply-add a tap each waited on themselves at every tap.
            fetch.step();
            lanes_block<FV, X - 1, true>(d, g0, x0, k0, k1, fin);
            x0 += X - 1;
        }
        // A span that ends in fewer than half a block's columns ends in two blocks of about half its last whole
        // block and those columns (3 + 1 as 2 + 2): a narrow block's few chains each wait on the multiply-add's
        // latency (13 columns of 1152 taps: the single last column took a tenth of the time).
        const int rest = (end - x0) % X, whole = (end - x0) / X;
        const int split = whole > 0 && 2 * rest < X && rest > 0 ? X + rest : 0;
        for (; x0 + X <= end - split; x0 += X) {
            fetch.step();
            lanes_block<FV, X>(d, g0, x0, k0, k1, fin);
        }
        if (split) {
            table.fn[(split + 1) / 2 - 1](d, g0, x0, k0, k1, fin);
            x0 += (split + 1) / 2;
        }
        if (x0 < end) table.fn[end - x0 - 1](d, g0, x0, k0, k1, fin);
    }
}

// The filters' vectors in groups of at most 4: up to kLanesMostFilters as even as that allows (2, 4, 3 + 3, 4 + 4),
// beyond it the blocks of the weights' packing (4 vectors, the last maybe 2). Group g takes vectors [first(g),
// first(g + 1)).
struct Groups {
    int vectors, count, per;
    explicit Groups(int filters) : vectors(lanes_padded_filters(filters) / kW) {
        count = (vectors + 3) / 4;
        per = vectors <= kLanesMostFilters / kW ? vectors / count : kLanesBlockFilters / kW;
    }
    int first(int g) const { return std::min(vectors, g * per); }
    int size(int g) const { return first(g + 1) - first(g); }
};
static_assert(kLanesBlockFilters == 4 * kW, "a block of the packed weights is a group of 4 vectors");

constexpr int columns_of(int fv) { return fv == 2 ? kColumns<2> : fv == 3 ? kColumns<3> : kColumns<4>; }

QX_KERNEL_TARGET void span_avx2(const LanesSpan &d) {
    const Groups groups(d.filters);
    const int g0 = d.group >= 0 ? d.group : 0, g1 = d.group >= 0 ? d.group + 1 : groups.count;
    long blocks = 0;
    for (int g = g0; g < g1; ++g) {
        const int fv = groups.size(g);
        const int parts = (int)(((long)d.K * fv * kW + kPartFloats - 1) / kPartFloats);
        blocks += (long)parts * ((d.n + columns_of(fv) - 1) / columns_of(fv));
    }
    LanesFetchWalk fetch(d, blocks);
    for (int g = g0; g < g1; ++g) {
        switch (groups.size(g)) {
            case 2: lanes_group<2>(d, groups.first(g), fetch); break;
            case 3: lanes_group<3>(d, groups.first(g), fetch); break;
            default: lanes_group<4>(d, groups.first(g), fetch); break;
        }
    }
    fetch.rest();
}

// Every group of 8 output columns the transposes store: the first of d.first % 8 columns (8 for a multiple of 8),
// so that the later groups start on the 32-byte halves of the output's lines, then 8 at a time; each group reads 8
// rows of the tile (it covers the row's columns rounded up to 16, and 16 more). Then, for a custom activation (and
// mish, which this kernel does not compute in registers), the epilogue's routine on each filter's row.
QX_KERNEL_TARGET void finish_avx2(const LanesFinish &d) {
    const long F = lanes_padded_filters(d.filters);
    const Groups groups(d.filters);
    const int v0 = d.group >= 0 ? groups.first(d.group) : 0;
    const int v1 = d.group >= 0 ? groups.first(d.group + 1) : (int)(F / kW);
    for (int c0 = 0, n = (d.first - 1) % kW + 1; c0 < d.cols; c0 += n, n = kW) {
        const int cols = d.cols - c0 < n ? d.cols - c0 : n;
        const __m256i m = V256::mask_of(cols);
        for (int v = v0; v < v1; ++v) {
            __m256 r[kW];
            const float *t = d.tile + c0 * F + v * kW;
#pragma GCC unroll 8
            for (int i = 0; i < kW; ++i) r[i] = _mm256_loadu_ps(t + i * F);
            transpose8(r);  // r[k]: filter v * 8 + k over the 8 columns
            const int f0 = v * kW;
#pragma GCC unroll 8
            for (int k = 0; k < kW; ++k) {
                if (f0 + k >= d.filters) break;
                float *o = d.out + (f0 + k) * d.ldo + c0;
                if (cols == kW) _mm256_storeu_ps(o, r[k]);
                else _mm256_maskstore_ps(o, m, r[k]);
            }
        }
    }
    const FusedEpilogue *ep = d.epilogue;
    if (ep && (ep->activation == FusedActivation::kCustom || ep->activation == FusedActivation::kMish))
        for (int f = v0 * kW; f < std::min(d.filters, v1 * kW); ++f) ep->apply(d.out + f * d.ldo, d.cols, ep->ctx);
}

QX_KERNEL_TARGET int groups_avx2(int filters) { return Groups(filters).count; }

QX_KERNEL_TARGET void group_filters_avx2(int filters, int g, int *f0, int *f1) {
    const Groups groups(filters);
    *f0 = groups.first(g) * kW;
    *f1 = std::min(filters, groups.first(g + 1) * kW);
}

// The least span that takes the border column in the first block of every group: each group's block less that
// column.
QX_KERNEL_TARGET int edge_columns_avx2(int filters) {
    const Groups groups(filters);
    int least = 0;
    for (int g = 0; g < groups.count; ++g) least = std::max(least, columns_of(groups.size(g)) - 1);
    return least;
}

}  // namespace

LanesRoutines conv_direct_lanes_avx2() {
    return {span_avx2, finish_avx2, edge_columns_avx2, groups_avx2, group_filters_avx2};
}
