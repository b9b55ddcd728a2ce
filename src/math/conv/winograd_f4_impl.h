// Winograd F(4x4, 3x3) transforms written once over a vector type and included by each instruction-set file,
// which defines QX_KERNEL_TARGET first as its target attribute (as the fused multiply's kernels do). The
// vectors run across filters (filter and output transforms) or channels (input transform), so every lane does
// the same scalar arithmetic in the same order. Internal linkage only.
//
// The matrices, with interpolation points 0, 1, -1, 2, -2 and infinity:
//   G   = [1/4 0 0; -1/6 -1/6 -1/6; -1/6 1/6 -1/6; 1/24 1/12 1/6; 1/24 -1/12 1/6; 0 0 1]
//   B^T = [4 0 -5 0 1 0; 0 -4 -4 1 1 0; 0 4 -4 -1 1 0; 0 -2 -1 2 1 0; 0 2 -1 -2 1 0; 0 4 0 -5 0 1]
//   A^T = [1 1 1 1 1 0; 0 1 -1 2 -2 0; 0 1 1 4 4 0; 0 1 -1 8 -8 1]
#pragma once

#include <xmmintrin.h>

#include "math/conv/winograd_f4_kernels.h"

#ifndef QX_KERNEL_TARGET
#error "define QX_KERNEL_TARGET (the instruction set's target attribute) before including this file"
#endif

namespace {

// V provides: T, W (lanes), load, store, set1, zero, add, sub, mul, max; where kTapBlocks is set,
// load_taps(src, stride, valid, count, taps) (taps[e * W + l] = src[l * stride + e], zeros for l >= valid); and,
// where kRowGroups is set,
// transpose4(a, b, c, d) (a 4x4 transpose inside every group of 4 lanes) and store_groups(p, step, v) (group j of
// v, 4 floats, at p + j * step).

// G times the column (g0, g1, g2).
template <class V>
QX_KERNEL_TARGET __attribute__((always_inline)) inline void f4_g(typename V::T g0, typename V::T g1, typename V::T g2, typename V::T *u) {
    using T = typename V::T;
    const T even = V::add(g0, g2);
    const T sixth = V::set1(-1.0f / 6.0f);
    u[0] = V::mul(g0, V::set1(0.25f));
    u[1] = V::mul(V::add(even, g1), sixth);
    u[2] = V::mul(V::sub(even, g1), sixth);
    const T a = V::add(V::mul(g0, V::set1(1.0f / 24.0f)), V::mul(g2, V::set1(1.0f / 6.0f)));
    const T b = V::mul(g1, V::set1(1.0f / 12.0f));
    u[3] = V::add(a, b);
    u[4] = V::sub(a, b);
    u[5] = g2;
}

// B^T times the column d[0..5].
template <class V>
QX_KERNEL_TARGET __attribute__((always_inline)) inline void f4_bt(const typename V::T *d, typename V::T *o) {
    using T = typename V::T;
    const T four = V::set1(4.0f), two = V::set1(2.0f);
    const T r = V::sub(d[4], d[2]);
    const T p = V::sub(d[4], V::mul(four, d[2])), q = V::sub(d[3], V::mul(four, d[1]));
    const T s = V::mul(two, V::sub(d[3], d[1]));
    o[0] = V::add(V::mul(four, V::sub(d[0], d[2])), r);
    o[1] = V::add(p, q);
    o[2] = V::sub(p, q);
    o[3] = V::add(r, s);
    o[4] = V::sub(r, s);
    o[5] = V::add(V::mul(four, V::sub(d[1], d[3])), V::sub(d[5], d[3]));
}

// A^T times the column m[0..5].
template <class V>
QX_KERNEL_TARGET __attribute__((always_inline)) inline void f4_at(const typename V::T *m, typename V::T *y) {
    using T = typename V::T;
    const T a = V::add(m[1], m[2]), b = V::sub(m[1], m[2]);
    const T c = V::add(m[3], m[4]), d = V::sub(m[3], m[4]);
    y[0] = V::add(V::add(m[0], a), c);
    y[1] = V::add(b, V::mul(V::set1(2.0f), d));
    y[2] = V::add(a, V::mul(V::set1(4.0f), c));
    y[3] = V::add(V::add(b, V::mul(V::set1(8.0f), d)), m[5]);
}

// One channel of W filters, its taps g[e][l] (tap e of filter l): rows [i0, i1) of the 6x6 transformed filter,
// value (i, j) at dst + (6 * (i - i0) + j) * plane.
template <class V>
QX_KERNEL_TARGET __attribute__((always_inline)) inline void f4_filter_channel(const float (*g)[V::W], float *dst,
                                                                             long plane, int i0, int i1) {
    using T = typename V::T;
    // Every row (the products' own call, rows a compile-time range): the columns stay in registers and the 36
    // stores walk one pointer. With the rows' range unknown the compiler kept G g on the stack and the store
    // addresses in vector registers, and the transform ran at a fraction of its arithmetic's speed. The same
    // operations in the same order.
    if (i0 == 0 && i1 == 6) {
        T c[3][6];
#pragma GCC unroll 3
        for (int col = 0; col < 3; ++col) f4_g<V>(V::load(g[col]), V::load(g[3 + col]), V::load(g[6 + col]), c[col]);
#pragma GCC unroll 6
        for (int i = 0; i < 6; ++i) {
            T row[6];
            f4_g<V>(c[0][i], c[1][i], c[2][i], row);
#pragma GCC unroll 6
            for (int j = 0; j < 6; ++j) {
                V::store(dst, row[j]);
                dst += plane;
            }
        }
        return;
    }
    T cols[3][6];  // G g, column by column
    for (int col = 0; col < 3; ++col) f4_g<V>(V::load(g[col]), V::load(g[3 + col]), V::load(g[6 + col]), cols[col]);
    for (int i = i0; i < i1; ++i) {
        T row[6];
        f4_g<V>(cols[0][i], cols[1][i], cols[2][i], row);
        for (int j = 0; j < 6; ++j) V::store(dst + (6 * (i - i0) + j) * plane, row[j]);
    }
}

template <class V>
QX_KERNEL_TARGET void f4_filters(const float *weights, int M, int C, int nr, long plane, int m0, int c0, int c1,
                                 int i0, int i1, float *u) {
    constexpr int W = V::W;
    const int lane0 = m0 % nr;
    // Each filter's taps for a run of channels are contiguous: read as W sequential streams and turned into
    // lanes, rather than one scattered float at a time.
    constexpr int kRun = 32;
    alignas(64) float taps[kRun][9][W];
    for (int c = c0; c < c1; ++c) {
        const int run = (c - c0) % kRun;
        if (run == 0) {
            const int n = c1 - c < kRun ? c1 - c : kRun;
            const int valid = M - m0 < 0 ? 0 : (M - m0 < W ? M - m0 : W);  // filters inside M
            const float *src = valid ? weights + (static_cast<long>(m0) * C + c) * 9 : weights;
            if constexpr (V::kTapBlocks) {
                V::load_taps(src, static_cast<long>(C) * 9, valid, 9 * n, &taps[0][0][0]);
            } else {
                for (int l = 0; l < W; ++l)
                    for (int e = 0; e < 9 * n; ++e)
                        taps[e / 9][e % 9][l] = l < valid ? src[l * static_cast<long>(C) * 9 + e] : 0.0f;
            }
        }
        f4_filter_channel<V>(taps[run], u + static_cast<long>(c - c0) * nr + lane0, plane, i0, i1);
    }
}

// The same for the filters of a transposed convolution, read straight from a layer's weights (C filters of M
// channels): result filter m, channel c is the layer's filter c, channel m, its taps reversed (tap e at
// weights[(c * M + m) * 9 + 8 - e]). The same taps into the same arithmetic as transforming a flipped copy.
template <class V>
QX_KERNEL_TARGET void f4_filters_flipped(const float *weights, int M, int C, int nr, long plane, int m0, int c0,
                                         int c1, int i0, int i1, float *u) {
    constexpr int W = V::W;
    (void)C;
    const int lane0 = m0 % nr;
    const int valid = M - m0 < 0 ? 0 : (M - m0 < W ? M - m0 : W);  // filters inside M
    alignas(64) float read[9][W], taps[9][W];
    for (int c = c0; c < c1; ++c) {
        const float *src = weights + (static_cast<long>(c) * M + (valid ? m0 : 0)) * 9;
        if constexpr (V::kTapBlocks) {
            V::load_taps(src, 9, valid, 9, &read[0][0]);
        } else {
            for (int l = 0; l < W; ++l)
                for (int e = 0; e < 9; ++e) read[e][l] = l < valid ? src[l * 9 + e] : 0.0f;
        }
        for (int e = 0; e < 9; ++e)
            for (int l = 0; l < W; ++l) taps[e][l] = read[8 - e][l];
        f4_filter_channel<V>(taps, u + static_cast<long>(c - c0) * nr + lane0, plane, i0, i1);
    }
}

// The same from taps already in lanes (winograd_prepare_taps): tap e of filter m0 + l, channel c, at
// taps[(c * 9 + e) * W + l].
template <class V>
QX_KERNEL_TARGET void f4_filters_taps(const float *taps, int nr, long plane, int m0, int c0, int c1, int i0, int i1,
                                      float *u) {
    constexpr int W = V::W;
    const int lane0 = m0 % nr;
    // The taps of a layer transformed on every call come from L3 or memory: each channel's lines asked for
    // kTapsChannelsAhead channels ahead, or its first loads wait on them.
    constexpr int kTapsChannelsAhead = 4;
    constexpr int kBytes = 9 * W * static_cast<int>(sizeof(float));
    for (int c = c0; c < c1; ++c) {
        const auto *g = reinterpret_cast<const float(*)[W]>(taps + static_cast<long>(c) * 9 * W);
        const char *ahead = reinterpret_cast<const char *>(g + 9 * kTapsChannelsAhead);
        for (int b = 0; b < kBytes; b += 64) _mm_prefetch(ahead + b, _MM_HINT_T0);
        f4_filter_channel<V>(g, u + static_cast<long>(c - c0) * nr + lane0, plane, i0, i1);
    }
}

template <class V>
QX_KERNEL_TARGET void f4_input(const WinogradF4Input &in, long t0, long t1) {
    using T = typename V::T;
    constexpr int W = V::W;
    const long cp = in.cp, rs = in.row_stride, plane = in.plane;
    for (long t = t0; t < t1; ++t) {
        const long ty = t / in.tiles_x, tx = t % in.tiles_x;
        const float *base = in.x + 4 * ty * rs + 4 * tx * cp;
        float *dst = in.v + (t - in.first) * cp;
        const bool fetch = in.fetch_next && t + 1 < t1;
        for (long c = in.c0; c < in.c1; c += W) {
            if (fetch)
                for (int k = 0; k < 36; ++k)
                    _mm_prefetch(reinterpret_cast<const char *>(dst + cp + k * plane + c), _MM_HINT_T0);
            T cols[6][6];  // cols[s] = B^T times input column s
            for (int s = 0; s < 6; ++s) {
                T d[6];
                for (int r = 0; r < 6; ++r) d[r] = V::load(base + r * rs + s * cp + c);
                f4_bt<V>(d, cols[s]);
            }
            for (int i = 0; i < 6; ++i) {
                const T row[6] = {cols[0][i], cols[1][i], cols[2][i], cols[3][i], cols[4][i], cols[5][i]};
                T v[6];
                f4_bt<V>(row, v);
                for (int j = 0; j < 6; ++j) V::store(dst + (6 * i + j) * plane + c, v[j]);
            }
        }
    }
}

// The 4x4 outputs of one tile for filters [m, m + W), its products at src: y[4 * r + s] the pixel of row r and
// column s, scaled, biased and through leaky or relu.
template <class V>
QX_KERNEL_TARGET __attribute__((always_inline)) inline void f4_tile_outputs(const WinogradF4Output &o,
                                                                           const float *src, int m,
                                                                           typename V::T *y16) {
    using T = typename V::T;
    const long plane = o.plane;
    T cols[6][4];  // cols[j] = A^T times product column j
    for (int j = 0; j < 6; ++j) {
        T p[6];
        for (int i = 0; i < 6; ++i) p[i] = V::load(src + (6 * i + j) * plane + (m - o.m_first));
        f4_at<V>(p, cols[j]);
    }
    const T scale = o.scale ? V::load(o.scale + m) : V::zero();
    const T bias = o.bias ? V::load(o.bias + m) : V::zero();
    for (int r = 0; r < 4; ++r) {
        const T row[6] = {cols[0][r], cols[1][r], cols[2][r], cols[3][r], cols[4][r], cols[5][r]};
        T y[4];
        f4_at<V>(row, y);
        for (int s = 0; s < 4; ++s) {
            T x = y[s];
            if (o.scale) x = V::mul(x, scale);
            if (o.bias) x = V::add(x, bias);
            if (o.activation == FusedActivation::kLeaky) x = V::max(x, V::mul(x, V::set1(.1f)));
            else if (o.activation == FusedActivation::kRelu) x = V::max(x, V::zero());
            y16[4 * r + s] = x;
        }
    }
}

// The output lines of the next four tiles of a row (pixels x0 + 16 .. x0 + 31 of rows y0 .. y0 + rows - 1, filters
// [m0, m1)) asked for ahead of their stores, which would otherwise each wait on its line.
inline void f4_fetch_next_group(const WinogradF4Output &o, int y0, int x0, int rows, int m0, int m1) {
    if (x0 + 16 >= o.W) return;
    const long hw = static_cast<long>(o.H) * o.W;
    const int last = o.W - 1 < x0 + 31 ? o.W - 1 : x0 + 31;
    for (int m = m0; m < m1; ++m)
        for (int r = 0; r < rows; ++r) {
            const float *row = o.out + m * hw + static_cast<long>(y0 + r) * o.W;
            _mm_prefetch(reinterpret_cast<const char *>(row + x0 + 16), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char *>(row + last), _MM_HINT_T0);
        }
}

template <class V>
QX_KERNEL_TARGET void f4_output(const WinogradF4Output &o, long t, int m0, int m1) {
    using T = typename V::T;
    constexpr int W = V::W;
    const long ty = t / o.tiles_x, tx = t % o.tiles_x;
    const int y0 = static_cast<int>(4 * ty), x0 = static_cast<int>(4 * tx);
    const int rows = o.H - y0 < 4 ? o.H - y0 : 4, cols_valid = o.W - x0 < 4 ? o.W - x0 : 4;
    const long hw = static_cast<long>(o.H) * o.W;
    const float *src = o.p + (t - o.first) * o.mp;
    if (o.prefetch && (tx & 3) == 0) f4_fetch_next_group(o, y0, x0, rows, m0, m1);
    alignas(64) float buf[16][W];
    for (int m = m0; m < m1; m += W) {
        if (o.fetch_products)
            for (int k = 0; k < 36; ++k)
                _mm_prefetch(reinterpret_cast<const char *>(src + o.mp + k * o.plane + (m - o.m_first)), _MM_HINT_T0);
        T y[16];
        f4_tile_outputs<V>(o, src, m, y);
        const int lanes = m1 - m < W ? m1 - m : W;
        // A whole tile for a whole vector of filters: each row of 4 pixels is transposed from 4 vectors (one per
        // column) into 4-float groups, one per filter, and stored as such.
        if (V::kRowGroups && rows == 4 && cols_valid == 4 && lanes == W) {
            for (int r = 0; r < 4; ++r) {
                V::transpose4(y[4 * r], y[4 * r + 1], y[4 * r + 2], y[4 * r + 3]);
                float *dst = o.out + m * hw + static_cast<long>(y0 + r) * o.W + x0;
                for (int k = 0; k < 4; ++k) V::store_groups(dst + k * hw, 4 * hw, y[4 * r + k]);
            }
            continue;
        }
        for (int i = 0; i < 16; ++i) V::store(buf[i], y[i]);
        for (int l = 0; l < lanes; ++l) {
            float *dst = o.out + (m + l) * hw + static_cast<long>(y0) * o.W + x0;
            for (int r = 0; r < rows; ++r)
                for (int s = 0; s < cols_valid; ++s) dst[r * o.W + s] = buf[4 * r + s][l];
        }
    }
}

}  // namespace
