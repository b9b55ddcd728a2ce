// Local response normalization layer on the device: the host's computation with the GPU vector routines, plus
// the two element-wise steps that have no routine of their own.
#include "layers/normalization_layer.h"

#include <cmath>

#include "gpu/quil_cuda.h"
#include "math/blas_kernels.h"
#include "math/device_util.cuh"

using qx_device::thread_index;

namespace {

// As on the host: a normalizer that the running window left at 0 or below (or NaN) falls back to kappa.
__global__ void norms_floor_kernel(int n, float kappa, float *norms) {
    const std::size_t i = thread_index();
    if (i < static_cast<std::size_t>(n) && !(norms[i] > 0)) norms[i] = kappa;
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
    copy_ongpu(n, state.input, 1, l.squared_gpu, 1);
    mul_ongpu(n, state.input, 1, l.squared_gpu, 1);
    for (int b = 0; b < l.batch; ++b) {
        const float *squared = l.squared_gpu + static_cast<std::size_t>(l.outputs) * b;
        float *norms = l.norms_gpu + static_cast<std::size_t>(l.outputs) * b;
        const_ongpu(wh, l.kappa, norms, 1);
        for (int k = 0; k < l.size / 2 && k < l.c; ++k) axpy_ongpu(wh, l.alpha, squared + wh * k, 1, norms, 1);
        for (int k = 1; k < l.c; ++k) {
            copy_ongpu(wh, norms + wh * (k - 1), 1, norms + wh * k, 1);
            const int prev = k - ((l.size - 1) / 2) - 1;
            const int next = k + (l.size / 2);
            if (prev >= 0) axpy_ongpu(wh, -l.alpha, squared + wh * prev, 1, norms + wh * k, 1);
            if (next < l.c) axpy_ongpu(wh, l.alpha, squared + wh * next, 1, norms + wh * k, 1);
        }
    }
    if (n > 0) {
        launch_kernel(norms_floor_kernel, cuda_grid_dims(n), dim3(BLOCK), 0, get_cuda_stream(), n, l.kappa,
                      l.norms_gpu);
        CHECK_LAUNCH();
    }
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
