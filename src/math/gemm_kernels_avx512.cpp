// The packed multiply's AVX-512 back end: 8 rows x 48 columns of C in 24 registers.
#include <immintrin.h>

#include <utility>

// Only the functions marked with the attribute are compiled for the instruction set (a target attribute both g++
// and clang++ accept); the rest of the file, and every header, stays baseline code.
#define QX_KERNEL_TARGET __attribute__((target("avx512f")))
#include "math/gemm_kernels_impl.h"

namespace {

struct V512 {
    using T = __m512;
    using Mask = __mmask16;
    static constexpr int W = 16;
    QX_KERNEL_TARGET static T load(const float *p) { return _mm512_loadu_ps(p); }
    QX_KERNEL_TARGET static T loadm(const float *p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
    QX_KERNEL_TARGET static void store(float *p, T v) { _mm512_storeu_ps(p, v); }
    QX_KERNEL_TARGET static void storem(float *p, Mask m, T v) { _mm512_mask_storeu_ps(p, m, v); }
    QX_KERNEL_TARGET static T set1(float x) { return _mm512_set1_ps(x); }
    QX_KERNEL_TARGET static T zero() { return _mm512_setzero_ps(); }
    QX_KERNEL_TARGET static T add(T a, T b) { return _mm512_add_ps(a, b); }
    QX_KERNEL_TARGET static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
    QX_KERNEL_TARGET static Mask mask_of(int n) { return static_cast<Mask>((1u << n) - 1); }
};

constexpr int kPanel = 8, kVectors = 3;

QX_KERNEL_TARGET void tile_avx512(const GemmTile &t) { run_tile<V512, kPanel, kVectors>(t); }
QX_KERNEL_TARGET void tile_swapped_avx512(const GemmTile &t) { run_tile_swapped<V512, kPanel, kVectors>(t); }

}  // namespace

GemmKernel gemm_kernel_avx512() { return {kPanel, V512::W * kVectors, tile_avx512, tile_swapped_avx512}; }

