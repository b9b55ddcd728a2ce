// The host multiply: BETA scaling, then the accumulation kernels.
#include "gemm.h"

#include "cpu_features.h"
#include "quillax/gemm.h"

void gemm(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb,
          float BETA, float *C, int ldc) {
    gemm_cpu(TA, TB, M, N, K, ALPHA, A, lda, B, ldb, BETA, C, ldc);
}

void gemm_cpu(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb,
              float BETA, float *C, int ldc) {
    if (BETA != 1)
        for (int i = 0; i < M; ++i)
            for (int j = 0; j < N; ++j) C[i * ldc + j] *= BETA;
    cpu_has_avx();
    if (cpu_has_fma_avx2() && !TA && !TB) {
        gemm_nn_fma_blocked(M, N, K, ALPHA, A, lda, B, ldb, C, ldc);
        return;
    }
    for (int i = 0; i < M; ++i) {
        if (!TA && !TB)
            gemm_nn(1, N, K, ALPHA, A + i * lda, lda, B, ldb, C + i * ldc, ldc);
        else if (TA && !TB)
            gemm_tn(1, N, K, ALPHA, A + i, lda, B, ldb, C + i * ldc, ldc);
        else if (!TA && TB)
            gemm_nt(1, N, K, ALPHA, A + i * lda, lda, B, ldb, C + i * ldc, ldc);
        else
            gemm_tt(1, N, K, ALPHA, A + i, lda, B, ldb, C + i * ldc, ldc);
    }
}

extern "C" void init_cpu(void) {
    cpu_has_avx();
    cpu_has_fma_avx2();
}
