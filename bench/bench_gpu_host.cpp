// Cost of running kernels on the host back end: the fixed cost of a launch, threads run as a plain loop, and
// threads run as fibers (kernels with barriers). A network forward on the GPU path makes many small launches,
// so the fixed cost matters as much as the throughput.
#include <benchmark/benchmark.h>

#if QX_GPU_HOST
#include "gpu/gpu.h"

namespace {

__global__ void empty_kernel(float *x) { (void)x; }

__global__ void axpy_kernel(int n, float a, const float *x, float *y) {
    int i = static_cast<int>((blockIdx.x + blockIdx.y * gridDim.x) * blockDim.x + threadIdx.x);
    if (i < n) y[i] += a * x[i];
}

// A tree reduction per block of 512: ten barriers per thread.
__global__ void block_sum_kernel(const float *x, float *sums) {
    __shared__ float part[512];
    unsigned t = threadIdx.x;
    part[t] = x[blockIdx.x * 512 + t];
    __syncthreads();
    for (unsigned s = 256; s > 0; s /= 2) {
        if (t < s) part[t] += part[t + s];
        __syncthreads();
    }
    if (t == 0) sums[blockIdx.x] = part[0];
}

float *zeroed_device_floats(std::size_t n) {
    float *p = nullptr;
    cudaMalloc(&p, n * sizeof(float));
    cudaMemset(p, 0, n * sizeof(float));
    return p;
}

void BM_LaunchEmpty(benchmark::State &state) {
    float *x = zeroed_device_floats(1);
    for (auto _ : state) launch_kernel(empty_kernel, dim3(1), dim3(1), 0, nullptr, x);
    cudaFree(x);
}
BENCHMARK(BM_LaunchEmpty);

void BM_LaunchPlainLoop(benchmark::State &state) {
    int n = static_cast<int>(state.range(0));
    float *x = zeroed_device_floats(static_cast<std::size_t>(n)), *y = zeroed_device_floats(static_cast<std::size_t>(n));
    for (auto _ : state) launch_kernel(axpy_kernel, dim3((n + 511) / 512), dim3(512), 0, nullptr, n, 0.5f, x, y);
    state.SetItemsProcessed(state.iterations() * n);
    cudaFree(x);
    cudaFree(y);
}
BENCHMARK(BM_LaunchPlainLoop)->Arg(512)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();

void BM_LaunchFibers(benchmark::State &state) {
    int blocks = static_cast<int>(state.range(0));
    float *x = zeroed_device_floats(static_cast<std::size_t>(blocks) * 512), *sums = zeroed_device_floats(blocks);
    for (auto _ : state) launch_kernel(block_sum_kernel, dim3(blocks), dim3(512), 0, nullptr, x, sums);
    state.SetItemsProcessed(state.iterations() * blocks * 512);
    cudaFree(x);
    cudaFree(sums);
}
BENCHMARK(BM_LaunchFibers)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

}  // namespace
#endif
