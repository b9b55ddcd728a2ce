// The packed multiply's baseline back end (SSE2, present on every x86-64 processor): 6 rows x 8 columns of C
// in 12 registers. Partial vectors go through a small buffer, since SSE has no masked loads.
#include <immintrin.h>

#include <utility>

#define QX_KERNEL_TARGET  // SSE2 is the x86-64 baseline
#include "math/gemm_kernels_impl.h"

namespace {

struct V128 {
    using T = __m128;
    using Mask = int;  // number of lanes in use
    static constexpr int W = 4;
    static T load(const float *p) { return _mm_loadu_ps(p); }
    static T loadm(const float *p, Mask n) {
        float lanes[W] = {0, 0, 0, 0};
        for (int i = 0; i < n; ++i) lanes[i] = p[i];
        return _mm_loadu_ps(lanes);
    }
    static void store(float *p, T v) { _mm_storeu_ps(p, v); }
    static void storem(float *p, Mask n, T v) {
        float lanes[W];
        _mm_storeu_ps(lanes, v);
        for (int i = 0; i < n; ++i) p[i] = lanes[i];
    }
    static T set1(float x) { return _mm_set1_ps(x); }
    static T zero() { return _mm_setzero_ps(); }
    static T add(T a, T b) { return _mm_add_ps(a, b); }
    static T mul(T a, T b) { return _mm_mul_ps(a, b); }
    static Mask mask_of(int n) { return n; }
};

constexpr int kPanel = 6, kVectors = 2;

void tile_sse(const GemmTile &t) { run_tile<V128, kPanel, kVectors>(t); }
void tile_swapped_sse(const GemmTile &t) { run_tile_swapped<V128, kPanel, kVectors>(t); }

}  // namespace

GemmKernel gemm_kernel_sse() { return {kPanel, V128::W * kVectors, tile_sse, tile_swapped_sse}; }
