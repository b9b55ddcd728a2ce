// Reference kernels of the host multiply: the scalar loops, the AVX row kernel and the 4 x 16 register-blocked
// kernel. They fix the arithmetic the fast path in gemm.cpp reproduces bit for bit.
#include <immintrin.h>

#include "core/cpu_features.h"
#include "math/gemm.h"

// Adds ALPHA * op(A) * op(B) to a row-major C, where the strides count floats and may exceed the
// row length. No kernel here applies a beta, so C must already hold its scaled starting values.
// The nn and tn forms add the products to each C value one at a time in rising k, while nt and tt
// first sum them from zero, which rounds differently. gemm_nn and gemm_nn_fma_blocked choose a
// path by processor check, and the blocked path hands its leftover rows to this scalar loop. The
// transposes at the end only copy.
void gemm_nn_scalar(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C,
                    int ldc) {
    for (int i = 0; i < M; ++i) {
        for (int k = 0; k < K; ++k) {
            const float a = ALPHA * A[i * lda + k];
            for (int j = 0; j < N; ++j) C[i * ldc + j] += a * B[k * ldb + j];
        }
    }
}

__attribute__((target("avx"))) void gemm_nn_avx(int M, int N, int K, float ALPHA, const float *A, int lda,
                                                const float *B, int ldb, float *C, int ldc) {
    for (int i = 0; i < M; ++i) {
        float *c = C + i * ldc;
        for (int k = 0; k < K; ++k) {
            // ALPHA * A is rounded before it meets B, the same grouping as the scalar loop;
            // regrouping it would change the low bits.
            const float a = ALPHA * A[i * lda + k];
            const __m256 a8 = _mm256_set1_ps(a);
            const float *b = B + k * ldb;
            int j = 0;
            // With N = 19 the vector loop handles columns 0 to 15 and stops, since 16 + 8 exceeds
            // 19.
            for (; j + 8 <= N; j += 8) {
                const __m256 prod = _mm256_mul_ps(a8, _mm256_loadu_ps(b + j));
                _mm256_storeu_ps(c + j, _mm256_add_ps(_mm256_loadu_ps(c + j), prod));
            }
            // The tail starts where the vector loop stopped, so no column is touched twice or before 0.
            for (; j < N; ++j) c[j] += a * b[j];
        }
    }
}

void gemm_nn(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C, int ldc) {
    // The AVX function may run only where the processor supports it, so the test happens at run
    // time on each call.
    if (cpu_has_avx())
        gemm_nn_avx(M, N, K, ALPHA, A, lda, B, ldb, C, ldc);
    else
        gemm_nn_scalar(M, N, K, ALPHA, A, lda, B, ldb, C, ldc);
}

void gemm_tn(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C, int ldc) {
    for (int i = 0; i < M; ++i) {
        for (int k = 0; k < K; ++k) {
            // A is walked down its column i, yet B and C are still read along rows, so the inner
            // loop stays contiguous.
            const float a = ALPHA * A[k * lda + i];
            for (int j = 0; j < N; ++j) C[i * ldc + j] += a * B[k * ldb + j];
        }
    }
}

void gemm_nt(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C, int ldc) {
    for (int i = 0; i < M; ++i) {
        for (int j = 0; j < N; ++j) {
            // Summing apart from C matters: with C at 1e8, where floats are 8 apart, adding 3
            // twice directly changes nothing, but adding the sum 6 gives 1e8 + 8.
            float s = 0;
            for (int k = 0; k < K; ++k) s += ALPHA * A[i * lda + k] * B[j * ldb + k];
            C[i * ldc + j] += s;
        }
    }
}

void gemm_tt(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C, int ldc) {
    for (int i = 0; i < M; ++i) {
        for (int j = 0; j < N; ++j) {
            float s = 0;
            for (int k = 0; k < K; ++k) s += ALPHA * A[i + k * lda] * B[k + j * ldb];
            C[i * ldc + j] += s;
        }
    }
}

namespace {

// Rows i..i+3, columns j..j+15, depth k..k+15: the tile stays in eight registers across the 16 steps.
__attribute__((target("avx2,fma"))) void tile_4x16(int i, int j, int k, float ALPHA, const float *A, int lda,
                                                   const float *B, int ldb, float *C, int ldc) {
    __m256 c[4][2];
    // Starting from the current C rather than zero keeps the order of additions equal to the
    // scalar loop's.
    for (int r = 0; r < 4; ++r) {
        c[r][0] = _mm256_loadu_ps(C + (i + r) * ldc + j);
        c[r][1] = _mm256_loadu_ps(C + (i + r) * ldc + j + 8);
    }
    for (int kk = 0; kk < 16; ++kk) {
        const __m256 b0 = _mm256_loadu_ps(B + (k + kk) * ldb + j);
        const __m256 b1 = _mm256_loadu_ps(B + (k + kk) * ldb + j + 8);
        for (int r = 0; r < 4; ++r) {
            const __m256 a = _mm256_set1_ps(ALPHA * A[(i + r) * lda + k + kk]);
            c[r][0] = _mm256_add_ps(c[r][0], _mm256_mul_ps(a, b0));
            c[r][1] = _mm256_add_ps(c[r][1], _mm256_mul_ps(a, b1));
        }
    }
    // C is written only after all 16 steps; the tile for the next k block loads these values
    // again.
    for (int r = 0; r < 4; ++r) {
        _mm256_storeu_ps(C + (i + r) * ldc + j, c[r][0]);
        _mm256_storeu_ps(C + (i + r) * ldc + j + 8, c[r][1]);
    }
}

__attribute__((target("avx2,fma"))) void nn_blocked_avx2(int M, int N, int K, float ALPHA, const float *A, int lda,
                                                         const float *B, int ldb, float *C, int ldc) {
    // Rounds down to whole tiles: M = 10, K = 35, N = 40 give 8, 32 and 32, leaving rows 8-9,
    // depths 32-34 and columns 32-39 to the scalar loops.
    const int M4 = M / 4 * 4, K16 = K / 16 * 16, N16 = N / 16 * 16;
    for (int i = 0; i < M4; i += 4) {
        for (int k = 0; k < K16; k += 16) {
            for (int j = 0; j < N16; j += 16) tile_4x16(i, j, k, ALPHA, A, lda, B, ldb, C, ldc);
            // Leftover columns are finished within the same k block, so they too receive their
            // products in rising k.
            for (int j = N16; j < N; ++j)
                for (int r = i; r < i + 4; ++r)
                    for (int kk = k; kk < k + 16; ++kk) C[r * ldc + j] += (ALPHA * A[r * lda + kk]) * B[kk * ldb + j];
        }
        // The remaining depths cover all N columns and must follow the full k blocks to keep that
        // order.
        for (int k = K16; k < K; ++k)
            for (int r = i; r < i + 4; ++r) {
                const float a = ALPHA * A[r * lda + k];
                for (int j = 0; j < N; ++j) C[r * ldc + j] += a * B[k * ldb + j];
            }
    }
    // Leftover rows need the full K and N; when M is a multiple of 4 the row count is 0 and
    // nothing happens.
    gemm_nn_scalar(M - M4, N, K, ALPHA, A + M4 * lda, lda, B, ldb, C + M4 * ldc, ldc);
}

}  // namespace

void gemm_nn_fma_blocked(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb,
                         float *C, int ldc) {
    if (cpu_has_fma_avx2())
        nn_blocked_avx2(M, N, K, ALPHA, A, lda, B, ldb, C, ldc);
    else
        gemm_nn_scalar(M, N, K, ALPHA, A, lda, B, ldb, C, ldc);
}

void transpose_block_4x4(const float *src, float *dst, int lda, int ldb) {
    // All 16 floats are loaded before the first store, so src and dst may be the same block when
    // the strides match.
    __m128 r0 = _mm_loadu_ps(src), r1 = _mm_loadu_ps(src + lda);
    __m128 r2 = _mm_loadu_ps(src + 2 * lda), r3 = _mm_loadu_ps(src + 3 * lda);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_storeu_ps(dst, r0);
    _mm_storeu_ps(dst + ldb, r1);
    _mm_storeu_ps(dst + 2 * ldb, r2);
    _mm_storeu_ps(dst + 3 * ldb, r3);
}

// Writes the n x m matrix A into B as m x n. The block must be a positive multiple of 4, because
// the inner steps move 4 x 4 squares and would otherwise run past the block's edge.
void transpose_blocked(const float *A, float *B, int n, int m, int lda, int ldb, int block) {
    for (int i = 0; i < n; i += block) {
        // The last strip is copied one by one even when it fits exactly: n = 32 with block 16
        // sends rows 16-31 here.
        if (i + block >= n) {
            for (int r = i; r < n; ++r)
                for (int j = 0; j < m; ++j) B[j * ldb + r] = A[r * lda + j];
            continue;
        }
        for (int j = 0; j < m; j += block) {
            if (j + block < m) {
                for (int i2 = i; i2 < i + block; i2 += 4)
                    for (int j2 = j; j2 < j + block; j2 += 4)
                        transpose_block_4x4(A + i2 * lda + j2, B + j2 * ldb + i2, lda, ldb);
            } else {
                for (int r = i; r < i + block; ++r)
                    for (int c = j; c < m; ++c) B[c * ldb + r] = A[r * lda + c];
            }
        }
    }
}
