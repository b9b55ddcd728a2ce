// Local response normalization layer on the device: the host's squares and running window in one pass over the
// channels of each position, then the power and product with the GPU vector routines.
#include "layers/normalization_layer.h"

#include <cmath>

#include "gpu/quil_cuda.h"
#include "math/blas_kernels.h"
#include "math/device_util.cuh"

using qx_device::thread_index;

namespace {

// One thread per image and position walks the channels: the squares, then the host's running window (start sum,
// then per channel subtract the square leaving it and add the one entering) with the host's operations in the
// host's order. A normalizer the window left at 0 or below (or NaN) is stored as kappa, as on the host, while the
// running sum goes on unchanged.
__global__ void lrn_norms_kernel(const float *input, int wh, int c, int batch, int size, float alpha, float kappa,
                                 float *squared, float *norms) {
    const std::size_t id = thread_index();
    if (id >= static_cast<std::size_t>(wh) * batch) return;
    const std::size_t b = id / wh, p = id % wh;
    const std::size_t base = b * wh * c + p;
    for (int k = 0; k < c; ++k) {
        const float v = input[base + static_cast<std::size_t>(k) * wh];
        squared[base + static_cast<std::size_t>(k) * wh] = v * v;
    }
    const float *s = squared + base;
    float sum = kappa;
    for (int k = 0; k < size / 2 && k < c; ++k) sum += alpha * s[static_cast<std::size_t>(k) * wh];
    norms[base] = sum > 0 ? sum : kappa;
    for (int k = 1; k < c; ++k) {
        const int prev = k - ((size - 1) / 2) - 1;
        const int next = k + (size / 2);
        if (prev >= 0) sum += -alpha * s[static_cast<std::size_t>(prev) * wh];
        if (next < c) sum += alpha * s[static_cast<std::size_t>(next) * wh];
        norms[base + static_cast<std::size_t>(k) * wh] = sum > 0 ? sum : kappa;
    }
}

// prev_delta += norms^(-beta) * delta, the power in double precision as on the host.
__global__ void normalization_delta_kernel(int n, float beta, const float *norms, const float *delta,
                                           float *prev_delta) {
    const std::size_t i = thread_index();
    if (i >= static_cast<std::size_t>(n)) return;
    prev_delta[i] += static_cast<float>(pow(static_cast<double>(norms[i]), -static_cast<double>(beta))) * delta[i];
}

}  // namespace

void forward_normalization_layer_gpu(layer l, network_state state) {
    const int wh = l.w * l.h;
    const int n = l.outputs * l.batch;
    if (n <= 0) return;
    launch_kernel(lrn_norms_kernel, cuda_grid_dims(static_cast<std::size_t>(wh) * l.batch), dim3(BLOCK), 0,
                  get_cuda_stream(), static_cast<const float *>(state.input), wh, l.c, l.batch, l.size, l.alpha,
                  l.kappa, l.squared_gpu, l.norms_gpu);
    CHECK_LAUNCH();
    pow_ongpu(n, -l.beta, l.norms_gpu, 1, l.output_gpu, 1);
    mul_ongpu(n, state.input, 1, l.output_gpu, 1);
}

void backward_normalization_layer_gpu(layer l, network_state state) {
    const int n = l.outputs * l.batch;
    if (!state.delta || n <= 0) return;
    launch_kernel(normalization_delta_kernel, cuda_grid_dims(n), dim3(BLOCK), 0, get_cuda_stream(), n, l.beta,
                  l.norms_gpu, l.delta_gpu, state.delta);
    CHECK_LAUNCH();
}
