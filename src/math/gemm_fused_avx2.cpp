// The fused multiply's AVX2/FMA kernel: 4 rows x 24 columns of C in 12 registers.
#include <immintrin.h>

#include <algorithm>
#include <utility>

// Only the functions marked with the attribute are compiled for the instruction set (a target attribute both g++
// and clang++ accept); the rest of the file, and every header, stays baseline code.
#define QX_KERNEL_TARGET __attribute__((target("avx2,fma")))
#include "math/fused_vectors.h"
#include "math/gemm_fused_impl.h"
#include "math/transpose8_avx.h"

namespace {

constexpr int kRows = 4, kVectors = 3;

QX_KERNEL_TARGET void tile_avx2(const FusedTile &t) { fused_tile<V256, kRows, kVectors>(t); }

}  // namespace

FusedKernelInfo gemm_fused_kernel_avx2() { return {kRows, V256::W * kVectors, tile_avx2}; }

// Whole 8 x 8 blocks are loaded row by row, transposed in registers and written a vector per depth; a ragged tail
// of depths one float at a time. Where the multiply's packing copied every float on its own, the backward of 1x1
// layers with batch normalization at batch 8 on one thread ran 1.25x faster for 256 into 128 filters at 26x26 and
// 512 into 256 at 13x13 (batch 16), 1.18x for 64 into 32 at 104x104, and the Winograd weight gradient's products
// 1.03x-1.05x (best of 6-8 alternating runs, AMD EPYC, Zen 3).
QX_KERNEL_TARGET void pack_transposed8_avx2(const float *S, long lds, int kc, int nr, float *out) {
    int k = 0;
    for (; k + 8 <= kc; k += 8) {
        __m256 r[8];
        for (int c = 0; c < 8; ++c) r[c] = _mm256_loadu_ps(S + c * lds + k);
        transpose8(r);
        for (int q = 0; q < 8; ++q) _mm256_storeu_ps(out + static_cast<long>(k + q) * nr, r[q]);
    }
    for (; k < kc; ++k)
        for (int c = 0; c < 8; ++c) out[static_cast<long>(k) * nr + c] = S[c * lds + k];
}

namespace {

// R vectors of rows [i0, i0 + 8R) of column j (the last vector's rows from `valid` on masked off).
template <int R>
QX_KERNEL_TARGET void column_rows_avx2(int K, const float *At, long ldat, const float *B, long ldb, float *C, long ldc,
                                       bool accumulate, int i0, int valid, int j) {
    const __m256i mask = V256::mask_of(valid);
    __m256 acc[R];
    for (int r = 0; r < R; ++r) {
        alignas(32) float start[8] = {};
        if (accumulate)
            for (int l = 0; l < 8 && (r < R - 1 || l < valid); ++l) start[l] = C[(long)(i0 + 8 * r + l) * ldc + j];
        acc[r] = _mm256_load_ps(start);
    }
    for (int k = 0; k < K; ++k) {
        const __m256 b = _mm256_broadcast_ss(B + (long)k * ldb + j);
        const float *a = At + (long)k * ldat + i0;
        for (int r = 0; r < R - 1; ++r) acc[r] = _mm256_fmadd_ps(_mm256_loadu_ps(a + 8 * r), b, acc[r]);
        acc[R - 1] = _mm256_fmadd_ps(_mm256_maskload_ps(a + 8 * (R - 1), mask), b, acc[R - 1]);
    }
    for (int r = 0; r < R; ++r) {
        alignas(32) float sums[8];
        _mm256_store_ps(sums, acc[r]);
        for (int l = 0; l < 8 && (r < R - 1 || l < valid); ++l) C[(long)(i0 + 8 * r + l) * ldc + j] = sums[l];
    }
}

}  // namespace

QX_KERNEL_TARGET void gemm_fused_columns_at_avx2(int M, int N, int n0, int K, const float *At, long ldat,
                                                 const float *B, long ldb, float *C, long ldc, bool accumulate) {
    constexpr int kVectors = 8;  // 64 rows a pass over the depth: 8 of A's vectors and one of B's floats a step
    for (int j = n0; j < N; ++j) {
        int i0 = 0;
        for (; i0 + 8 * kVectors <= M; i0 += 8 * kVectors)
            column_rows_avx2<kVectors>(K, At, ldat, B, ldb, C, ldc, accumulate, i0, 8, j);
        for (; i0 < M; i0 += 8)
            column_rows_avx2<1>(K, At, ldat, B, ldb, C, ldc, accumulate, i0, std::min(8, M - i0), j);
    }
}
