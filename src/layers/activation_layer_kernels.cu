// The channel-normalisation gradients as the host computes them, for the device twins of the layers: at each
// position g = sum over the channels of y * delta, then every delta (or only those with y > 0) is multiplied by g.
#include "layers/activation_layer.h"

#include "gpu/quil_cuda.h"
#include "math/device_util.cuh"

using qx_device::thread_index;

namespace {

__global__ void channel_gradient_kernel(const float *y, int positions, int channels, int wh_step, float *delta,
                                        int positive_only) {
    const std::size_t i = thread_index();
    if (i >= static_cast<std::size_t>(positions)) return;
    const int wh_i = static_cast<int>(i) % wh_step, b = static_cast<int>(i) / wh_step;
    const std::size_t base = static_cast<std::size_t>(wh_i) + static_cast<std::size_t>(b) * wh_step * channels;
    float grad = 0;
    for (int k = 0; k < channels; ++k) grad += y[base + static_cast<std::size_t>(k) * wh_step] *
                                               delta[base + static_cast<std::size_t>(k) * wh_step];
    for (int k = 0; k < channels; ++k) {
        const std::size_t at = base + static_cast<std::size_t>(k) * wh_step;
        if (!positive_only || y[at] > 0) delta[at] *= grad;
    }
}

}  // namespace

void channel_gradient_ongpu(const float *output_gpu, int count, int channels, int wh_step, float *delta_gpu,
                            bool positive_only) {
    const int positions = channels > 0 ? count / channels : 0;
    if (positions <= 0) return;
    launch_kernel(channel_gradient_kernel, cuda_grid_dims(static_cast<std::size_t>(positions)), dim3(BLOCK), 0,
                  get_cuda_stream(), output_gpu, positions, channels, wh_step, delta_gpu, positive_only ? 1 : 0);
    CHECK_LAUNCH();
}
