// The fused multiply's AVX-512 kernel: 8 rows x 48 columns of C in 24 registers.
#include <immintrin.h>

#include <utility>

#pragma GCC push_options
#pragma GCC target("avx512f")

#include "math/gemm_fused_impl.h"

namespace {

struct V512 {
    using T = __m512;
    using Mask = __mmask16;
    static constexpr int W = 16;
    static T load(const float *p) { return _mm512_loadu_ps(p); }
    static T loadm(const float *p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
    static void store(float *p, T v) { _mm512_storeu_ps(p, v); }
    static void storem(float *p, Mask m, T v) { _mm512_mask_storeu_ps(p, m, v); }
    static T set1(float x) { return _mm512_set1_ps(x); }
    static T zero() { return _mm512_setzero_ps(); }
    static T fmadd(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
    static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
    static T add(T a, T b) { return _mm512_add_ps(a, b); }
    // The zero-masked form: the plain one trips a false uninitialised-value warning in GCC 12 headers.
    static T max(T a, T b) { return _mm512_maskz_max_ps(0xffff, a, b); }
    static Mask mask_of(int n) { return static_cast<Mask>((1u << n) - 1); }
};

constexpr int kRows = 8, kVectors = 3;

void tile_avx512(const FusedTile &t) { fused_tile<V512, kRows, kVectors>(t); }

}  // namespace

FusedKernelInfo gemm_fused_kernel_avx512() { return {kRows, V512::W * kVectors, tile_avx512}; }

#pragma GCC pop_options
