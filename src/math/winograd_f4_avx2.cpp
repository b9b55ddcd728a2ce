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
    static constexpr bool kTapBlocks = false;
    static constexpr bool kRowGroups = true;
    QX_KERNEL_TARGET static void transpose4(T &a, T &b, T &c, T &d) {
        const T t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpackhi_ps(a, b);
        const T t2 = _mm256_unpacklo_ps(c, d), t3 = _mm256_unpackhi_ps(c, d);
        a = _mm256_shuffle_ps(t0, t2, 0x44);
        b = _mm256_shuffle_ps(t0, t2, 0xee);
        c = _mm256_shuffle_ps(t1, t3, 0x44);
        d = _mm256_shuffle_ps(t1, t3, 0xee);
    }
    QX_KERNEL_TARGET static void store_groups(float *p, long step, T v) {
        _mm_storeu_ps(p, _mm256_castps256_ps128(v));
        _mm_storeu_ps(p + step, _mm256_extractf128_ps(v, 1));
    }
};

}  // namespace

WinogradF4Kernels winograd_f4_kernels_avx2() {
    return {V256::W, f4_filters<V256>, f4_input<V256>, winograd_channels_last_plain, f4_output<V256>};
}
