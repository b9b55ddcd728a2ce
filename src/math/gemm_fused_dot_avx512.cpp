// The connected layer's dot product on AVX-512: the 16 running partial sums in one register.
#include <immintrin.h>

#include "math/gemm_fused.h"

__attribute__((target("avx512f"))) float dot16_avx512(const float *a, const float *b, int K) {
    __m512 sums = _mm512_setzero_ps();
    int k = 0;
    // A multiply, then an add (never fused), as the plain loop computes each lane.
    for (; k + 16 <= K; k += 16)
        sums = _mm512_add_ps(sums, _mm512_mul_ps(_mm512_loadu_ps(a + k), _mm512_loadu_ps(b + k)));
    if (k < K) {
        // The tail touches only its own lanes: the others keep their sums bit for bit (even a negative zero).
        const __mmask16 tail = static_cast<__mmask16>((1u << (K - k)) - 1);
        const __m512 product = _mm512_mul_ps(_mm512_maskz_loadu_ps(tail, a + k), _mm512_maskz_loadu_ps(tail, b + k));
        sums = _mm512_mask_add_ps(sums, tail, sums, product);
    }
    alignas(64) float part[16];
    _mm512_store_ps(part, sums);
    return dot16_reduce(part);
}
