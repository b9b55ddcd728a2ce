// Binarization kernels of the binary and xnor convolutions on the device.
#include "layers/convolutional/convolutional_binary_gpu.h"

#include "gpu/quil_cuda.h"
#include "math/device_util.cuh"

using qx_device::blocks_for;
using qx_device::thread_index;
using qx_device::warpAllReduceSum;

namespace {

__device__ inline void binarize_scaled(const float *x, int n, int stride, float *binary) {
    float mean = 0;
    for (int i = 0; i < n; ++i) mean += fabsf(x[(size_t)i * stride]);
    mean = mean / n;
    for (int i = 0; i < n; ++i) {
        const size_t at = (size_t)i * stride;
        binary[at] = x[at] > 0 ? mean : -mean;
    }
}

}  // namespace

__global__ void binarize_kernel(const float *x, int n, float *binary) {
    const size_t i = thread_index();
    if (i >= (size_t)n) return;
    binary[i] = x[i] >= 0 ? 1.f : -1.f;
}

__global__ void binarize_input_kernel(const float *input, int n, int size, float *binary) {
    const size_t s = thread_index();
    if (s >= (size_t)size) return;
    binarize_scaled(input + s, n, size, binary + s);
}

__global__ void binarize_weights_kernel(const float *weights, int n, int size, float *binary) {
    const size_t f = thread_index();
    if (f >= (size_t)n) return;
    binarize_scaled(weights + f * size, size, 1, binary + f * size);
}

__global__ void set_zero_kernel(float *src, int n) {
    const size_t i = thread_index();
    if (i < (size_t)n) src[i] = 0;
}

// size is a multiple of 32, so a warp never spans two filters and the threads past the end leave whole warps.
__global__ void reduce_kernel(const float *weights, int n, int size, float *mean_arr_gpu) {
    const size_t i = thread_index();
    const size_t f = i / size;
    if (f >= (size_t)n) return;
    const float sum = warpAllReduceSum(fabsf(weights[i]));
    if (i % 32 == 0) atomicAdd(&mean_arr_gpu[f], sum / size);
}

__global__ void binarize_weights_mean_kernel(const float *weights, int n, int size, float *binary,
                                             const float *mean_arr_gpu) {
    const size_t i = thread_index();
    const size_t f = i / size;
    if (f >= (size_t)n) return;
    const float mean = mean_arr_gpu[f];
    binary[i] = weights[i] > 0 ? mean : -mean;
}

void binarize_gpu(const float *x, int n, float *binary) {
    if (n <= 0) return;
    launch_kernel(binarize_kernel, cuda_grid_dims((size_t)n), dim3(BLOCK), 0, get_cuda_stream(), x, n, binary);
    CHECK_LAUNCH();
}

void binarize_input_gpu(const float *input, int n, int size, float *binary) {
    if (size <= 0) return;
    launch_kernel(binarize_input_kernel, cuda_grid_dims((size_t)size), dim3(BLOCK), 0, get_cuda_stream(), input, n,
                  size, binary);
    CHECK_LAUNCH();
}

void binarize_weights_gpu(const float *weights, int n, int size, float *binary) {
    if (n <= 0) return;
    launch_kernel(binarize_weights_kernel, cuda_grid_dims((size_t)n), dim3(BLOCK), 0, get_cuda_stream(), weights, n,
                  size, binary);
    CHECK_LAUNCH();
}

void fast_binarize_weights_gpu(const float *weights, int n, int size, float *binary, float *mean_arr_gpu) {
    if (size % 32 != 0) {
        binarize_weights_gpu(weights, n, size, binary);
        return;
    }
    if (n <= 0) return;
    const size_t count = (size_t)n * size;
    launch_kernel(set_zero_kernel, dim3(n / BLOCK + 1), dim3(BLOCK), 0, get_cuda_stream(), mean_arr_gpu, n);
    launch_kernel(reduce_kernel, blocks_for(count), dim3(BLOCK), 0, get_cuda_stream(), weights, n, size,
                  mean_arr_gpu);
    launch_kernel(binarize_weights_mean_kernel, blocks_for(count), dim3(BLOCK), 0, get_cuda_stream(), weights, n,
                  size, binary, static_cast<const float *>(mean_arr_gpu));
    CHECK_LAUNCH();
}
