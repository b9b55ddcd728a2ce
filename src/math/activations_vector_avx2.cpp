// The vector activations on AVX2 with FMA: 8 lanes, tails through masked loads and stores.
#include <immintrin.h>

// Fits the shared activation templates to 256-bit registers and hands the resulting routines to
// the caller as one table. The array templates cut the input into vectors of eight, run each
// through the operations defined here, and use the masked forms for what is left over. Every
// operation has to carry the target attribute, which the included header also demands, so the
// macro comes first. Calling through the table needs a processor with AVX2 and FMA.
#define QX_VECTOR_TARGET __attribute__((target("avx2,fma")))
#include "math/activations_vector_impl.h"

namespace {

struct V256 {
    using T = __m256;
    using I = __m256i;
    static constexpr int W = 8;
    // Lane i is all ones where i < n, and the masked moves look at its top bit: n = 3 selects
    // lanes 0 to 2.
    QX_VECTOR_TARGET static I first(int n) {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    QX_VECTOR_TARGET static T load(const float *p) { return _mm256_loadu_ps(p); }
    QX_VECTOR_TARGET static T loadn(const float *p, int n) { return _mm256_maskload_ps(p, first(n)); }
    QX_VECTOR_TARGET static void store(float *p, T v) { _mm256_storeu_ps(p, v); }
    // Memory past the first n floats is left untouched, so a tail cannot write beyond the array.
    QX_VECTOR_TARGET static void storen(float *p, int n, T v) { _mm256_maskstore_ps(p, first(n), v); }
    QX_VECTOR_TARGET static T set1(float x) { return _mm256_set1_ps(x); }
    QX_VECTOR_TARGET static T fmadd(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
    QX_VECTOR_TARGET static T fnmadd(T a, T b, T c) { return _mm256_fnmadd_ps(a, b, c); }
    QX_VECTOR_TARGET static T add(T a, T b) { return _mm256_add_ps(a, b); }
    QX_VECTOR_TARGET static T sub(T a, T b) { return _mm256_sub_ps(a, b); }
    QX_VECTOR_TARGET static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
    QX_VECTOR_TARGET static T div(T a, T b) { return _mm256_div_ps(a, b); }
    QX_VECTOR_TARGET static T min(T a, T b) { return _mm256_min_ps(a, b); }
    QX_VECTOR_TARGET static T max(T a, T b) { return _mm256_max_ps(a, b); }
    QX_VECTOR_TARGET static T round(T a) { return _mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
    // The ordered compare is false for NaN, which therefore takes b.
    QX_VECTOR_TARGET static T below(T x, T limit, T a, T b) {
        return _mm256_blendv_ps(b, a, _mm256_cmp_ps(x, limit, _CMP_LT_OQ));
    }
    QX_VECTOR_TARGET static I to_int(T a) { return _mm256_cvtps_epi32(a); }
    // Arithmetic shift, so negatives round down: -149 splits into -75 and -74, both within pow2's
    // range.
    QX_VECTOR_TARGET static I shift_right(I n) { return _mm256_srai_epi32(n, 1); }
    QX_VECTOR_TARGET static I sub_int(I a, I b) { return _mm256_sub_epi32(a, b); }
    // Builds the float from its exponent field: n = 3 gives 130 << 23, which is 8.0. Holds for n
    // from -126 to 127.
    QX_VECTOR_TARGET static T pow2(I n) {
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n, _mm256_set1_epi32(127)), 23));
    }
    QX_VECTOR_TARGET static T scale2(T r, T k) { return _mm256_mul_ps(r, pow2(to_int(k))); }
};

QX_VECTOR_TARGET void exp_avx2(const float *x, int n, float *out) { exp_array_lanes<V256>(x, n, out); }
QX_VECTOR_TARGET void logistic_avx2(const float *x, int n, float *out) { logistic_array_lanes<V256>(x, n, out); }
QX_VECTOR_TARGET void swish_avx2(const float *x, int n, float *sigmoid, float *out) {
    swish_array_lanes<V256>(x, n, sigmoid, out);
}
QX_VECTOR_TARGET void mish_avx2(const float *x, int n, float *keep, float *out) {
    mish_array_lanes<V256>(x, n, keep, out);
}

}  // namespace

VectorActivations vector_activations_avx2() { return {exp_avx2, logistic_avx2, swish_avx2, mish_avx2}; }
