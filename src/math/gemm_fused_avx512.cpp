// The fused multiply's AVX-512 kernel: 8 rows x 48 columns of C in 24 registers.
#include <immintrin.h>

#include <utility>

// Only the functions marked with the attribute are compiled for the instruction set (a target attribute both g++
// and clang++ accept); the rest of the file, and every header, stays baseline code.
#define QX_KERNEL_TARGET __attribute__((target("avx512f")))
#include "math/gemm_fused_impl.h"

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
    QX_KERNEL_TARGET static T fmadd(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
    QX_KERNEL_TARGET static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
    QX_KERNEL_TARGET static T add(T a, T b) { return _mm512_add_ps(a, b); }
    // The zero-masked form: the plain one trips a false uninitialised-value warning in GCC 12 headers.
    QX_KERNEL_TARGET static T max(T a, T b) { return _mm512_maskz_max_ps(0xffff, a, b); }
    QX_KERNEL_TARGET static Mask mask_of(int n) { return static_cast<Mask>((1u << n) - 1); }
};

constexpr int kRows = 8, kVectors = 3;

QX_KERNEL_TARGET void tile_avx512(const FusedTile &t) { fused_tile<V512, kRows, kVectors>(t); }

}  // namespace

FusedKernelInfo gemm_fused_kernel_avx512() { return {kRows, V512::W * kVectors, tile_avx512}; }

QX_KERNEL_TARGET void gather_stride2_avx512(float *dst, const float *src, int n) {
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    for (int t = 0; t < n; t += 16) {
        const int count = n - t < 16 ? n - t : 16;
        const int span = 2 * count - 1;  // floats the count outputs need
        const __mmask16 lo = static_cast<__mmask16>(span >= 16 ? 0xffff : (1u << span) - 1);
        const __mmask16 hi = static_cast<__mmask16>(span <= 16 ? 0 : (1u << (span - 16)) - 1);
        const __m512 a = _mm512_maskz_loadu_ps(lo, src + 2 * t);
        const __m512 b = _mm512_maskz_loadu_ps(hi, src + 2 * t + 16);
        _mm512_mask_storeu_ps(dst + t, static_cast<__mmask16>((1u << count) - 1),
                              _mm512_maskz_permutex2var_ps(0xffff, a, even, b));
    }
}


// One gather per depth: the 16 rows are read in step, each row sequentially, so the hardware prefetchers follow
// them, and the panel is written a whole vector at a time.
QX_KERNEL_TARGET void pack_transposed16_avx512(const float *S, long lds, int kc, int nr, float *out) {
    const __m512i rows = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                            _mm512_set1_epi32(static_cast<int>(lds)));
    const __m512 zero = _mm512_setzero_ps();  // the masked form: g++ warns of the plain gather's unset source
    for (int k = 0; k < kc; ++k)
        _mm512_storeu_ps(out + static_cast<long>(k) * nr, _mm512_mask_i32gather_ps(zero, 0xffff, rows, S + k, 4));
}
