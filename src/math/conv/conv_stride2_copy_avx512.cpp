// The phase split of stride-2 input rows for AVX-512: 32 floats of the row per step, dealt to both phases by two
// permutes; masked loads at the borders, so no column outside the row is read.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "math/conv/conv_stride2_copy.h"

#define QX_KERNEL_TARGET __attribute__((target("avx512f")))

QX_KERNEL_TARGET void split_stride2_row_avx512(const float *row, int width, int pad, int q, float *even, float *odd,
                                               long ahead) {
    const __m512i pick_even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i pick_odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    for (int j0 = 0; j0 < q; j0 += 16) {
        const long x0 = 2L * j0 - pad;
        // Floats [lo, hi) of the 32 from x0 lie inside the row.
        const int lo = (int)std::clamp(-x0, 0L, 32L), hi = (int)std::clamp(width - x0, (long)lo, 32L);
        const uint64_t inside = ((hi == 32 ? ~0ULL : (1ULL << hi) - 1) >> lo) << lo;
        __m512 a = _mm512_setzero_ps(), b = _mm512_setzero_ps();
        if (hi > lo) {
            const float *src = row + x0;
            a = _mm512_maskz_loadu_ps(static_cast<__mmask16>(inside), src);
            b = _mm512_maskz_loadu_ps(static_cast<__mmask16>(inside >> 16), src + 16);
            if (ahead) {
                _mm_prefetch(reinterpret_cast<const char *>(src + lo + ahead), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char *>(src + hi - 1 + ahead), _MM_HINT_T0);
            }
        }
        const int count = std::min(16, q - j0);
        const __mmask16 store = static_cast<__mmask16>((1u << count) - 1);
        _mm512_mask_storeu_ps(even + j0, store, _mm512_permutex2var_ps(a, pick_even, b));
        _mm512_mask_storeu_ps(odd + j0, store, _mm512_permutex2var_ps(a, pick_odd, b));
    }
}
