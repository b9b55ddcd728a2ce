// A second, plain host multiply with the same interface as gemm_cpu: whole-matrix scalar loops, no dispatch.
#include "math/gemm.h"

// Scales C by BETA, then adds ALPHA * op(A) * op(B) through one of four loops chosen by the
// transpose flags. Three of the wrappers forward to the reference kernels and share their
// rounding; the fourth has its own loop. The wrappers never see BETA, so calling one directly adds
// to C as it stands.
void gemm_cpu_copy_nn(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C,
                      int ldc) {
    gemm_nn_scalar(M, N, K, ALPHA, A, lda, B, ldb, C, ldc);
}

void gemm_cpu_copy_tn(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C,
                      int ldc) {
    gemm_tn(M, N, K, ALPHA, A, lda, B, ldb, C, ldc);
}

void gemm_cpu_copy_nt(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C,
                      int ldc) {
    gemm_nt(M, N, K, ALPHA, A, lda, B, ldb, C, ldc);
}

// Unlike gemm_tt, every product goes straight into C (no partial sum), so its rounding differs.
void gemm_cpu_copy_tt(int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb, float *C,
                      int ldc) {
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j)
            for (int k = 0; k < K; ++k) C[i * ldc + j] += ALPHA * A[i + k * lda] * B[k + j * ldb];
}

void gemm_cpu_copy(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B,
                   int ldb, float BETA, float *C, int ldc) {
    // Scaling must come first, or BETA would also multiply the new products. Only the first N
    // floats of each row are touched, leaving any padding up to ldc alone.
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) C[i * ldc + j] *= BETA;
    // Any nonzero flag counts as transposed.
    if (!TA && !TB)
        gemm_cpu_copy_nn(M, N, K, ALPHA, A, lda, B, ldb, C, ldc);
    else if (TA && !TB)
        gemm_cpu_copy_tn(M, N, K, ALPHA, A, lda, B, ldb, C, ldc);
    else if (!TA && TB)
        gemm_cpu_copy_nt(M, N, K, ALPHA, A, lda, B, ldb, C, ldc);
    else
        gemm_cpu_copy_tt(M, N, K, ALPHA, A, lda, B, ldb, C, ldc);
}
