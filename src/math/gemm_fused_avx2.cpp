// The fused multiply's AVX2/FMA kernel: 4 rows x 24 columns of C in 12 registers.
#include <immintrin.h>

#include <utility>

// Only the functions marked with the attribute are compiled for the instruction set (a target attribute both g++
// and clang++ accept); the rest of the file, and every header, stays baseline code.
#define QX_KERNEL_TARGET __attribute__((target("avx2,fma")))
#include "math/gemm_fused_impl.h"

namespace {

struct V256 {
    using T = __m256;
    using Mask = __m256i;
    static constexpr int W = 8;
    QX_KERNEL_TARGET static T load(const float *p) { return _mm256_loadu_ps(p); }
    QX_KERNEL_TARGET static T loadm(const float *p, Mask m) { return _mm256_maskload_ps(p, m); }
    QX_KERNEL_TARGET static void store(float *p, T v) { _mm256_storeu_ps(p, v); }
    QX_KERNEL_TARGET static void storem(float *p, Mask m, T v) { _mm256_maskstore_ps(p, m, v); }
    QX_KERNEL_TARGET static T set1(float x) { return _mm256_set1_ps(x); }
    QX_KERNEL_TARGET static T zero() { return _mm256_setzero_ps(); }
    QX_KERNEL_TARGET static T fmadd(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
    QX_KERNEL_TARGET static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
    QX_KERNEL_TARGET static T add(T a, T b) { return _mm256_add_ps(a, b); }
    QX_KERNEL_TARGET static T max(T a, T b) { return _mm256_max_ps(a, b); }
    QX_KERNEL_TARGET static Mask mask_of(int n) {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
};

constexpr int kRows = 4, kVectors = 3;

QX_KERNEL_TARGET void tile_avx2(const FusedTile &t) { fused_tile<V256, kRows, kVectors>(t); }

}  // namespace

FusedKernelInfo gemm_fused_kernel_avx2() { return {kRows, V256::W * kVectors, tile_avx2}; }

