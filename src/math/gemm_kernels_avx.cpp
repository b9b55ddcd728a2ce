// The packed multiply's AVX back end: 6 rows x 16 columns of C in 12 registers.
#include <immintrin.h>

#include <utility>

// Only the functions marked with the attribute are compiled for the instruction set (a target attribute both g++
// and clang++ accept); the rest of the file, and every header, stays baseline code.
#define QX_KERNEL_TARGET __attribute__((target("avx")))
#include "math/gemm_kernels_impl.h"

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
    QX_KERNEL_TARGET static T add(T a, T b) { return _mm256_add_ps(a, b); }
    QX_KERNEL_TARGET static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
    QX_KERNEL_TARGET static Mask mask_of(int n) {
        alignas(32) static const int lanes[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lanes + 8 - n));
    }
};

constexpr int kPanel = 6, kVectors = 2;

QX_KERNEL_TARGET void tile_avx(const GemmTile &t) { run_tile<V256, kPanel, kVectors>(t); }
QX_KERNEL_TARGET void tile_swapped_avx(const GemmTile &t) { run_tile_swapped<V256, kPanel, kVectors>(t); }

}  // namespace

GemmKernel gemm_kernel_avx() { return {kPanel, V256::W * kVectors, tile_avx, tile_swapped_avx}; }

