// Max-pool planes on AVX2: see maxpool_avx2.h.
#include "math/maxpool_avx2.h"

#include <immintrin.h>

#include <cfloat>

#include "math/fused_vectors.h"

#define QX_AVX2 __attribute__((target("avx2,fma")))

namespace {

QX_AVX2 inline void take8(__m256 c, __m256 &best) { best = _mm256_max_ps(c, best); }
QX_AVX2 inline void take8(__m256 c, __m256i at, __m256 &best, __m256i &best_at) {
    const __m256 greater = _mm256_cmp_ps(c, best, _CMP_GT_OQ);
    best = _mm256_blendv_ps(best, c, greater);
    best_at = _mm256_castps_si256(
        _mm256_blendv_ps(_mm256_castsi256_ps(best_at), _mm256_castsi256_ps(at), greater));
}

// The 8 outputs of 16 input columns of the window rows (a: the first 8 columns, b: the next 8): each row's columns
// split into even and odd ones by one shuffle each, the outputs in the order of the shuffle's 128-bit halves
// (columns 0 2 8 10 | 4 6 12 14) until one permute before the store. at0: the indexes of the upper row's even
// columns in that order.
struct Pooled8 {
    __m256 best;
    __m256i at;
};
QX_AVX2 inline __attribute__((always_inline)) Pooled8 pool8(__m256 a0, __m256 b0, __m256 a1, __m256 b1, __m256i at0,
                                                            int w, bool with_at) {
    const __m256 e0 = _mm256_shuffle_ps(a0, b0, 0x88), o0 = _mm256_shuffle_ps(a0, b0, 0xdd);
    const __m256 e1 = _mm256_shuffle_ps(a1, b1, 0x88), o1 = _mm256_shuffle_ps(a1, b1, 0xdd);
    Pooled8 r{_mm256_set1_ps(-FLT_MAX), _mm256_set1_epi32(-1)};
    if (!with_at) {
        take8(e0, r.best);
        take8(o0, r.best);
        take8(e1, r.best);
        take8(o1, r.best);
    } else {
        const __m256i one = _mm256_set1_epi32(1), at1 = _mm256_add_epi32(at0, _mm256_set1_epi32(w));
        take8(e0, at0, r.best, r.at);
        take8(o0, _mm256_add_epi32(at0, one), r.best, r.at);
        take8(e1, at1, r.best, r.at);
        take8(o1, _mm256_add_epi32(at1, one), r.best, r.at);
    }
    r.best = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(r.best), 0xd8));
    r.at = _mm256_permute4x64_epi64(r.at, 0xd8);
    return r;
}

// Input columns x .. x+7 of a row, the lowest float past its last column (which never wins).
QX_AVX2 inline __m256 load_columns(const float *r, int x, int w) {
    const __m256i inside = V256::mask_of(w - x);
    return _mm256_blendv_ps(_mm256_set1_ps(-FLT_MAX), _mm256_maskload_ps(r + x, inside), _mm256_castsi256_ps(inside));
}

// One output row; its last outputs (past the last whole 16 input columns) by masked loads and stores.
QX_AVX2 void pool2x2_row(const float *r0, const float *r1, int w, int out_w, int row_base, float *out, int *idx) {
    // On wide maps the lines 4 KB ahead of the row pair (r1 follows r0) asked for now: the pool reads its input
    // once, from beyond L2 where a layer before has just written it.
    constexpr int kFetchAhead = 1024, kFetchWidth = 64;
    if (w >= kFetchWidth)
        for (int k = 0; k < 2 * w; k += 16)
            _mm_prefetch(reinterpret_cast<const char *>(r0 + kFetchAhead + k), _MM_HINT_T0);
    const __m256i even_at = _mm256_setr_epi32(0, 2, 8, 10, 4, 6, 12, 14);
    const bool with_at = idx != nullptr;
    int j = 0;
    for (; 2 * j + 16 <= w && j + 8 <= out_w; j += 8) {
        const int x = 2 * j;
        const Pooled8 r = pool8(_mm256_loadu_ps(r0 + x), _mm256_loadu_ps(r0 + x + 8), _mm256_loadu_ps(r1 + x),
                                _mm256_loadu_ps(r1 + x + 8),
                                _mm256_add_epi32(_mm256_set1_epi32(row_base + x), even_at), w, with_at);
        _mm256_storeu_ps(out + j, r.best);
        if (with_at) _mm256_storeu_si256(reinterpret_cast<__m256i *>(idx + j), r.at);
    }
    for (; j < out_w; j += 8) {
        const int x = 2 * j;
        const Pooled8 r = pool8(load_columns(r0, x, w), load_columns(r0, x + 8, w), load_columns(r1, x, w),
                                load_columns(r1, x + 8, w),
                                _mm256_add_epi32(_mm256_set1_epi32(row_base + x), even_at), w, with_at);
        const __m256i keep = V256::mask_of(out_w - j);
        _mm256_maskstore_ps(out + j, keep, r.best);
        if (with_at) _mm256_maskstore_epi32(idx + j, keep, r.at);
    }
}

}  // namespace

void maxpool2x2_rows_avx2(const float *in, int w, int out_w, int rows, int base, float *out, int *idx) {
    for (int i = 0; i < rows; ++i) {
        const long first = static_cast<long>(2 * i) * w;
        pool2x2_row(in + first, in + first + w, w, out_w, base + static_cast<int>(first), out + static_cast<long>(i) * out_w,
                    idx ? idx + static_cast<long>(i) * out_w : nullptr);
    }
}

QX_AVX2 void maxpool_stride1_plane_avx2(const float *in, int w, int h, int size, int sy, int off, int out_w,
                                        int out_h, float *out, float *row, float *maxima, int stride) {
    const __m256 lowest = _mm256_set1_ps(-FLT_MAX);
    const int bordered = stride - 1 + size;
    for (int y = 0; y < h; ++y) {
        // The input row with the lowest float on both sides (entry k is column k - off): no bounds in the windows.
        for (int k = 0; k < bordered; k += 8) _mm256_storeu_ps(row + k, lowest);
        const float *src = in + static_cast<long>(y) * w;
        int x = 0;
        for (; x + 8 <= w; x += 8) _mm256_storeu_ps(row + off + x, _mm256_loadu_ps(src + x));
        const __m256i rest = V256::mask_of(w - x);
        _mm256_maskstore_ps(row + off + x, rest, _mm256_maskload_ps(src + x, rest));
        float *value = maxima + static_cast<long>(y) * stride;
        for (int j = 0; j < stride; j += 8) {
            __m256 best = lowest;
            for (int m = 0; m < size; ++m) take8(_mm256_loadu_ps(row + j + m), best);
            _mm256_storeu_ps(value + j, best);
        }
    }
    for (int i = 0; i < out_h; ++i) {
        float *o = out + static_cast<long>(i) * out_w;
        for (int j = 0; j < out_w; j += 8) {
            __m256 best = lowest;
            for (int n = 0; n < size; ++n) {
                const int y = i * sy - off + n;
                if (y < 0 || y >= h) continue;
                take8(_mm256_loadu_ps(maxima + static_cast<long>(y) * stride + j), best);
            }
            if (j + 8 <= out_w) _mm256_storeu_ps(o + j, best);
            else _mm256_maskstore_ps(o + j, V256::mask_of(out_w - j), best);
        }
    }
}
