// GPU weight updates and kernel transforms.
#include "math/update_kernels.h"

#include "math/blas_kernels.h"
#include "math/device_util.cuh"
#include "math/conv/weight_transform_impl.h"
#include "math/weight_updates.h"

using qx_device::blocks_for;
using qx_device::not_finite;
using qx_device::thread_index;
using qx_device::warpAllReduceSum;

__global__ void adam_kernel(int n, float *x, float *m, float *v, float B1, float B2, float rate, float eps, int t) {
    const std::size_t i = thread_index();
    if (i >= static_cast<std::size_t>(n)) return;
    const float mhat = m[i] / (1.f - powf(B1, static_cast<float>(t)));
    const float vhat = v[i] / (1.f - powf(B2, static_cast<float>(t)));
    x[i] += rate * mhat / (sqrtf(vhat) + eps);
}

__global__ void constrain_weight_updates_kernel(int n, float coef, const float *weights, float *weight_updates) {
    const std::size_t i = thread_index();
    if (i >= static_cast<std::size_t>(n)) return;
    const float limit = fabsf(weights[i] * coef);
    if (fabsf(weight_updates[i]) > limit) weight_updates[i] = weight_updates[i] > 0 ? limit : -limit;
}

// One warp per filter: every lane takes the offsets lane, lane + 32, ...; the warp sums each step.
__global__ void gradient_centralization_kernel(int f, int size, float *weights) {
    const std::size_t t = thread_index();
    const int filter = static_cast<int>(t / 32), lane = static_cast<int>(t % 32);
    if (filter >= f) return;
    float *x = weights + static_cast<std::size_t>(filter) * size;
    float total = 0;
    for (int i = 0; i < size; i += 32) total += warpAllReduceSum(x[i + lane]);
    const float mean = total / static_cast<float>(size);
    for (int i = lane; i < size; i += 32) x[i] -= mean;
}

__global__ void weight_transform_kernel(qx_weights::Transform transform, const float *src, float *dst, int kernels,
                                        int size, float value, int reverse) {
    const std::size_t k = thread_index();
    if (k >= static_cast<std::size_t>(kernels)) return;
    qx_weights::transform_kernel(transform, src, dst, static_cast<int>(k), kernels, size, value, reverse != 0);
}

__global__ void reduce_and_expand_array_kernel(const float *src, float *dst, int m, int groups) {
    const std::size_t t = thread_index();
    if (t >= static_cast<std::size_t>(m)) return;
    const int i = static_cast<int>(t);
    float sum = 0;
    for (int g = 0; g < groups; ++g) sum += src[i + g * m];
    sum /= static_cast<float>(groups);
    for (int g = 0; g < groups; ++g) dst[i + g * m] = sum;
}

__global__ void expand_array_kernel(const float *src, float *dst, int m, int groups) {
    const std::size_t t = thread_index();
    if (t >= static_cast<std::size_t>(m)) return;
    const int i = static_cast<int>(t);
    for (int g = 0; g < groups; ++g) dst[i + g * m] = src[i];
}

__global__ void mult_inverse_array_kernel(const float *src, float *dst, int size, float power, float divider,
                                          float clip, float abs_add) {
    const std::size_t i = thread_index();
    if (i >= static_cast<std::size_t>(size)) return;
    const float sign = src[i] < 0 ? -1.f : 1.f;
    float v = powf(fabsf(src[i]) * 10 + abs_add, power) / divider;
    if (clip != 0 && v > clip) v = clip;
    if (not_finite(v)) v = 0;
    dst[i] = v * sign;
}

void adam_gpu(int n, float *x, float *m, float *v, float B1, float B2, float rate, float eps, int t) {
    if (n <= 0) return;
    launch_kernel(adam_kernel, cuda_grid_dims(static_cast<std::size_t>(n)), dim3(BLOCK), 0, get_cuda_stream(), n, x, m,
                  v, B1, B2, rate, eps, t);
    CHECK_LAUNCH();
}

void adam_update_gpu(float *w, float *d, float *m, float *v, float B1, float B2, float eps, float decay, float rate,
                     int n, int batch, int t) {
    scal_ongpu(n, B1, m, 1);
    scal_ongpu(n, B2, v, 1);
    axpy_ongpu(n, -decay * batch, w, 1, d, 1);
    axpy_ongpu(n, (1 - B1), d, 1, m, 1);
    mul_ongpu(n, d, 1, d, 1);
    axpy_ongpu(n, (1 - B2), d, 1, v, 1);
    adam_gpu(n, w, m, v, B1, B2, rate, eps, t);
    fill_ongpu(n, 0, d, 1);
    CHECK_CUDA(cudaPeekAtLastError());
}

void constrain_weight_updates_ongpu(int n, float coef, const float *weights, float *weight_updates) {
    if (n <= 0) return;
    launch_kernel(constrain_weight_updates_kernel, cuda_grid_dims(static_cast<std::size_t>(n)), dim3(BLOCK), 0,
                  get_cuda_stream(), n, coef, weights, weight_updates);
    CHECK_LAUNCH();
}

void gradient_centralization_gpu(int w, int h, int c, int f, float *weights) {
    const int size = w * h * c;
    if (size % 32 != 0 || f <= 0) return;
    launch_kernel(gradient_centralization_kernel, blocks_for(static_cast<std::size_t>(f) * 32), dim3(BLOCK), 0,
                  get_cuda_stream(), f, size, weights);
    CHECK_LAUNCH();
}

namespace {
void launch_transform(qx_weights::Transform t, const float *src, float *dst, int nweights, int size, float value,
                      int reverse) {
    const int kernels = nweights / (size * size);
    launch_kernel(weight_transform_kernel, blocks_for(static_cast<std::size_t>(kernels)), dim3(BLOCK), 0,
                  get_cuda_stream(), t, src, dst, kernels, size, value, reverse);
}
}  // namespace

void smooth_rotate_weights_gpu(const float *src, float *dst, int nweights, int, int size, int angle, int reverse) {
    check_weight_transform("smooth_rotate_weights_gpu", nweights, size, 1, true);
    launch_transform(qx_weights::smooth_rotate, src, dst, nweights, size, static_cast<float>(angle), reverse);
    CHECK_LAUNCH();
}

void rotate_weights_gpu(const float *src, float *dst, int nweights, int, int size, int reverse) {
    check_weight_transform("rotate_weights_gpu", nweights, size, 4, false);
    launch_transform(qx_weights::rotate_quarters, src, dst, nweights, size, 0, reverse);
    CHECK_LAUNCH();
}

void stretch_weights_gpu(const float *src, float *dst, int nweights, int, int size, float scale, int reverse) {
    check_weight_transform("stretch_weights_gpu", nweights, size, 4, true);
    launch_transform(qx_weights::stretch, src, dst, nweights, size, scale, reverse);
    CHECK_LAUNCH();
}

void sway_and_flip_weights_gpu(const float *src, float *dst, int nweights, int, int size, int angle, int reverse) {
    check_weight_transform("sway_and_flip_weights_gpu", nweights, size, 4, false);
    launch_transform(qx_weights::sway_and_flip, src, dst, nweights, size, static_cast<float>(angle), reverse);
    CHECK_LAUNCH();
}

void stretch_sway_flip_weights_gpu(const float *src, float *dst, int nweights, int, int size, int angle,
                                   int reverse) {
    check_weight_transform("stretch_sway_flip_weights_gpu", nweights, size, 8, false);
    launch_transform(qx_weights::stretch_sway_flip, src, dst, nweights, size, static_cast<float>(angle), reverse);
    CHECK_LAUNCH();
}

void reduce_and_expand_array_gpu(const float *src, float *dst, int size, int groups) {
    check_groups("reduce_and_expand_array_gpu", size, groups);
    const int m = size / groups;
    if (m <= 0) return;
    launch_kernel(reduce_and_expand_array_kernel, blocks_for(static_cast<std::size_t>(m)), dim3(BLOCK), 0,
                  get_cuda_stream(), src, dst, m, groups);
    CHECK_LAUNCH();
}

void expand_array_gpu(const float *src, float *dst, int size, int groups) {
    check_groups("expand_array_gpu", size, groups);
    const int m = size / groups;
    if (m <= 0) return;
    launch_kernel(expand_array_kernel, blocks_for(static_cast<std::size_t>(m)), dim3(BLOCK), 0, get_cuda_stream(), src,
                  dst, m, groups);
    CHECK_LAUNCH();
}

void mult_inverse_array_gpu(const float *src, float *dst, int size, float power, float divider, float clip,
                            float abs_add) {
    if (size <= 0) return;
    launch_kernel(mult_inverse_array_kernel, blocks_for(static_cast<std::size_t>(size)), dim3(BLOCK), 0,
                  get_cuda_stream(), src, dst, size, power, divider, clip, abs_add);
    CHECK_LAUNCH();
}
