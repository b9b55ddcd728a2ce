// Winograd F(4x4, 3x3) transforms on AVX2: 8 filters or channels a vector.
#include <immintrin.h>

// Only the functions marked with the attribute are compiled for the instruction set; the rest of the file, and
// every header, stays baseline code.
#define QX_KERNEL_TARGET __attribute__((target("avx2,fma")))
#include "math/winograd_f4_impl.h"

namespace {

struct V256 {
    using T = __m256;
    static constexpr int W = 8;
    QX_KERNEL_TARGET static T load(const float *p) { return _mm256_loadu_ps(p); }
    QX_KERNEL_TARGET static void store(float *p, T v) { _mm256_storeu_ps(p, v); }
    QX_KERNEL_TARGET static T set1(float x) { return _mm256_set1_ps(x); }
    QX_KERNEL_TARGET static T zero() { return _mm256_setzero_ps(); }
    QX_KERNEL_TARGET static T add(T a, T b) { return _mm256_add_ps(a, b); }
    QX_KERNEL_TARGET static T sub(T a, T b) { return _mm256_sub_ps(a, b); }
    QX_KERNEL_TARGET static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
    QX_KERNEL_TARGET static T max(T a, T b) { return _mm256_max_ps(a, b); }
};

}  // namespace

WinogradF4Kernels winograd_f4_kernels_avx2() { return {V256::W, f4_filters<V256>, f4_input<V256>, f4_output<V256>}; }
