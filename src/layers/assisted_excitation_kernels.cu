// Assisted excitation on the device: the truth mask is built on the host from the pulled truth records, the
// channel average and the excitation are kernels.
#include <vector>

#include "gpu/quil_cuda.h"
#include "layers/assisted_excitation.h"
#include "math/device_util.cuh"

using qx_device::thread_index;

__global__ void calc_avg_activation_kernel(const float *src, float *dst, int size, int channels, int batches) {
    const size_t i = thread_index();
    if (i >= (size_t)size * batches) return;
    const size_t xy = i % size, b = i / size;
    dst[i] = 0;
    for (int c = 0; c < channels; ++c) dst[i] += src[xy + size * (c + channels * b)];
    dst[i] = dst[i] / channels;
}

__global__ void assisted_activation_kernel(float alpha, float *output, const float *gt_gpu, const float *a_avg_gpu,
                                           int size, int channels, int batches) {
    const size_t i = thread_index();
    const size_t xy = i % size, b = i / size;
    if (b >= (size_t)batches) return;
    for (int c = 0; c < channels; ++c) output[xy + size * (c + channels * b)] += alpha * gt_gpu[i] * a_avg_gpu[i];
}

__global__ void assisted_activation2_kernel(float alpha, float *output, const float *gt_gpu, const float *,
                                            int size, int channels, int batches) {
    const size_t i = thread_index();
    const size_t xy = i % size, b = i / size;
    if (b >= (size_t)batches) return;
    const float beta = 1 - alpha;
    for (int c = 0; c < channels; ++c)
        if (gt_gpu[i] == 0) output[xy + size * (c + channels * b)] *= beta;
}

namespace {
dim3 grid_of(int size, int batches) { return dim3(cuda_block_count(size * batches, BLOCK)); }
}  // namespace

void calc_avg_activation_gpu(const float *src, float *dst, int size, int channels, int batches) {
    if (size * batches <= 0) return;
    launch_kernel(calc_avg_activation_kernel, grid_of(size, batches), dim3(BLOCK), 0, get_cuda_stream(), src, dst,
                  size, channels, batches);
    CHECK_LAUNCH();
}

void assisted_activation_gpu(float alpha, float *output, const float *gt_gpu, const float *a_avg_gpu, int size,
                             int channels, int batches) {
    if (size * batches <= 0) return;
    launch_kernel(assisted_activation_kernel, grid_of(size, batches), dim3(BLOCK), 0, get_cuda_stream(), alpha,
                  output, gt_gpu, a_avg_gpu, size, channels, batches);
    CHECK_LAUNCH();
}

void assisted_activation2_gpu(float alpha, float *output, const float *gt_gpu, const float *a_avg_gpu, int size,
                              int channels, int batches) {
    if (size * batches <= 0) return;
    launch_kernel(assisted_activation2_kernel, grid_of(size, batches), dim3(BLOCK), 0, get_cuda_stream(), alpha,
                  output, gt_gpu, a_avg_gpu, size, channels, batches);
    CHECK_LAUNCH();
}

void assisted_excitation_forward_gpu(layer l, network_state state) {
    const float alpha = assisted_excitation_alpha_gpu(l, state.net);
    if (alpha < 0 || !state.truth) return;
    const int size = l.out_w * l.out_h;
    const int record = truth_record_size(state.net);
    const size_t truths = (size_t)state.net.num_boxes * record * l.batch;
    std::vector<float> truth(truths, 0.f), gt((size_t)size * l.batch, 0.f);
    if (truths) cuda_pull_array(state.truth, truth.data(), truths);
    assisted_excitation_mask(truth.data(), state.net.num_boxes, record, l.batch, l.out_w, l.out_h, true, gt.data());
    cuda_push_array(l.truth_mask_gpu, gt.data(), gt.size());
    calc_avg_activation_gpu(l.output_gpu, l.avg_activation_gpu, size, l.out_c, l.batch);
    assisted_activation_gpu(alpha, l.output_gpu, l.truth_mask_gpu, l.avg_activation_gpu, size, l.out_c, l.batch);
}
