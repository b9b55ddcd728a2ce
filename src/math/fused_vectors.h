// The vector types the fused kernels are written over (the fused multiply and the direct convolution): one
// float, eight floats of AVX2/FMA and sixteen of AVX-512. Each member carries its own target attribute, so any
// file may include this header and only the kernels compiled for that instruction set call the wide ones.
// Internal linkage only.
#pragma once

#include <immintrin.h>

namespace {

// The plain kernel: single floats, each product and sum rounded separately.
struct V1 {
    using T = float;
    using Mask = int;
    static constexpr int W = 1;
    static T load(const float *p) { return *p; }
    static T loadm(const float *p, Mask) { return *p; }
    static void store(float *p, T v) { *p = v; }
    static void storem(float *p, Mask, T v) { *p = v; }
    static T set1(float x) { return x; }
    static T zero() { return 0.0f; }
    static T fmadd(T a, T b, T c) { return a * b + c; }
    static T mul(T a, T b) { return a * b; }
    static T add(T a, T b) { return a + b; }
    static T max(T a, T b) { return a > b ? a : b; }
    static Mask mask_of(int) { return 1; }
};

#define QX_AVX2_TARGET __attribute__((target("avx2,fma")))
struct V256 {
    using T = __m256;
    using Mask = __m256i;
    static constexpr int W = 8;
    QX_AVX2_TARGET static T load(const float *p) { return _mm256_loadu_ps(p); }
    QX_AVX2_TARGET static T loadm(const float *p, Mask m) { return _mm256_maskload_ps(p, m); }
    QX_AVX2_TARGET static void store(float *p, T v) { _mm256_storeu_ps(p, v); }
    QX_AVX2_TARGET static void storem(float *p, Mask m, T v) { _mm256_maskstore_ps(p, m, v); }
    QX_AVX2_TARGET static T set1(float x) { return _mm256_set1_ps(x); }
    QX_AVX2_TARGET static T zero() { return _mm256_setzero_ps(); }
    QX_AVX2_TARGET static T fmadd(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
    QX_AVX2_TARGET static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
    QX_AVX2_TARGET static T add(T a, T b) { return _mm256_add_ps(a, b); }
    QX_AVX2_TARGET static T max(T a, T b) { return _mm256_max_ps(a, b); }
    QX_AVX2_TARGET static Mask mask_of(int n) {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
};
#undef QX_AVX2_TARGET

#define QX_AVX512_TARGET __attribute__((target("avx512f")))
struct V512 {
    using T = __m512;
    using Mask = __mmask16;
    static constexpr int W = 16;
    QX_AVX512_TARGET static T load(const float *p) { return _mm512_loadu_ps(p); }
    QX_AVX512_TARGET static T loadm(const float *p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
    QX_AVX512_TARGET static void store(float *p, T v) { _mm512_storeu_ps(p, v); }
    QX_AVX512_TARGET static void storem(float *p, Mask m, T v) { _mm512_mask_storeu_ps(p, m, v); }
    QX_AVX512_TARGET static T set1(float x) { return _mm512_set1_ps(x); }
    QX_AVX512_TARGET static T zero() { return _mm512_setzero_ps(); }
    QX_AVX512_TARGET static T fmadd(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
    QX_AVX512_TARGET static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
    QX_AVX512_TARGET static T add(T a, T b) { return _mm512_add_ps(a, b); }
    // The zero-masked form: the plain one trips a false uninitialised-value warning in GCC 12 headers.
    QX_AVX512_TARGET static T max(T a, T b) { return _mm512_maskz_max_ps(0xffff, a, b); }
    QX_AVX512_TARGET static Mask mask_of(int n) { return static_cast<Mask>((1u << n) - 1); }
};
#undef QX_AVX512_TARGET

}  // namespace
