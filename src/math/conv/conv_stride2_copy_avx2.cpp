// The stride-2 copies for AVX2: the phase split of input rows (16 floats of the row per step, dealt to both phases
// by one shuffle and one permute each) and the gather of every other float; masked loads at the borders, so no
// float outside the row is read.
#include <immintrin.h>

#include <algorithm>

#include "math/conv/conv_stride2_copy.h"
#include "math/fused_vectors.h"

#define QX_KERNEL_TARGET __attribute__((target("avx2,fma")))

namespace {

// Lanes i of [lo, hi) set, of the 8 from `first`.
QX_KERNEL_TARGET __m256i lanes_between(int lo, int hi, int first) {
    return _mm256_andnot_si256(V256::mask_of(lo - first), V256::mask_of(hi - first));
}

// Floats 0, 2, ..., 14 (odd: 1, 3, ..., 15) of the 16 in a and b, in order.
QX_KERNEL_TARGET __m256 evens(__m256 a, __m256 b) {
    const __m256 within = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(within), _MM_SHUFFLE(3, 1, 2, 0)));
}
QX_KERNEL_TARGET __m256 odds(__m256 a, __m256 b) {
    const __m256 within = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(within), _MM_SHUFFLE(3, 1, 2, 0)));
}

}  // namespace

QX_KERNEL_TARGET void split_stride2_row_avx2(const float *row, int width, int pad, int q, float *even, float *odd,
                                             long ahead) {
    for (int j0 = 0; j0 < q; j0 += 8) {
        const long x0 = 2L * j0 - pad;
        // Floats [lo, hi) of the 16 from x0 lie inside the row.
        const int lo = (int)std::clamp(-x0, 0L, 16L), hi = (int)std::clamp(width - x0, (long)lo, 16L);
        __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
        if (hi > lo) {
            const float *src = row + x0;
            if (lo == 0 && hi == 16) {
                a = _mm256_loadu_ps(src);
                b = _mm256_loadu_ps(src + 8);
            } else {
                a = _mm256_maskload_ps(src, lanes_between(lo, hi, 0));
                b = _mm256_maskload_ps(src + 8, lanes_between(lo, hi, 8));
            }
            if (ahead) {
                _mm_prefetch(reinterpret_cast<const char *>(src + lo + ahead), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char *>(src + hi - 1 + ahead), _MM_HINT_T0);
            }
        }
        const int count = std::min(8, q - j0);
        if (count == 8) {
            _mm256_storeu_ps(even + j0, evens(a, b));
            _mm256_storeu_ps(odd + j0, odds(a, b));
        } else {
            const __m256i store = V256::mask_of(count);
            _mm256_maskstore_ps(even + j0, store, evens(a, b));
            _mm256_maskstore_ps(odd + j0, store, odds(a, b));
        }
    }
}

// Every other float: whole runs of 16 while the run's last float is still the source's, the last run masked so
// that nothing past src[2 (n - 1)] is read.
QX_KERNEL_TARGET void gather_stride2_avx2(float *dst, const float *src, int n) {
    int t = 0;
    for (; t + 8 < n; t += 8)
        _mm256_storeu_ps(dst + t, evens(_mm256_loadu_ps(src + 2 * t), _mm256_loadu_ps(src + 2 * t + 8)));
    if (t < n) {
        const int count = n - t, span = 2 * count - 1;
        const __m256 a = _mm256_maskload_ps(src + 2 * t, V256::mask_of(span));
        const __m256 b = _mm256_maskload_ps(src + 2 * t + 8, V256::mask_of(span - 8));
        _mm256_maskstore_ps(dst + t, V256::mask_of(count), evens(a, b));
    }
}
