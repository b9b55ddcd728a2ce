#include "check_kernels.h"

#include "gpu/quil_cuda.h"

namespace {

__global__ void tree_sums_kernel(const float *x, bool first_barrier, float *sums) {
    QX_USES_BARRIERS();
    QX_SHARED(float, part, 1024);
    const int t = static_cast<int>(threadIdx.x);
    part[t] = x[blockIdx.x * blockDim.x + t];
    if (first_barrier) __syncthreads();
    for (int s = static_cast<int>(blockDim.x) / 2; s > 0; s /= 2) {
        if (t < s) part[t] += part[t + s];
        __syncthreads();
    }
    if (t == 0) sums[blockIdx.x] = part[0];
}

__global__ void rotate_kernel(const float *x, bool barrier, float *y) {
    QX_USES_BARRIERS();
    QX_DYNAMIC_SHARED(float, slots);
    const unsigned t = threadIdx.x;
    const unsigned i = blockIdx.x * blockDim.x + t;
    slots[t] = x[i];
    if (barrier) __syncthreads();
    y[i] = slots[(t + 1) % blockDim.x];
}

__global__ void last_writer_kernel(int *out) {
    QX_SHARED(int, word, 1);
    word[0] = static_cast<int>(threadIdx.x);
    __syncthreads();
    if (threadIdx.x == 0) *out = word[0];
}

__global__ void atomic_count_kernel(int *out) {
    QX_SHARED(int, word, 1);
    if (threadIdx.x == 0) word[0] = 0;
    __syncthreads();
    atomicAdd(&word[0], 1);
    __syncthreads();
    if (threadIdx.x == 0) *out = word[0];
}

__global__ void warp_exchange_kernel(const float *x, int n, float *y) {
    QX_SHARED(float, slots, BLOCK);
    const int t = static_cast<int>(threadIdx.x);
    const int i = static_cast<int>(blockIdx.x * blockDim.x) + t;
    slots[t] = i < n ? x[i] : 0.f;
    __syncwarp();
    float v = slots[t ^ 1];
    __syncwarp();
    if (i < n) y[i] = v;
}

__global__ void pairs_last_wins_kernel(const float *x, int n, float *y) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) y[i / 2] = x[i];
}

}  // namespace

void check_tree_sums_gpu(const float *x, int n, int block, bool first_barrier, float *sums) {
    launch_kernel(tree_sums_kernel, dim3(n / block), dim3(block), 0, get_cuda_stream(), x, first_barrier, sums);
    CHECK_LAUNCH();
}

void check_rotate_gpu(const float *x, int n, int block, bool barrier, float *y) {
    launch_kernel(rotate_kernel, dim3(n / block), dim3(block), block * sizeof(float), get_cuda_stream(), x, barrier, y);
    CHECK_LAUNCH();
}

void check_last_writer_gpu(int block, int *out) {
    launch_kernel(last_writer_kernel, dim3(1), dim3(block), 0, get_cuda_stream(), out);
    CHECK_LAUNCH();
}

void check_atomic_count_gpu(int block, int *out) {
    launch_kernel(atomic_count_kernel, dim3(1), dim3(block), 0, get_cuda_stream(), out);
    CHECK_LAUNCH();
}

void check_warp_exchange_gpu(const float *x, int n, float *y) {
    launch_kernel(warp_exchange_kernel, dim3(cuda_block_count(n, BLOCK)), dim3(BLOCK), 0, get_cuda_stream(), x, n, y);
    CHECK_LAUNCH();
}

void check_pairs_last_wins_gpu(const float *x, int n, float *y) {
    launch_kernel(pairs_last_wins_kernel, dim3(cuda_block_count(n, BLOCK)), dim3(BLOCK), 0, get_cuda_stream(), x, n, y);
    CHECK_LAUNCH();
}
