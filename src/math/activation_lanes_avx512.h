// The vector activations' operations on AVX-512, for every file that computes an activation in AVX-512 registers
// and must give the bits of the vector activations (the fused multiply's mish in its register tiles). The includer
// defines QX_VECTOR_TARGET as the AVX-512 target attribute first.
#pragma once

#include <immintrin.h>

#ifndef QX_VECTOR_TARGET
#error "define QX_VECTOR_TARGET as the AVX-512 target attribute before including this header"
#endif

struct ActivationLanes512 {
    using T = __m512;
    using I = __m512i;
    static constexpr int W = 16;
    QX_VECTOR_TARGET static __mmask16 first(int n) { return static_cast<__mmask16>((1u << n) - 1); }
    QX_VECTOR_TARGET static T load(const float *p) { return _mm512_loadu_ps(p); }
    QX_VECTOR_TARGET static T loadn(const float *p, int n) { return _mm512_maskz_loadu_ps(first(n), p); }
    QX_VECTOR_TARGET static void store(float *p, T v) { _mm512_storeu_ps(p, v); }
    QX_VECTOR_TARGET static void storen(float *p, int n, T v) { _mm512_mask_storeu_ps(p, first(n), v); }
    QX_VECTOR_TARGET static T set1(float x) { return _mm512_set1_ps(x); }
    QX_VECTOR_TARGET static T fmadd(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
    QX_VECTOR_TARGET static T fnmadd(T a, T b, T c) { return _mm512_fnmadd_ps(a, b, c); }
    QX_VECTOR_TARGET static T add(T a, T b) { return _mm512_add_ps(a, b); }
    QX_VECTOR_TARGET static T sub(T a, T b) { return _mm512_sub_ps(a, b); }
    QX_VECTOR_TARGET static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
    QX_VECTOR_TARGET static T div(T a, T b) { return _mm512_div_ps(a, b); }
    // The zero-masked forms: the plain ones trip a false uninitialised-value warning in GCC 12 headers.
    QX_VECTOR_TARGET static T min(T a, T b) { return _mm512_maskz_min_ps(0xffff, a, b); }
    QX_VECTOR_TARGET static T max(T a, T b) { return _mm512_maskz_max_ps(0xffff, a, b); }
    QX_VECTOR_TARGET static T round(T a) {
        return _mm512_maskz_roundscale_ps(0xffff, a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
    QX_VECTOR_TARGET static T below(T x, T limit, T a, T b) {
        return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, limit, _CMP_LT_OQ), b, a);
    }
    QX_VECTOR_TARGET static I to_int(T a) { return _mm512_maskz_cvtps_epi32(0xffff, a); }
    QX_VECTOR_TARGET static I shift_right(I n) { return _mm512_maskz_srai_epi32(0xffff, n, 1); }
    QX_VECTOR_TARGET static I sub_int(I a, I b) { return _mm512_sub_epi32(a, b); }
    QX_VECTOR_TARGET static T pow2(I n) {
        return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(0xffff, _mm512_add_epi32(n, _mm512_set1_epi32(127)), 23));
    }
    // One instruction for the three of the power of two and its product.
    QX_VECTOR_TARGET static T scale2(T r, T k) { return _mm512_maskz_scalef_ps(0xffff, r, k); }
};
