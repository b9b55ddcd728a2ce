// The staged stride-2 convolution's pieces for AVX-512: the staging of an input row (8 planes' rows transposed 8 x 16
// in registers into 16 pixels of 8 channels) and the register blocks of 1-4 filter vectors x up to 24-6 columns.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "math/conv/conv_stride2_staged.h"
#include "math/lane_masks.h"

#define QX_KERNEL_TARGET __attribute__((target("avx512f")))
#include "math/transpose16_avx512.h"
#include "math/conv/lanes_block_avx512.h"

// The shuffles take a mask of every lane: their unmasked forms trip a false maybe-uninitialized warning in GCC 12.

namespace {

static_assert(kStagedChannels == 8, "the staging transposes 8 planes at a time");

// Pixels [p0, p0 + 16) of 8 planes' rows (r[i]: channel i, lane j: pixel p0 + j) into 16 pixels of 8 channels: out
// vector m holds pixels p0 + 2 m and p0 + 2 m + 1.
QX_KERNEL_TARGET inline void transpose8x16(const __m512 r[8], __m512 out[8]) {
    __m512 t[8], u[8];
#pragma GCC unroll 4
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm512_maskz_unpacklo_ps(0xffff, r[i], r[i + 1]);
        t[i + 1] = _mm512_maskz_unpackhi_ps(0xffff, r[i], r[i + 1]);
    }
    // u[4 h + i], 128-bit lane L: pixel 4 L + i, channels 4 h .. 4 h + 3.
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        u[4 * h] = _mm512_maskz_shuffle_ps(0xffff, t[4 * h], t[4 * h + 2], 0x44);
        u[4 * h + 1] = _mm512_maskz_shuffle_ps(0xffff, t[4 * h], t[4 * h + 2], 0xee);
        u[4 * h + 2] = _mm512_maskz_shuffle_ps(0xffff, t[4 * h + 1], t[4 * h + 3], 0x44);
        u[4 * h + 3] = _mm512_maskz_shuffle_ps(0xffff, t[4 * h + 1], t[4 * h + 3], 0xee);
    }
    // Pixels 4 L + i and 4 L + i + 1 (i = 0, 2): lanes L of u[i], u[4 + i], u[i + 1], u[5 + i].
#pragma GCC unroll 2
    for (int i = 0; i < 4; i += 2) {
        const __m512 lo = _mm512_maskz_shuffle_f32x4(0xffff, u[i], u[4 + i], 0x44);
        const __m512 lo1 = _mm512_maskz_shuffle_f32x4(0xffff, u[i + 1], u[5 + i], 0x44);
        const __m512 hi = _mm512_maskz_shuffle_f32x4(0xffff, u[i], u[4 + i], 0xee);
        const __m512 hi1 = _mm512_maskz_shuffle_f32x4(0xffff, u[i + 1], u[5 + i], 0xee);
        const int m = i / 2;  // pixels 2 m, 2 m + 1 in lane L = 0
        out[m] = _mm512_maskz_shuffle_f32x4(0xffff, lo, lo1, 0x88);
        out[m + 2] = _mm512_maskz_shuffle_f32x4(0xffff, lo, lo1, 0xdd);
        out[m + 4] = _mm512_maskz_shuffle_f32x4(0xffff, hi, hi1, 0x88);
        out[m + 6] = _mm512_maskz_shuffle_f32x4(0xffff, hi, hi1, 0xdd);
    }
}

// Columns [x0, x0 + X) of the span.
template <int FV, int X>
QX_KERNEL_TARGET void staged_block(const StagedSpan &d, const float *const *tap, int x0, const __m512 (&scale)[FV],
                                  const __m512 (&bias)[FV]) {
    constexpr int G = FV * 16;
    float *t = d.tile + (long)x0 * G;
    __m512 acc[FV][X];
#pragma GCC unroll 24
    for (int x = 0; x < X; ++x)
#pragma GCC unroll 4
        for (int v = 0; v < FV; ++v)
            acc[v][x] = d.c0 == 0 ? _mm512_setzero_ps() : _mm512_loadu_ps(t + x * G + v * 16);
    const float *w = d.w + (long)d.c0 * 9 * G;
    // Column x0 + x, tap kx reads pixel 2 (x0 + x) + kx: 16 floats per column.
    const long at = 16L * x0;
    const int taps = 9 * (d.c1 - d.c0);
    for (int k = 0; k < taps; ++k, w += G) {
        const float *p = tap[k] + at;
        // Opaque to the compiler: else it keeps the X offsets in index registers (more than x86 has) instead of
        // constant displacements from one pointer, and hoists the next taps' loads into registers it then spills.
        __asm__("" : "+r"(p));
        __m512 wv[FV];
#pragma GCC unroll 4
        for (int v = 0; v < FV; ++v) wv[v] = _mm512_loadu_ps(w + v * 16);
#pragma GCC unroll 24
        for (int x = 0; x < X; ++x) {
            const __m512 s = _mm512_set1_ps(p[16 * x]);
#pragma GCC unroll 4
            for (int v = 0; v < FV; ++v) acc[v][x] = _mm512_fmadd_ps(wv[v], s, acc[v][x]);
        }
    }
    const FusedEpilogue *ep = d.c1 == d.channels ? d.epilogue : nullptr;
#pragma GCC unroll 24
    for (int x = 0; x < X; ++x)
#pragma GCC unroll 4
        for (int v = 0; v < FV; ++v) {
            _mm512_storeu_ps(t + x * G + v * 16, lanes_epilogue_apply(ep, acc[v][x], scale[v], bias[v]));
        }
}

template <int FV>
struct BlockTable {
    using Fn = void (*)(const StagedSpan &, const float *const *, int, const __m512 (&)[FV], const __m512 (&)[FV]);
    Fn fn[kColumns<FV>];
    template <int... Xs>
    void fill(std::integer_sequence<int, Xs...>) {
        ((fn[Xs] = staged_block<FV, Xs + 1>), ...);
    }
    BlockTable() { fill(std::make_integer_sequence<int, kColumns<FV>>{}); }
};

// Lines of runs to fetch, in equal shares over the span's register blocks (all at once, the misses would fill the
// core's line buffers and stall the prefetches themselves).
struct FetchWalk {
    const StagedRuns &r;
    int run = 0;
    std::uintptr_t line = 0, end = 0;
    long share;
    FetchWalk(const StagedRuns &runs, int blocks)
        : r(runs), share(runs.count ? (runs.count * (runs.floats / 16 + 2) + blocks - 1) / blocks : 0) {
        start();
    }
    void start() {
        if (run >= r.count) return;
        const auto at = reinterpret_cast<std::uintptr_t>(r.at + run * r.stride);
        line = at / 64;
        end = (at + sizeof(float) * r.floats + 63) / 64;
    }
    QX_KERNEL_TARGET void step() {
        for (long n = share; n > 0 && run < r.count; --n) {
            _mm_prefetch(reinterpret_cast<const char *>(line * 64), _MM_HINT_T1);
            if (++line >= end) {
                ++run;
                start();
            }
        }
    }
};

// The row in blocks as even as the count allows (52 columns as 7 x 6 + 2 x 5, not 8 x 6 + 4).
template <int FV>
QX_KERNEL_TARGET void staged_span(const StagedSpan &d) {
    static const BlockTable<FV> table;
    constexpr int X = kColumns<FV>;
    const FusedEpilogue *ep = d.epilogue;
    __m512 scale[FV], bias[FV];
    lanes_epilogue_vectors<FV>(ep, d.group, scale, bias);
    // Tap k = (channel c0 + k / 9, ky, kx) of column 0 in its staged row.
    const float *tap[9 * kStagedSpanChannels];
    for (int c = d.c0, k = 0; c < d.c1; ++c)
        for (int ky = 0; ky < 3; ++ky)
            for (int kx = 0; kx < 3; ++kx, ++k)
                tap[k] = d.rows[ky] + (long)(c / kStagedChannels) * d.pitch + c % kStagedChannels +
                         kx * kStagedChannels;
    const int blocks = (d.cols + X - 1) / X, base = d.cols / blocks, wider = d.cols % blocks;
    FetchWalk fetch_in(d.fetch_in, blocks), fetch_out(d.fetch_out, blocks);
    int x0 = 0;
    for (int b = 0; b < blocks; ++b) {
        fetch_in.step();
        fetch_out.step();
        const int n = base + (b < wider ? 1 : 0);
        if (n == X)
            staged_block<FV, X>(d, tap, x0, scale, bias);
        else
            table.fn[n - 1](d, tap, x0, scale, bias);
        x0 += n;
    }
}

}  // namespace

QX_KERNEL_TARGET void stage_row_avx512(const StagedRow &r, float *row) {
    const int blocks = r.channels / kStagedChannels;
    for (int b = 0; b < blocks; ++b) {
        const float *src = r.plane0 + (long)b * kStagedChannels * r.plane;
        float *dst = row + (long)b * r.pitch;
        for (int p0 = 0; p0 < r.pixels; p0 += 16, dst += 16 * kStagedChannels) {
            const int x0 = p0 - r.pad;
            // Lanes [lo, hi) lie inside the row.
            const int lo = std::clamp(-x0, 0, 16), hi = std::clamp(r.width - x0, lo, 16);
            const __mmask16 inside = static_cast<__mmask16>(first_lanes(hi) & ~first_lanes(lo));
            __m512 v[8], out[8];
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) v[i] = _mm512_maskz_loadu_ps(inside, src + i * r.plane + x0);
            transpose8x16(v, out);
#pragma GCC unroll 8
            for (int m = 0; m < 8; ++m) _mm512_storeu_ps(dst + 16 * m, out[m]);
        }
    }
}

QX_KERNEL_TARGET void staged_span_avx512(const StagedSpan &d) {
    switch ((d.group + 15) / 16) {
        case 1: staged_span<1>(d); break;
        case 2: staged_span<2>(d); break;
        case 3: staged_span<3>(d); break;
        default: staged_span<4>(d); break;
    }
}

QX_KERNEL_TARGET void pack_staged_weights_avx512(const float *weights, int filters, int K, int k0, int k1,
                                                 float *out) {
    for (int f0 = 0; f0 < filters; f0 += kStagedGroupFilters) {
        const int n = std::min(kStagedGroupFilters, filters - f0), G = (n + 15) / 16 * 16;
        float *group = out + (long)f0 * K;
        for (int fb = 0; fb < n; fb += 16)
            for (int k = k0; k < k1; k += 16) {
                // 16 filters x 16 taps, transposed: r[t] = tap k + t's 16 weights (zero past the filters).
                const __mmask16 taps = first_lanes(k1 - k);
                __m512 r[16];
#pragma GCC unroll 16
                for (int i = 0; i < 16; ++i)
                    r[i] = fb + i < n ? _mm512_maskz_loadu_ps(taps, weights + (long)(f0 + fb + i) * K + k)
                                      : _mm512_setzero_ps();
                transpose16(r);
                const int count = std::min(16, k1 - k);
                for (int t = 0; t < count; ++t) _mm512_storeu_ps(group + (long)(k + t) * G + fb, r[t]);
            }
    }
}
