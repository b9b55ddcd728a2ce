// Global average-pool layer on the device: one thread per image and channel, each walking its channel's
// positions in the host's order.
#include "gpu/quil_cuda.h"
#include "layers/avgpool_layer.h"
#include "math/device_util.cuh"

using qx_device::thread_index;

__global__ void forward_avgpool_layer_kernel(int n, int w, int h, int c, const float *input, float *output) {
    (void)c;
    const std::size_t id = thread_index();
    if (id >= static_cast<std::size_t>(n)) return;
    const int spatial = w * h;
    float sum = 0;
    for (int i = 0; i < spatial; ++i) sum += input[i + spatial * id];
    output[id] = sum / static_cast<float>(spatial);
}

__global__ void backward_avgpool_layer_kernel(int n, int w, int h, int c, float *in_delta, const float *out_delta) {
    (void)c;
    const std::size_t id = thread_index();
    if (id >= static_cast<std::size_t>(n)) return;
    const int spatial = w * h;
    const float share = out_delta[id] / static_cast<float>(spatial);
    for (int i = 0; i < spatial; ++i) in_delta[i + spatial * id] += share;
}

void forward_avgpool_layer_gpu(layer l, network_state state) {
    const int n = l.c * l.batch;
    launch_kernel(forward_avgpool_layer_kernel, cuda_grid_dims(static_cast<std::size_t>(n)), dim3(BLOCK), 0,
                  get_cuda_stream(), n, l.w, l.h, l.c, state.input, l.output_gpu);
    CHECK_LAUNCH();
}

void backward_avgpool_layer_gpu(layer l, network_state state) {
    if (!state.delta) return;
    const int n = l.c * l.batch;
    launch_kernel(backward_avgpool_layer_kernel, cuda_grid_dims(static_cast<std::size_t>(n)), dim3(BLOCK), 0,
                  get_cuda_stream(), n, l.w, l.h, l.c, state.delta, l.delta_gpu);
    CHECK_LAUNCH();
}
