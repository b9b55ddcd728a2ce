// Winograd F(4x4, 3x3) transforms on AVX2: 8 filters or channels a vector.
#include <immintrin.h>

// Only the functions marked with the attribute are compiled for the instruction set; the rest of the file, and
// every header, stays baseline code.
#define QX_KERNEL_TARGET __attribute__((target("avx2,fma")))
#include "math/conv/winograd_f4_impl.h"
#include "math/transpose8_avx.h"

namespace {

// Lane i is all ones when i < n, which is the sign bit a masked load tests: n = 3 turns on lanes 0
// to 2, and n = 8 turns on all eight.
QX_KERNEL_TARGET __m256i mask8(int n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

struct V256 {
    using T = __m256;
    static constexpr int W = 8;
    QX_KERNEL_TARGET static T load(const float *p) { return _mm256_loadu_ps(p); }
    QX_KERNEL_TARGET static void store(float *p, T v) { _mm256_storeu_ps(p, v); }
    QX_KERNEL_TARGET static T set1(float x) { return _mm256_set1_ps(x); }
    QX_KERNEL_TARGET static T zero() { return _mm256_setzero_ps(); }
    QX_KERNEL_TARGET static T add(T a, T b) { return _mm256_add_ps(a, b); }
    QX_KERNEL_TARGET static T sub(T a, T b) { return _mm256_sub_ps(a, b); }
    QX_KERNEL_TARGET static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
    QX_KERNEL_TARGET static T max(T a, T b) { return _mm256_max_ps(a, b); }
    static constexpr bool kTapBlocks = true;
    // taps[e * 8 + l] = src[l * stride + e] for e < count, lanes l < valid (zeros past them).
    QX_KERNEL_TARGET static void load_taps(const float *src, long stride, int valid, int count, float *taps) {
        for (int e0 = 0; e0 < count; e0 += 8) {
            const int n = count - e0 < 8 ? count - e0 : 8;
            const __m256i m = mask8(n);
            __m256 r[8];
            // A masked load does not touch the lanes that are off, so the last short block never
            // reads past `count` taps, and filters from `valid` on are not read at all.
            for (int l = 0; l < 8; ++l) r[l] = l < valid ? _mm256_maskload_ps(src + l * stride + e0, m) : zero();
            transpose8(r);
            // With count = 9 the second block has n = 1 and writes only taps[64] to taps[71], so
            // `taps` needs just count * 8 floats.
            for (int e = 0; e < n; ++e) store(taps + (e0 + e) * 8, r[e]);
        }
    }
    static constexpr bool kRowGroups = true;
    // Works within each 128-bit half: a becomes a0 b0 c0 d0 | a4 b4 c4 d4, and b takes elements 1
    // and 5 likewise. All four temporaries are read out before a is overwritten.
    QX_KERNEL_TARGET static void transpose4(T &a, T &b, T &c, T &d) {
        const T t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpackhi_ps(a, b);
        const T t2 = _mm256_unpacklo_ps(c, d), t3 = _mm256_unpackhi_ps(c, d);
        a = _mm256_shuffle_ps(t0, t2, 0x44);
        b = _mm256_shuffle_ps(t0, t2, 0xee);
        c = _mm256_shuffle_ps(t1, t3, 0x44);
        d = _mm256_shuffle_ps(t1, t3, 0xee);
    }
    QX_KERNEL_TARGET static void store_groups(float *p, long step, T v) {
        _mm_storeu_ps(p, _mm256_castps256_ps128(v));
        _mm_storeu_ps(p + step, _mm256_extractf128_ps(v, 1));
    }
};

// Turns planes `hw` floats apart into pixels `cp` floats apart. For C = 20 and W = 13, the 8x8
// blocks take channels 0-15 of pixels 0-7, the scalar loop pixels 8-12 of those channels, and the
// plain routine channels 16-19 of the whole row.
QX_KERNEL_TARGET void channels_last_avx2(const float *src, long hw, int C, int W, float *dst, int cp) {
    const int c_full = C / 8 * 8, x_full = W / 8 * 8;
    for (int c0 = 0; c0 < c_full; c0 += 8) {
        for (int x0 = 0; x0 < x_full; x0 += 8) {
            __m256 r[8];
            for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + (c0 + i) * hw + x0);
            transpose8(r);
            for (int x = 0; x < 8; ++x) _mm256_storeu_ps(dst + static_cast<long>(x0 + x) * cp + c0, r[x]);
        }
        for (int x = x_full; x < W; ++x)
            for (int c = c0; c < c0 + 8; ++c) dst[static_cast<long>(x) * cp + c] = src[c * hw + x];
    }
    if (c_full < C) winograd_channels_last_plain(src + c_full * hw, hw, C - c_full, W, dst + c_full, cp);
}

}  // namespace

WinogradF4Kernels winograd_f4_kernels_avx2() {
    // The values are matched by position, so their order must follow the struct. The null sits
    // where the AVX-512 table has its four-tile output function.
    return {V256::W, f4_filters<V256>, f4_filters_taps<V256>, f4_input<V256>, channels_last_avx2,
            f4_output<V256>, nullptr, f4_filters_flipped<V256>};
}
