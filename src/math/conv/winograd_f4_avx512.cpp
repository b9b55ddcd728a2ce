// Winograd F(4x4, 3x3) transforms on AVX-512: 16 filters or channels a vector.
#include <immintrin.h>

#include <utility>


// Only the functions marked with the attribute are compiled for the instruction set; the rest of the file, and
// every header, stays baseline code.
#define QX_KERNEL_TARGET __attribute__((target("avx512f")))
#include "math/gemm_fused_impl.h"
#include "math/transpose16_avx512.h"
#include "math/conv/winograd_f4_impl.h"

namespace {

// The same transpose, vector j stored at dst + 16 * j for j < n (every one when kAll) instead of kept in r.
template <bool kAll>
QX_KERNEL_TARGET __attribute__((always_inline)) inline void transpose16_store(__m512 r[16], float *dst, int n) {
    __m512 u[16];
    transpose16_blocks(r, u);
    for (int j = 0; j < 4; ++j) {
        __m512 v[4];
        transpose16_lane_pairs(u, j, v);
        if (kAll || j < n) _mm512_storeu_ps(dst + 16 * j, _mm512_maskz_shuffle_f32x4(0xffff, v[0], v[2], 0x88));
        if (kAll || 4 + j < n)
            _mm512_storeu_ps(dst + 16 * (4 + j), _mm512_maskz_shuffle_f32x4(0xffff, v[0], v[2], 0xdd));
        if (kAll || 8 + j < n)
            _mm512_storeu_ps(dst + 16 * (8 + j), _mm512_maskz_shuffle_f32x4(0xffff, v[1], v[3], 0x88));
        if (kAll || 12 + j < n)
            _mm512_storeu_ps(dst + 16 * (12 + j), _mm512_maskz_shuffle_f32x4(0xffff, v[1], v[3], 0xdd));
    }
}

struct V512 {
    using T = __m512;
    using Mask = __mmask16;
    static constexpr int W = 16;
    QX_KERNEL_TARGET static T load(const float *p) { return _mm512_loadu_ps(p); }
    QX_KERNEL_TARGET static T loadm(const float *p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
    QX_KERNEL_TARGET static void store(float *p, T v) { _mm512_storeu_ps(p, v); }
    QX_KERNEL_TARGET static void storem(float *p, Mask m, T v) { _mm512_mask_storeu_ps(p, m, v); }
    QX_KERNEL_TARGET static T fmadd(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
    QX_KERNEL_TARGET static Mask mask_of(int n) { return static_cast<Mask>((1u << n) - 1); }
    QX_KERNEL_TARGET static T set1(float x) { return _mm512_set1_ps(x); }
    QX_KERNEL_TARGET static T zero() { return _mm512_setzero_ps(); }
    QX_KERNEL_TARGET static T add(T a, T b) { return _mm512_add_ps(a, b); }
    QX_KERNEL_TARGET static T sub(T a, T b) { return _mm512_sub_ps(a, b); }
    QX_KERNEL_TARGET static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
    // The zero-masked form: the plain one trips a false uninitialised-value warning in GCC 12 headers.
    QX_KERNEL_TARGET static T max(T a, T b) { return _mm512_maskz_max_ps(0xffff, a, b); }
    static constexpr bool kTapBlocks = true;
    // taps[e * 16 + l] = src[l * stride + e] for e < count, lanes l < valid (zeros past them): 16 elements of 16
    // filters at a time, transposed in registers.
    // The transposed vectors go straight from the shuffles to taps: stored from an array after the transpose,
    // they were copied as a block (a string move the compiler made of the loop) at a tenth of the transform's
    // time.
    // Floats ahead in each filter's run of taps that the loads ask for: the weights of a layer transformed on every
    // call come from L3 or memory, and the 16 strided loads of each step waited on them (on the residual
    // detector's 13x13 layers, 128 channels into 256 filters on one thread, the transform was a quarter of the
    // layer and the loads a third of it). Four lines ahead: those layers 1.02x-1.03x faster in the network, eight
    // lines no better.
    static constexpr int kTapsAhead = 64;
    QX_KERNEL_TARGET static void load_taps(const float *src, long stride, int valid, int count, float *taps) {
        for (int e0 = 0; e0 < count; e0 += 16) {
            const int n = count - e0 < 16 ? count - e0 : 16;
            const Mask m = mask_of(n);
            __m512 r[16];
            for (int l = 0; l < 16; ++l) r[l] = l < valid ? _mm512_maskz_loadu_ps(m, src + l * stride + e0) : zero();
            for (int l = 0; l < valid; ++l)
                _mm_prefetch(reinterpret_cast<const char *>(src + l * stride + e0 + kTapsAhead), _MM_HINT_T0);
            if (n == 16) transpose16_store<true>(r, taps + e0 * 16, 16);
            else transpose16_store<false>(r, taps + e0 * 16, n);
        }
    }
    static constexpr bool kRowGroups = true;
    // The zero-masked forms throughout: the plain ones trip the same false warning in GCC 12 headers.
    QX_KERNEL_TARGET static void transpose4(T &a, T &b, T &c, T &d) {
        const T t0 = _mm512_maskz_unpacklo_ps(0xffff, a, b), t1 = _mm512_maskz_unpackhi_ps(0xffff, a, b);
        const T t2 = _mm512_maskz_unpacklo_ps(0xffff, c, d), t3 = _mm512_maskz_unpackhi_ps(0xffff, c, d);
        a = _mm512_maskz_shuffle_ps(0xffff, t0, t2, 0x44);
        b = _mm512_maskz_shuffle_ps(0xffff, t0, t2, 0xee);
        c = _mm512_maskz_shuffle_ps(0xffff, t1, t3, 0x44);
        d = _mm512_maskz_shuffle_ps(0xffff, t1, t3, 0xee);
    }
    QX_KERNEL_TARGET static void store_groups(float *p, long step, T v) {
        _mm_storeu_ps(p, _mm512_maskz_extractf32x4_ps(0xf, v, 0));
        _mm_storeu_ps(p + step, _mm512_maskz_extractf32x4_ps(0xf, v, 1));
        _mm_storeu_ps(p + 2 * step, _mm512_maskz_extractf32x4_ps(0xf, v, 2));
        _mm_storeu_ps(p + 3 * step, _mm512_maskz_extractf32x4_ps(0xf, v, 3));
    }
};

// Register tiles for narrower panels than the fused multiply's 48 filters, with the same arithmetic per element:
// 12 rows x 32 filters and 24 rows x 16 filters, 24 accumulators each. The products here always pack B and read
// A in place, so only those kernels are built.
QX_KERNEL_TARGET void tile_48(const FusedTile &t) { fused_tile<V512, 8, 3, true>(t); }
// Rows i .. i + R - 1 of a tile_32 call on the register tile of R rows: the arithmetic of fused_micro per element.
template <int R>
QX_KERNEL_TARGET void rows_32(const FusedTile &t, int i) {
    fused_micro<V512, R, 2, BRead::kPacked, 0>(t.kc, t.A + static_cast<long>(i) * t.lda, t.lda, t.bpack, 0,
                                             t.C + static_cast<long>(i) * t.ldc + t.n0, t.ldc, t.n1 - t.n0, t.load_c,
                                             nullptr, i);
}

// Rows that leave one over whole register tiles of 12 (a 26x26 map's 49 tiles) end in a tile of 13 rows (26
// accumulators) instead of a row alone, whose two chains of fused multiply-adds wait on their latency at every
// channel (2.7% of 128 filters over 192 channels of 26x26 on one thread; 1.01x-1.05x faster with the tile of 13,
// interleaved in one process). kSplitFour: rows that leave four (a 13x13 map's 16 tiles) end in two tiles of 8
// rows (16 accumulators each) rather than one of 4, whose 8 chains wait likewise: where the filters were
// transformed just before (in L2), the tile of 4 took 29% of the products' time for a quarter of their rows, and
// the residual detector's 13x13 layers (128 channels into 256 filters) ran 1.02x-1.05x faster on one thread,
// alternating in the network; over prepared filters from memory on eight threads the tile of 12 that reads each
// line first does more with it, and the two of 8 measured 1.02x-1.04x slower. The same arithmetic per element.
template <bool kSplitFour>
QX_KERNEL_TARGET void tile_32_tails(const FusedTile &t) {
    const int rows = t.m1 - t.m0;
    const int tail = rows >= 13 && rows % 12 == 1 ? 13 : kSplitFour && rows >= 16 && rows % 12 == 4 ? 16 : 0;
    if (tail == 0 || t.n1 - t.n0 > 32 || t.epilogue || t.ldb || t.a_packed) {
        fused_tile<V512, 12, 2, true>(t);
        return;
    }
    FusedTile head = t;
    head.m1 = t.m1 - tail;
    if (head.m1 > head.m0) fused_tile<V512, 12, 2, true>(head);
    if (tail == 13) {
        rows_32<13>(t, head.m1);
        return;
    }
    rows_32<8>(t, head.m1);
    rows_32<8>(t, head.m1 + 8);
}
QX_KERNEL_TARGET void tile_32(const FusedTile &t) { tile_32_tails<false>(t); }

// R rows of A (rows lda floats apart) by a packed panel of 32 filters, the arithmetic of fused_micro per element
// (from zero or from C, one fused multiply-add a channel in increasing order, the last vector through the mask of
// `cols`), asking for the panel's lines kAheadRows channels ahead into L1 and for `lines` lines of `next` (the next
// panel the caller reads, from memory) into L2, one a channel.
constexpr int kAheadRows = 16;
template <int R>
QX_KERNEL_TARGET void rows_32_ahead(int kc, const float *a, long lda, const float *b, float *c, long ldc, int cols,
                                    bool load_c, const char *next, int lines) {
    const int last_v = (cols - 1) / 16;
    const __mmask16 m = static_cast<__mmask16>((1u << (cols - last_v * 16)) - 1);
    __m512 acc[R][2];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        acc[r][0] = !load_c ? _mm512_setzero_ps()
                            : last_v == 0 ? _mm512_maskz_loadu_ps(m, c + r * ldc) : _mm512_loadu_ps(c + r * ldc);
        acc[r][1] = !load_c || last_v == 0 ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(m, c + r * ldc + 16);
    }
    const float *arow[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) arow[r] = a + r * lda;
    for (int k = 0; k < kc; ++k) {
        const float *bk = b + k * 32;
        _mm_prefetch(reinterpret_cast<const char *>(bk + kAheadRows * 32), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char *>(bk + kAheadRows * 32 + 16), _MM_HINT_T0);
        if (k < lines) _mm_prefetch(next + 64L * k, _MM_HINT_T1);
        const __m512 b0 = _mm512_loadu_ps(bk), b1 = _mm512_loadu_ps(bk + 16);
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const __m512 ar = _mm512_set1_ps(arow[r][k]);
            acc[r][0] = _mm512_fmadd_ps(ar, b0, acc[r][0]);
            acc[r][1] = _mm512_fmadd_ps(ar, b1, acc[r][1]);
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        if (last_v == 0) {
            _mm512_mask_storeu_ps(c + r * ldc, m, acc[r][0]);
        } else {
            _mm512_storeu_ps(c + r * ldc, acc[r][0]);
            _mm512_mask_storeu_ps(c + r * ldc + 16, m, acc[r][1]);
        }
    }
}

// The rows [m0, m1) of t on register tiles of 12 (12k + 1 rows ending in one of 13, else the rest on one of fewer
// rows), t.kc channels of one packed panel of 32 filters, with the next panel's `next_floats` floats asked for into
// L2 a share a register tile. The bits of tile_32.
template <int... Rs>
QX_KERNEL_TARGET void rows_32_of(int rows, const FusedTile &t, int i, const char *next, int lines,
                                 std::integer_sequence<int, Rs...>) {
    const float *a = t.A + static_cast<long>(i) * t.lda;
    float *c = t.C + static_cast<long>(i) * t.ldc + t.n0;
    ((rows == Rs + 1 ? rows_32_ahead<Rs + 1>(t.kc, a, t.lda, t.bpack, c, t.ldc, t.n1 - t.n0, t.load_c, next, lines)
                     : void()),
     ...);
}
QX_KERNEL_TARGET void tile_32_ahead(const FusedTile &t, const float *next, long next_floats) {
    const int rows = t.m1 - t.m0;
    const int tiles = rows >= 13 && rows % 12 == 1 ? rows / 12 : (rows + 11) / 12;
    const long lines = next ? (next_floats * static_cast<long>(sizeof(float)) + 63) / 64 : 0;
    const char *start = reinterpret_cast<const char *>(next);
    for (int j = 0, i = t.m0; j < tiles; ++j) {
        const int r = j == tiles - 1 ? t.m1 - i : 12;
        const long l0 = lines * j / tiles, l1 = lines * (j + 1) / tiles;
        rows_32_of(r, t, i, start + 64 * l0, static_cast<int>(l1 - l0), std::make_integer_sequence<int, 13>{});
        i += r;
    }
}
QX_KERNEL_TARGET void tile_32_streamed(const FusedTile &t) { tile_32_tails<true>(t); }
QX_KERNEL_TARGET void tile_16(const FusedTile &t) { fused_tile<V512, 24, 1, true>(t); }

// R (at most 24) rows of A (rows LDA floats apart, a compile-time stride, so that every row is an immediate offset
// from one pointer) by a packed panel of 16 filters, the arithmetic of fused_micro per element: the accumulators
// start from zero or from C, one fused multiply-add a channel in increasing order, stored through the mask of
// `cols`. The generic 24-row kernel keeps its accumulators in memory (24 row pointers and 24 accumulators do not
// fit the registers as it is written): 4x slower on 16 filters over 16 channels.
template <int LDA, int R>
QX_KERNEL_TARGET void rows_16(int kc, const float *a, const float *b, float *c, long ldc, int cols, bool load_c) {
    const __mmask16 m = static_cast<__mmask16>((1u << cols) - 1);
    __m512 acc[R];
#pragma GCC unroll 24
    for (int r = 0; r < R; ++r) acc[r] = load_c ? _mm512_maskz_loadu_ps(m, c + r * ldc) : _mm512_setzero_ps();
    for (int k = 0; k < kc; ++k) {
        const __m512 bv = _mm512_loadu_ps(b + k * 16);
#pragma GCC unroll 24
        for (int r = 0; r < R; ++r) acc[r] = _mm512_fmadd_ps(_mm512_set1_ps(a[r * LDA + k]), bv, acc[r]);
    }
#pragma GCC unroll 24
    for (int r = 0; r < R; ++r) _mm512_mask_storeu_ps(c + r * ldc, m, acc[r]);
}

// Rows [i, m1) of a tile_16_rows call of stride LDA: whole 24-row tiles, then the last rows in tiles of 12, 6, 3 and
// 1 (on the generic kernel the last 6 rows of the 104x104 map's blocks of 78 tiles took about a sixth of the
// products; 1.03x-1.04x faster on 16 filters over 16 channels there).
template <int LDA>
QX_KERNEL_TARGET void rows_of_16(const FusedTile &t, int cols) {
    int i = t.m0;
    const auto at = [&](int r) { return t.A + r * LDA; };
    const auto out = [&](int r) { return t.C + r * t.ldc + t.n0; };
    for (; i + 24 <= t.m1; i += 24) rows_16<LDA, 24>(t.kc, at(i), t.bpack, out(i), t.ldc, cols, t.load_c);
    if (i + 12 <= t.m1) {
        rows_16<LDA, 12>(t.kc, at(i), t.bpack, out(i), t.ldc, cols, t.load_c);
        i += 12;
    }
    if (i + 6 <= t.m1) {
        rows_16<LDA, 6>(t.kc, at(i), t.bpack, out(i), t.ldc, cols, t.load_c);
        i += 6;
    }
    if (i + 3 <= t.m1) {
        rows_16<LDA, 3>(t.kc, at(i), t.bpack, out(i), t.ldc, cols, t.load_c);
        i += 3;
    }
    for (; i < t.m1; ++i) rows_16<LDA, 1>(t.kc, at(i), t.bpack, out(i), t.ldc, cols, t.load_c);
}

// tile_16 with 16- or 32-channel rows on rows_16; other strides on tile_16. The same bits.
QX_KERNEL_TARGET void tile_16_rows(const FusedTile &t) {
    const int cols = t.n1 - t.n0;
    if ((t.lda != 16 && t.lda != 32) || cols > 16 || t.epilogue || t.ldb || t.a_packed) {
        tile_16(t);
        return;
    }
    if (t.lda == 16) rows_of_16<16>(t, cols);
    else rows_of_16<32>(t, cols);
}

QX_KERNEL_TARGET void channels_last_avx512(const float *src, long hw, int C, int W, float *dst, int cp) {
    const int c_full = C / 16 * 16, x_full = W / 16 * 16;
    for (int c0 = 0; c0 < c_full; c0 += 16) {
        for (int x0 = 0; x0 < x_full; x0 += 16) {
            __m512 r[16];
            for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(src + (c0 + i) * hw + x0);
            transpose16(r);
            for (int x = 0; x < 16; ++x) _mm512_storeu_ps(dst + static_cast<long>(x0 + x) * cp + c0, r[x]);
        }
        // The last pixels of the row (all of a row narrower than 16) through one masked transpose: copied a float
        // at a time they took about as long as the rest of the row on 13x13 to 52x52 maps.
        if (x_full < W) {
            const int n = W - x_full;
            const __mmask16 m = static_cast<__mmask16>((1u << n) - 1);
            __m512 r[16];
            for (int i = 0; i < 16; ++i) r[i] = _mm512_maskz_loadu_ps(m, src + (c0 + i) * hw + x_full);
            transpose16(r);
            for (int x = 0; x < n; ++x) _mm512_storeu_ps(dst + static_cast<long>(x_full + x) * cp + c0, r[x]);
        }
    }
    if (c_full < C) winograd_channels_last_plain(src + c_full * hw, hw, C - c_full, W, dst + c_full, cp);
}

// Four tiles along a row at once: their 4x4 outputs for 16 filters go through a small buffer in L1 and a 16x16
// transpose, so that each filter's row of 16 pixels is stored as one 64-byte vector (rather than as four 16-byte
// pieces from four calls), with the lines of the next four tiles asked for ahead as the tile-by-tile path does
// (without, the stores wait on those lines: 1.4x slower on 32 channels of 256x256; streaming stores past the
// cache measured slower than both).
QX_KERNEL_TARGET void output_row4(const WinogradF4Output &o, long t, int m0, int m1) {
    const long ty = t / o.tiles_x, tx = t % o.tiles_x;
    const int y0 = static_cast<int>(4 * ty), x0 = static_cast<int>(4 * tx);
    const int rows = o.H - y0 < 4 ? o.H - y0 : 4;
    const long hw = static_cast<long>(o.H) * o.W;
    if (o.prefetch) f4_fetch_next_group(o, y0, x0, rows, m0, m1);
    alignas(64) float buf[4][16][16];  // [row][pixel][filter]
    for (int m = m0; m < m1; m += 16) {
        for (int k = 0; k < 4; ++k) {
            __m512 y[16];
            f4_tile_outputs<V512>(o, o.p + (t + k - o.first) * o.mp, m, y);
            for (int r = 0; r < 4; ++r)
                for (int s = 0; s < 4; ++s) _mm512_store_ps(buf[r][4 * k + s], y[4 * r + s]);
        }
        const int lanes = m1 - m < 16 ? m1 - m : 16;
        for (int r = 0; r < rows; ++r) {
            __m512 v[16];
            for (int i = 0; i < 16; ++i) v[i] = _mm512_load_ps(buf[r][i]);
            transpose16(v);
            float *dst = o.out + m * hw + static_cast<long>(y0 + r) * o.W + x0;
            for (int j = 0; j < lanes; ++j) _mm512_storeu_ps(dst + j * hw, v[j]);
        }
    }
}

}  // namespace

int winograd_panel_avx512(int M) {
    int best = 48;
    for (int nr : {32, 16})
        if ((M + nr - 1) / nr * nr < (M + best - 1) / best * best) best = nr;
    return best;
}

FusedKernelInfo winograd_multiply_avx512(int nr) {
    if (nr == 16) return {24, 16, tile_16_rows};
    if (nr == 32) return {12, 32, tile_32};
    return {8, 48, tile_48};
}

WinogradTileAhead winograd_multiply_ahead_avx512(int nr) { return nr == 32 ? tile_32_ahead : nullptr; }

FusedKernelInfo winograd_multiply_streamed_avx512(int nr) {
    if (nr == 32) return {12, 32, tile_32_streamed};
    return winograd_multiply_avx512(nr);
}

WinogradF4Kernels winograd_f4_kernels_avx512() {
    return {V512::W, f4_filters<V512>, f4_filters_taps<V512>, f4_input<V512>, channels_last_avx512,
            f4_output<V512>, output_row4, f4_filters_flipped<V512>};
}
