// Matrix multiply on the GPU through cuBLAS, and the routines that compare and time it against the host
// multiply of src/gemm. Matrices are row-major with explicit row strides, as in src/gemm.
#pragma once

// C = ALPHA * op(A) * op(B) + BETA * C on device (or pinned mapped) arrays, on the current stream. Any cuBLAS
// failure ends the process through the fatal path. With BETA == 0 cuBLAS does not read C (NaN there does not
// propagate, unlike the host multiply).
void gemm_ongpu(int TA, int TB, int M, int N, int K, float ALPHA, const float *A_gpu, int lda, const float *B_gpu,
                int ldb, float BETA, float *C_gpu, int ldc);
// The same on host arrays: copies A, B and C to the device, multiplies, copies C back, frees the copies.
void gemm_gpu_roundtrip(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B,
                        int ldb, float BETA, float *C, int ldc);

// Random A (m x k, or k x m when TA) and B (k x n, or n x k when TB), seeded with 0; prints
// "Matrix Multiplication %dx%d * %dx%d, TA=%d, TB=%d: %g SSE" with the mean squared difference between the
// device and the host results, and returns that figure.
double test_gemm_accuracy(int TA, int TB, int m, int k, int n);

// Timing lines on standard output (time_gemm_cpu is in src/gemm); elapsed times are taken on the steady
// clock. Each returns its seconds.
double time_gemm_gpu_roundtrip(int TA, int TB, int m, int k, int n);
double time_gemm_ongpu(int TA, int TB, int m, int k, int n);
// time_gemm_ongpu over the fixed list of convolution-sized multiplies; returns 0.
int time_gemm_ongpu_suite();
