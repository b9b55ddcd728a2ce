// Single-precision matrix multiply on the host: C = ALPHA * op(A) * op(B) + BETA * C, row-major with row strides.
//
// Every element of C gets the same arithmetic whichever path runs: BETA scaling first (skipped when BETA == 1),
// then, for each k in increasing order, the rounded product (ALPHA * A) times B, rounded, added with rounding.
// With B transposed (NT, TT) the products are summed from zero first and the sum is added to C once.
#pragma once

// C = ALPHA * op(A) * op(B) + BETA * C; forwards to gemm_cpu.
void gemm(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb,
          float BETA, float *C, int ldc);
// The host multiply: packed panels, vector micro-kernels chosen once per process, threads over tiles of C.
// The result does not depend on the thread count or on the instruction set.
void gemm_cpu(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb,
              float BETA, float *C, int ldc);

// Reference accumulation kernels: C += ALPHA * op(A) * op(B) for the four transpose pairs.
// gemm_nn uses the AVX row kernel when the processor has AVX, the scalar loop otherwise (same values).
void gemm_nn(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C, int ldc);
void gemm_nt(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C, int ldc);
void gemm_tn(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C, int ldc);
void gemm_tt(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C, int ldc);
// The scalar loop of gemm_nn, whatever the processor.
void gemm_nn_scalar(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C,
                    int ldc);
// The AVX row kernel of gemm_nn (8 columns per step, scalar tail). Needs AVX: call through gemm_nn.
void gemm_nn_avx(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C,
                 int ldc);
// Register-blocked C += ALPHA * A * B (4 x 16 tiles of C, K in steps of 16) on FMA/AVX2 processors; the scalar
// loop elsewhere. Same values as gemm_nn.
void gemm_nn_fma_blocked(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb,
                         float *C, int ldc);

// The plain multiply kept as a module of its own: scales C by BETA always (also when BETA is 1), then runs the
// scalar loops over all rows at once; its TT form adds every product straight into C.
void gemm_cpu_copy(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B,
                   int ldb, float BETA, float *C, int ldc);
void gemm_cpu_copy_nn(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C,
                      int ldc);
void gemm_cpu_copy_nt(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C,
                      int ldc);
void gemm_cpu_copy_tn(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C,
                      int ldc);
void gemm_cpu_copy_tt(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C,
                      int ldc);

// A new rows x cols array (checked allocation) of qx_rand() / 32767, so in 0..1.
float *random_matrix(int rows, int cols);
// Ten runs of gemm_cpu on random m x k and k x n operands (stored transposed when TA / TB), ALPHA = BETA = 1;
// prints "Matrix Multiplication %dx%d * %dx%d, TA=%d, TB=%d: %lf ms\n" with the wall-clock time of the runs.
void time_gemm_cpu(int TA, int TB, int m, int k, int n);

// dst[c * ldb + r] = src[r * lda + c] for r, c in 0..3 (one SSE 4 x 4 transpose).
void transpose_block_4x4(const float *src, float *dst, int lda, int ldb);
// B[j * ldb + i] = A[i * lda + j] for i < n, j < m, in blocks of `block` (a multiple of 4).
void transpose_blocked(const float *A, float *B, int n, int m, int lda, int ldb, int block);

// One tile of the packed multiply, as the vector kernels see it. Rows m0..m1 of C and columns n0..n1; m0 is a
// multiple of the kernel's row count, n0 of its column count.
//   apack: ALPHA * op(A), rounded, in panels of `mr` rows: element (i, k) at (i / mr) * mr * K + k * mr + i % mr.
//   B packed (b_packed): op(B) in stripes of `nr` columns: element (k, j) at (j / nr) * K * nr + k * nr + j % nr.
//   B not packed: op(B) is the caller's row-major B, element (k, j) at k * ldb + j.
//   sum_first: products are summed from zero and added to C once (B transposed); otherwise C accumulates them.
//   scale: C is multiplied by beta before anything is added (BETA != 1).
struct GemmTile {
    int K;
    const float *apack;
    int m0, m1, n0, n1;
    const float *B;
    long ldb;
    bool b_packed;
    float *C;
    long ldc;
    float beta;
    bool scale;
    bool sum_first;
};

// The vector back ends: row and column counts of their register tile, and the tile routines. tile_swapped
// serves B transposed with the roles exchanged: apack holds ALPHA * op(A) in panels of nr rows, B is the
// caller's (b_packed false), m0 is a multiple of nr and n0 of mr, and sum_first is implied.
struct GemmKernel {
    int mr, nr;
    void (*tile)(const GemmTile &);
    void (*tile_swapped)(const GemmTile &);
};
GemmKernel gemm_kernel_avx512();  // needs AVX-512F
GemmKernel gemm_kernel_avx();     // needs AVX
GemmKernel gemm_kernel_sse();     // any x86-64 processor
