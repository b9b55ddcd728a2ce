// The fused multiply's AVX-512 kernel: 8 rows x 48 columns of C in 24 registers.
#include <immintrin.h>

#include <utility>

// Only the functions marked with the attribute are compiled for the instruction set (a target attribute both g++
// and clang++ accept); the rest of the file, and every header, stays baseline code.
#define QX_KERNEL_TARGET __attribute__((target("avx512f")))
#include "math/fused_vectors.h"
#include "math/gemm_fused_impl.h"
#include "math/conv/panel_rows.h"
#include "math/transpose16_avx512.h"
#define QX_VECTOR_TARGET QX_KERNEL_TARGET
// The vector activations' own AVX-512 operations, so that mish in the register tiles gives the bits of
// mish_array_vector.
#include "math/activation_lanes_avx512.h"
#include "math/activations_vector_impl.h"

namespace {

template <>
struct FusedMish<V512> {
    static constexpr bool kAvailable = true;
    QX_KERNEL_TARGET static __m512 lanes(__m512 x) { return mish_lanes<ActivationLanes512>(x); }
};

template <>
struct FusedStream<V512> {
    static constexpr bool kAvailable = true;
    QX_KERNEL_TARGET static void line(float *p, __m512 x) { _mm512_stream_ps(p, x); }
    static void fence() { _mm_sfence(); }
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

namespace {

// Pairs of floats move together as doubles.
QX_KERNEL_TARGET __m512 lo(__m512 x, __m512 y) {
    return _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(0xff, _mm512_castps_pd(x), _mm512_castps_pd(y)));
}
QX_KERNEL_TARGET __m512 hi(__m512 x, __m512 y) {
    return _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(0xff, _mm512_castps_pd(x), _mm512_castps_pd(y)));
}

}  // namespace

// Row after row, each row's whole panels copied a vector at a time (copy_panel_rows_avx512): a call of the library
// copy per 48-float piece of a row cost as much as the copy itself (the packing was 7% of a 1x1 layer's time with B
// in L2). The row this many ahead is asked into the cache as each row is copied: a tile's row of B is one run of a
// few KB, too short for the hardware prefetchers to get ahead of, and a shallow 1x1 layer's packing waited on every
// first line (one thread: the residual detector's 32 -> 16 layer at 104x104 1.04x-1.06x faster in the network,
// 1.37x with B from memory; the large detector's 1x1 shapes 1.0x-1.07x).
constexpr int kAheadRows = 4;
QX_KERNEL_TARGET void pack_matrix_rows_avx512(const float *B, long ldb, int kc, int cols, int nr, float *out) {
    const long panel_size = static_cast<long>(kc) * nr;
    const int whole = cols / nr * nr, rest = cols - whole;
    const int rest_vectors = rest / 16, tail = rest % 16;
    const __mmask16 tail_mask = static_cast<__mmask16>((1u << tail) - 1);
    const __m512 zero = _mm512_setzero_ps();
    for (int k = 0; k < kc; ++k) {
        const float *src = B + k * ldb;
        float *dst = out + static_cast<long>(k) * nr;
        if (k + kAheadRows < kc)
            for (int x = 0; x < cols; x += 16)
                _mm_prefetch(reinterpret_cast<const char *>(src + kAheadRows * ldb + x), _MM_HINT_T0);
        copy_panel_rows_avx512(dst, panel_size, src, nr, whole / nr);
        dst += static_cast<long>(whole / nr) * panel_size;
        if (!rest) continue;
        int v = 0;
        for (; v < rest_vectors * 16; v += 16) _mm512_storeu_ps(dst + v, _mm512_loadu_ps(src + whole + v));
        if (tail) {
            _mm512_storeu_ps(dst + v, _mm512_maskz_loadu_ps(tail_mask, src + whole + v));
            v += 16;
        }
        for (; v < nr; v += 16) _mm512_storeu_ps(dst + v, zero);
    }
}

// Whole 16 x 16 blocks are loaded row by row (each row sequential, so the prefetchers follow all 16), transposed
// in registers and written a vector per depth; a ragged tail of depths takes one gather each.
QX_KERNEL_TARGET void pack_transposed16_avx512(const float *S, long lds, int kc, int nr, float *out) {
    int k = 0;
    for (; k + 16 <= kc; k += 16) {
        __m512 r[16];
        for (int c = 0; c < 16; ++c) r[c] = _mm512_loadu_ps(S + c * lds + k);
        transpose16(r);
        for (int q = 0; q < 16; ++q) _mm512_storeu_ps(out + static_cast<long>(k + q) * nr, r[q]);
    }
    const __m512i rows = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                            _mm512_set1_epi32(static_cast<int>(lds)));
    const __m512 zero = _mm512_setzero_ps();  // the masked form: g++ warns of the plain gather's unset source
    for (; k < kc; ++k)
        _mm512_storeu_ps(out + static_cast<long>(k) * nr, _mm512_mask_i32gather_ps(zero, 0xffff, rows, S + k, 4));
}

// Sixteen depths of the eight rows at a time: the rows loaded whole, transposed in registers (pairs of rows, then
// quads, then the two halves, a 128-bit lane per quad of rows and depth), two depths of all eight rows per store.
QX_KERNEL_TARGET void pack_rows8_avx512(const float *A, long lda, int kc, float *out) {
    // Lanes 0, 1 of the first source with lanes 0, 1 of the second, interleaved: a0 b0 a1 b1 (and 2, 3 likewise).
    const __m512i low_lanes = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    const __m512i high_lanes = _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
    int k = 0;
    for (; k + 16 <= kc; k += 16) {
        __m512 r[8];
        for (int i = 0; i < 8; ++i) r[i] = _mm512_loadu_ps(A + i * lda + k);
        // Pairs: in 128-bit lane L, rows 2p, 2p + 1 at depths 4L, 4L + 1 (lo) and 4L + 2, 4L + 3 (hi).
        __m512 p[8];
        for (int i = 0; i < 4; ++i) {
            p[2 * i] = _mm512_maskz_unpacklo_ps(0xffff, r[2 * i], r[2 * i + 1]);
            p[2 * i + 1] = _mm512_maskz_unpackhi_ps(0xffff, r[2 * i], r[2 * i + 1]);
        }
        // Quads: x[g][j] holds in lane L rows 4g .. 4g + 3 at depth 4L + j.
        __m512 x[2][4];
        for (int g = 0; g < 2; ++g)
            for (int h = 0; h < 2; ++h) {
                x[g][2 * h] = lo(p[4 * g + h], p[4 * g + 2 + h]);
                x[g][2 * h + 1] = hi(p[4 * g + h], p[4 * g + 2 + h]);
            }
        // Halves side by side: y[j][0] holds lanes (rows 0-3, rows 4-7) of depths 4L + j for L = 0, 1; y[j][1]
        // for L = 2, 3.
        for (int L2 = 0; L2 < 2; ++L2) {
            __m512 y[4];
            for (int j = 0; j < 4; ++j)
                y[j] = _mm512_maskz_permutex2var_ps(0xffff, x[0][j], L2 ? high_lanes : low_lanes, x[1][j]);
            // Depths 4L + j and 4L + j + 1 (j = 0, 2) of all eight rows, for the two depth quads L of this half.
            for (int L = 0; L < 2; ++L)
                for (int j = 0; j < 4; j += 2) {
                    // The immediate must be a constant in unoptimized builds too.
                    const __m512 v = L ? _mm512_maskz_shuffle_f32x4(0xffff, y[j], y[j + 1], 0xee)
                                       : _mm512_maskz_shuffle_f32x4(0xffff, y[j], y[j + 1], 0x44);
                    _mm512_storeu_ps(out + static_cast<long>(k + 4 * (2 * L2 + L) + j) * 8, v);
                }
        }
    }
    for (; k < kc; ++k)
        for (int i = 0; i < 8; ++i) out[k * 8 + i] = A[i * lda + k];
}
