#include "sample_kernels.h"

#include "gpu/quil_cuda.h"

namespace {

__global__ void block_sums_kernel(const float *x, int n, float *sums) {
    QX_DYNAMIC_SHARED(float, part);
    int t = static_cast<int>(threadIdx.x);
    int i = static_cast<int>(blockIdx.x * blockDim.x) + t;
    part[t] = i < n ? x[i] : 0.0f;
    __syncthreads();
    for (int s = static_cast<int>(blockDim.x) / 2; s > 0; s /= 2) {
        if (t < s) part[t] += part[t + s];
        __syncthreads();
    }
    if (t == 0) sums[blockIdx.x] = part[0];
}

__device__ float warp_all_reduce_sum(float v) {
    for (int d = 16; d > 0; d /= 2) v += __shfl_xor_sync(0xffffffffu, v, d);
    return v;
}

__global__ void warp_total_kernel(const float *x, int n, float *total) {
    int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    float v = warp_all_reduce_sum(i < n ? x[i] : 0.0f);
    if (threadIdx.x % 32 == 0) atomicAdd(total, v);
}

__global__ void scale_kernel(float *x, std::size_t n, float s) {
    std::size_t i = (blockIdx.x + static_cast<std::size_t>(blockIdx.y) * gridDim.x) * blockDim.x + threadIdx.x;
    if (i < n) x[i] = isnan(x[i]) || isinf(x[i]) ? 0.0f : x[i] * s;
}

__global__ void half_and_vote_kernel(const float *x, int n, float *y, int *counts) {
    int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    float v = i < n ? x[i] : 0.0f;
    unsigned positive = __ballot_sync(0xffffffffu, v > 0.0f);
    if (i < n) y[i] = __half2float(__float2half(v));
    if (threadIdx.x % 32 == 0) counts[i / 32] = __popc(positive);
}

__global__ void xor_counts_kernel(const unsigned *a, const unsigned *b, int *c) {
    using namespace nvcuda;
    wmma::fragment<wmma::matrix_a, 8, 8, 128, wmma::experimental::precision::b1, wmma::row_major> fa;
    wmma::fragment<wmma::matrix_b, 8, 8, 128, wmma::experimental::precision::b1, wmma::col_major> fb;
    wmma::fragment<wmma::accumulator, 8, 8, 128, int> acc;
    wmma::fill_fragment(acc, 0);
    wmma::load_matrix_sync(fa, a, 128);
    wmma::load_matrix_sync(fb, b, 128);
    wmma::bmma_sync(acc, fa, fb, acc);
    wmma::store_matrix_sync(c, acc, 8, wmma::mem_row_major);
}

}  // namespace

void sample_block_sums_gpu(const float *x, int n, float *sums) {
    launch_kernel(block_sums_kernel, dim3(cuda_block_count(n, BLOCK)), dim3(BLOCK), BLOCK * sizeof(float),
                  get_cuda_stream(), x, n, sums);
    CHECK_LAUNCH();
}

void sample_warp_total_gpu(const float *x, int n, float *total) {
    launch_kernel(warp_total_kernel, dim3(cuda_block_count(n, BLOCK)), dim3(BLOCK), 0, get_cuda_stream(), x, n, total);
    CHECK_LAUNCH();
}

void sample_scale_gpu(float *x, std::size_t n, float s) {
    launch_kernel(scale_kernel, cuda_grid_dims(n), dim3(BLOCK), 0, get_cuda_stream(), x, n, s);
    CHECK_LAUNCH();
}

void sample_half_and_vote_gpu(const float *x, int n, float *y, int *counts) {
    launch_kernel(half_and_vote_kernel, dim3(cuda_block_count(n, BLOCK)), dim3(BLOCK), 0, get_cuda_stream(), x, n, y,
                  counts);
    CHECK_LAUNCH();
}

void sample_xor_counts_gpu(const unsigned *a, const unsigned *b, int *c) {
    launch_kernel(xor_counts_kernel, dim3(1), dim3(32), 0, get_cuda_stream(), a, b, c);
    CHECK_LAUNCH();
}
