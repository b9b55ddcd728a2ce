// The packed multiply's AVX back end: 6 rows x 16 columns of C in 12 registers.
#include <immintrin.h>

#include <utility>

#pragma GCC push_options
#pragma GCC target("avx")

#include "math/gemm_kernels_impl.h"

namespace {

struct V256 {
    using T = __m256;
    using Mask = __m256i;
    static constexpr int W = 8;
    static T load(const float *p) { return _mm256_loadu_ps(p); }
    static T loadm(const float *p, Mask m) { return _mm256_maskload_ps(p, m); }
    static void store(float *p, T v) { _mm256_storeu_ps(p, v); }
    static void storem(float *p, Mask m, T v) { _mm256_maskstore_ps(p, m, v); }
    static T set1(float x) { return _mm256_set1_ps(x); }
    static T zero() { return _mm256_setzero_ps(); }
    static T add(T a, T b) { return _mm256_add_ps(a, b); }
    static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
    static Mask mask_of(int n) {
        alignas(32) static const int lanes[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lanes + 8 - n));
    }
};

constexpr int kPanel = 6, kVectors = 2;

void tile_avx(const GemmTile &t) { run_tile<V256, kPanel, kVectors>(t); }
void tile_swapped_avx(const GemmTile &t) { run_tile_swapped<V256, kPanel, kVectors>(t); }

}  // namespace

GemmKernel gemm_kernel_avx() { return {kPanel, V256::W * kVectors, tile_avx, tile_swapped_avx}; }

#pragma GCC pop_options
