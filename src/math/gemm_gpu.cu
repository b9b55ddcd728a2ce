// Matrix multiply on the GPU through cuBLAS, and its accuracy and timing routines.
#include "math/gemm_gpu.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "math/gemm.h"
#include "gpu/quil_cuda.h"
#include "core/random.h"

namespace {

struct FreeArray {
    void operator()(float *p) const { std::free(p); }
};
// An array of random_matrix, freed on scope exit.
using HostMatrix = std::unique_ptr<float, FreeArray>;
HostMatrix random_host(int rows, int cols) { return HostMatrix(random_matrix(rows, cols)); }

// The operands of the measuring routines: A is m x k (k x m when TA), B is k x n (n x k when TB).
struct Operands {
    int lda, ldb;
    HostMatrix a, b;
    Operands(int TA, int TB, int m, int k, int n)
        : lda(TA ? m : k), ldb(TB ? k : n), a(TA ? random_host(k, m) : random_host(m, k)),
          b(TB ? random_host(n, k) : random_host(k, n)) {}
};

// Device array holding n host values; freed on scope exit.
struct DeviceArray {
    float *p;
    DeviceArray(float *host, std::size_t n) : p(cuda_make_array(host, n)) {}
    ~DeviceArray() { cuda_free(p); }
    DeviceArray(const DeviceArray &) = delete;
    DeviceArray &operator=(const DeviceArray &) = delete;
};

}  // namespace

void gemm_ongpu(int TA, int TB, int M, int N, int K, float ALPHA, const float *A_gpu, int lda, const float *B_gpu,
                int ldb, float BETA, float *C_gpu, int ldc) {
    cublasHandle_t handle = blas_handle();
    CHECK_CUBLAS(cublasSetStream(handle, get_cuda_stream()));
    // Row-major C = op(A) op(B) is column-major C^T = op(B)^T op(A)^T: the operands swap places.
    CHECK_CUBLAS(cublasSgemm(handle, TB ? CUBLAS_OP_T : CUBLAS_OP_N, TA ? CUBLAS_OP_T : CUBLAS_OP_N, N, M, K, &ALPHA,
                             B_gpu, ldb, A_gpu, lda, &BETA, C_gpu, ldc));
}

void gemm_gpu_roundtrip(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B,
                        int ldb, float BETA, float *C, int ldc) {
    const std::size_t a_size = static_cast<std::size_t>(TA ? K : M) * lda;
    const std::size_t b_size = static_cast<std::size_t>(TB ? N : K) * ldb;
    const std::size_t c_size = static_cast<std::size_t>(M) * ldc;
    float *A_gpu = cuda_make_array(const_cast<float *>(A), a_size);
    float *B_gpu = cuda_make_array(const_cast<float *>(B), b_size);
    float *C_gpu = cuda_make_array(C, c_size);
    gemm_ongpu(TA, TB, M, N, K, ALPHA, A_gpu, lda, B_gpu, ldb, BETA, C_gpu, ldc);
    cuda_pull_array(C_gpu, C, c_size);
    cuda_free(A_gpu);
    cuda_free(B_gpu);
    cuda_free(C_gpu);
}

double test_gemm_accuracy(int TA, int TB, int m, int k, int n) {
    qx_srand(0);
    Operands op(TA, TB, m, k, n);
    std::vector<float> c_gpu(static_cast<std::size_t>(m) * n, 0.f), c_cpu(c_gpu.size(), 0.f);
    gemm_gpu_roundtrip(TA, TB, m, n, k, 1, op.a.get(), op.lda, op.b.get(), op.ldb, 1, c_gpu.data(), n);
    gemm_cpu(TA, TB, m, n, k, 1, op.a.get(), op.lda, op.b.get(), op.ldb, 1, c_cpu.data(), n);
    double sse = 0;
    for (std::size_t i = 0; i < c_gpu.size(); ++i) {
        const double d = static_cast<double>(c_gpu[i]) - static_cast<double>(c_cpu[i]);
        sse += d * d;
    }
    sse /= static_cast<double>(m) * n;
    std::printf("Matrix Multiplication %dx%d * %dx%d, TA=%d, TB=%d: %g SSE\n", m, k, k, n, TA, TB, sse);
    return sse;
}

double time_gemm_gpu_roundtrip(int TA, int TB, int m, int k, int n) {
    Operands op(TA, TB, m, k, n);
    HostMatrix c = random_host(m, n);
    const double start = current_time_seconds();
    for (int i = 0; i < 32; ++i)
        gemm_gpu_roundtrip(TA, TB, m, n, k, 1, op.a.get(), op.lda, op.b.get(), op.ldb, 1, c.get(), n);
    const double seconds = current_time_seconds() - start;
    std::printf("Matrix Multiplication %dx%d * %dx%d, TA=%d, TB=%d: %lf s\n", m, k, k, n, TA, TB, seconds);
    return seconds;
}

double time_gemm_ongpu(int TA, int TB, int m, int k, int n) {
    Operands op(TA, TB, m, k, n);
    HostMatrix c = random_host(m, n);
    const std::size_t mk = static_cast<std::size_t>(m) * k;
    DeviceArray a_gpu(op.a.get(), mk), b_gpu(op.b.get(), static_cast<std::size_t>(k) * n),
        c_gpu(c.get(), static_cast<std::size_t>(m) * n);
    const double start = current_time_seconds();
    for (int i = 0; i < 10; ++i) {
        gemm_ongpu(TA, TB, m, n, k, 1, a_gpu.p, op.lda, b_gpu.p, op.ldb, 1, c_gpu.p, n);
        CHECK_CUDA(cudaDeviceSynchronize());
    }
    const double seconds = current_time_seconds() - start;
    const double gflops = static_cast<double>(m) * n * (2.0 * k + 2) * 10 / 1e9 / seconds;
    std::printf("Matrix Multiplication %dx%d * %dx%d, TA=%d, TB=%d: %lf s, %lf GFLOPS\n", m, k, k, n, TA, TB, seconds,
                gflops);
    return seconds;
}

int time_gemm_ongpu_suite() {
    struct Shape {
        int TA, TB, m, k, n;
    };
    const Shape shapes[] = {{0, 0, 64, 75, 12544},  {0, 0, 64, 75, 12544},  {0, 0, 64, 75, 12544},
                            {0, 0, 64, 576, 12544}, {0, 0, 256, 2304, 784}, {1, 1, 2304, 256, 784},
                            {0, 0, 512, 4608, 196}, {1, 1, 4608, 512, 196}};
    for (const Shape &s : shapes) time_gemm_ongpu(s.TA, s.TB, s.m, s.k, s.n);
    return 0;
}
