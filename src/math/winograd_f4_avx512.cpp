// Winograd F(4x4, 3x3) transforms on AVX-512: 16 filters or channels a vector.
#include <immintrin.h>

// Only the functions marked with the attribute are compiled for the instruction set; the rest of the file, and
// every header, stays baseline code.
#define QX_KERNEL_TARGET __attribute__((target("avx512f")))
#include "math/winograd_f4_impl.h"

namespace {

struct V512 {
    using T = __m512;
    static constexpr int W = 16;
    QX_KERNEL_TARGET static T load(const float *p) { return _mm512_loadu_ps(p); }
    QX_KERNEL_TARGET static void store(float *p, T v) { _mm512_storeu_ps(p, v); }
    QX_KERNEL_TARGET static T set1(float x) { return _mm512_set1_ps(x); }
    QX_KERNEL_TARGET static T zero() { return _mm512_setzero_ps(); }
    QX_KERNEL_TARGET static T add(T a, T b) { return _mm512_add_ps(a, b); }
    QX_KERNEL_TARGET static T sub(T a, T b) { return _mm512_sub_ps(a, b); }
    QX_KERNEL_TARGET static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
    // The zero-masked form: the plain one trips a false uninitialised-value warning in GCC 12 headers.
    QX_KERNEL_TARGET static T max(T a, T b) { return _mm512_maskz_max_ps(0xffff, a, b); }
};

}  // namespace

WinogradF4Kernels winograd_f4_kernels_avx512() {
    return {V512::W, f4_filters<V512>, f4_input<V512>, f4_output<V512>};
}
