// The vector activations on AVX-512: 16 lanes, tails through masked loads and stores.
#include <immintrin.h>

#define QX_VECTOR_TARGET __attribute__((target("avx512f")))
#include "math/activations_vector_impl.h"

namespace {

struct V512 {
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
};

QX_VECTOR_TARGET void exp_avx512(const float *x, int n, float *out) { exp_array_lanes<V512>(x, n, out); }
QX_VECTOR_TARGET void logistic_avx512(const float *x, int n, float *out) { logistic_array_lanes<V512>(x, n, out); }
QX_VECTOR_TARGET void swish_avx512(const float *x, int n, float *sigmoid, float *out) {
    swish_array_lanes<V512>(x, n, sigmoid, out);
}
QX_VECTOR_TARGET void mish_avx512(const float *x, int n, float *keep, float *out) {
    mish_array_lanes<V512>(x, n, keep, out);
}

}  // namespace

VectorActivations vector_activations_avx512() { return {exp_avx512, logistic_avx512, swish_avx512, mish_avx512}; }
