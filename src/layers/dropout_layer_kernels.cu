// Dropout layer on the device: plain dropout with one uniform draw per value, or DropBlock, which drops at most one
// square block per image and channel, with a block size and probability that grow over the first 85 % of training.
#include "layers/dropout_layer.h"

#include <cstdint>

#include "gpu/quil_cuda.h"
#include "math/blas_kernels.h"
#include "math/device_util.cuh"

using qx_device::thread_index;

namespace {

// x = 0 where the draw is below p, else x * scale.
__global__ void dropout_mask_kernel(float *x, std::size_t n, const float *rand, float p, float scale) {
    const std::size_t i = thread_index();
    if (i < n) x[i] = rand[i] < p ? 0.f : x[i] * scale;
}

// One block of BLOCK threads per image and channel. The candidate with the smallest draw wins; one 64-bit atomic
// minimum of (draw, position) keeps a draw and its position together, so the winner cannot be lost to a race
// and equal draws go to the smaller position.
__global__ void dropblock_fast_kernel(float *rand, float prob, int w, int h, int spatial, int filters,
                                      int block_size, float *drop_blocks_scale, float *output) {
    QX_SHARED(unsigned long long, best, 1);
    constexpr unsigned long long kNone = ~0ull;
    const int b = static_cast<int>(blockIdx.x) / filters;
    const std::size_t base = static_cast<std::size_t>(blockIdx.x) * spatial;
    if (threadIdx.x == 0) best[0] = kNone;
    __syncthreads();
    for (int i = static_cast<int>(threadIdx.x); i < spatial; i += static_cast<int>(blockDim.x)) {
        const float r = rand[base + i];
        // Every position becomes a non-zero mark: the backward pass clears the gradient only where the block
        // below writes 0 (a draw of exactly 0 must not count as dropped).
        rand[base + i] = 1;
        if (r < prob) {
            const auto draw = static_cast<unsigned long long>(static_cast<int>(r * 1000000));
            atomicMin(&best[0], (draw << 32) | static_cast<unsigned>(i));
        }
    }
    __syncthreads();
    const unsigned long long winner = best[0];
    if (winner == kNone) return;
    const int pos = static_cast<int>(winner & 0xffffffffu);
    int x = pos % w, y = pos / w;
    if (x > w - block_size) x -= w - block_size;
    if (y > h - block_size) y -= h - block_size;
    x = x < 0 ? 0 : (x > w - block_size ? w - block_size : x);
    y = y < 0 ? 0 : (y > h - block_size ? h - block_size : y);
    for (int i = static_cast<int>(threadIdx.x); i < block_size * block_size; i += static_cast<int>(blockDim.x)) {
        const int col = x + i % block_size, row = y + i / block_size;
        if (col < w && row < h) {
            output[base + row * w + col] = 0;
            rand[base + row * w + col] = 0;
        }
    }
    if (threadIdx.x == 0) atomicAdd(&drop_blocks_scale[b], static_cast<float>(block_size * block_size));
}

// The dropped count of each image becomes its scale; an image dropped entirely keeps scale 1 (its values are 0).
__global__ void set_scales_dropblock_kernel(float *drop_blocks_scale, int outputs, int batch) {
    const std::size_t b = thread_index();
    if (b >= static_cast<std::size_t>(batch)) return;
    const float dropped = drop_blocks_scale[b] / static_cast<float>(outputs);
    drop_blocks_scale[b] = dropped >= 1 ? 1.f : 1.f / (1.f - dropped);
}

__global__ void scale_dropblock_kernel(float *x, std::size_t size, int outputs, const float *scales) {
    const std::size_t i = thread_index();
    if (i < size) x[i] *= scales[i / outputs];
}

__global__ void backward_dropblock_kernel(const float *pass, float *delta, std::size_t size) {
    const std::size_t i = thread_index();
    if (i < size && pass[i] == 0) delta[i] = 0;
}

}  // namespace

dropblock_geometry dropblock_schedule(const layer &l, int64_t iteration, int max_batches) {
    float multiplier = 1;
    const double ramp = max_batches * 0.85;
    if (ramp > static_cast<double>(iteration)) multiplier = static_cast<float>(iteration) / static_cast<float>(ramp);
    dropblock_geometry g{};
    g.probability = l.probability * multiplier;
    int width = static_cast<int>(static_cast<float>(l.dropblock_size_abs) * multiplier);
    int height = width;
    if (l.dropblock_size_rel) {
        width = static_cast<int>(l.dropblock_size_rel * static_cast<float>(l.w) * multiplier);
        height = static_cast<int>(l.dropblock_size_rel * static_cast<float>(l.h) * multiplier);
    }
    width = width < 1 ? 1 : (width > l.w ? l.w : width);
    height = height < 1 ? 1 : (height > l.h ? l.h : height);
    g.block_size = width < height ? width : height;
    g.block_probability = g.probability / static_cast<float>(g.block_size * g.block_size);
    return g;
}

void forward_dropout_layer_gpu(layer l, network_state state) {
    if (!state.train) return;
    const std::size_t n = static_cast<std::size_t>(l.batch) * l.inputs;
    if (n == 0) return;
    cudaStream_t stream = get_cuda_stream();
    cuda_random(l.rand_gpu, n);
    if (!l.dropblock) {
        launch_kernel(dropout_mask_kernel, cuda_grid_dims(n), dim3(BLOCK), 0, stream, state.input, n,
                      static_cast<const float *>(l.rand_gpu), l.probability, l.scale);
        CHECK_LAUNCH();
        return;
    }
    const int64_t iteration = state.net.current_iteration ? *state.net.current_iteration : 0;
    apply_dropblock_gpu(l, state.input, dropblock_schedule(l, iteration, state.net.max_batches));
}

void apply_dropblock_gpu(layer l, float *input_gpu, const dropblock_geometry &g) {
    if (!(g.block_size <= l.w && g.block_size <= l.h)) QX_FATAL("block_size <= l.w && block_size <= l.h");
    const std::size_t n = static_cast<std::size_t>(l.batch) * l.inputs;
    cudaStream_t stream = get_cuda_stream();
    fill_ongpu(l.batch, 0, l.dropblock_scale_gpu, 1);
    launch_kernel(dropblock_fast_kernel, dim3(static_cast<unsigned>(l.batch * l.c)), dim3(BLOCK), 0, stream,
                  l.rand_gpu, g.block_probability, l.w, l.h, l.w * l.h, l.c, g.block_size, l.dropblock_scale_gpu,
                  input_gpu);
    CHECK_LAUNCH();
    launch_kernel(set_scales_dropblock_kernel, dim3(static_cast<unsigned>(cuda_block_count(l.batch, BLOCK))),
                  dim3(BLOCK), 0, stream, l.dropblock_scale_gpu, l.outputs, l.batch);
    CHECK_LAUNCH();
    launch_kernel(scale_dropblock_kernel, cuda_grid_dims(n), dim3(BLOCK), 0, stream, input_gpu, n, l.outputs,
                  static_cast<const float *>(l.dropblock_scale_gpu));
    CHECK_LAUNCH();
}

void backward_dropout_layer_gpu(layer l, network_state state) {
    if (!state.delta) return;
    const std::size_t n = static_cast<std::size_t>(l.batch) * l.inputs;
    if (n == 0) return;
    cudaStream_t stream = get_cuda_stream();
    if (!l.dropblock) {
        launch_kernel(dropout_mask_kernel, cuda_grid_dims(n), dim3(BLOCK), 0, stream, state.delta, n,
                      static_cast<const float *>(l.rand_gpu), l.probability, l.scale);
        CHECK_LAUNCH();
        return;
    }
    launch_kernel(backward_dropblock_kernel, cuda_grid_dims(n), dim3(BLOCK), 0, stream,
                  static_cast<const float *>(l.rand_gpu), state.delta, n);
    CHECK_LAUNCH();
    launch_kernel(scale_dropblock_kernel, cuda_grid_dims(n), dim3(BLOCK), 0, stream, state.delta, n, l.outputs,
                  static_cast<const float *>(l.dropblock_scale_gpu));
    CHECK_LAUNCH();
}
