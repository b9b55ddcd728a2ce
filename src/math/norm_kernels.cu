// GPU batch-normalization arithmetic: statistics, gradients, normalization, bias and scale.
#include "math/norm_kernels.h"

#include "math/device_util.cuh"
#include "gpu/quil_cuda.h"

using qx_device::blocks_for;
using qx_device::not_finite;
using qx_device::thread_index;

namespace {

// Terms of the block reductions.
enum class Term { x, centered_square, square, delta, delta_centered, delta_x };

// Every thread of block f adds its share of the filter's batch x spatial terms into its own slot; after the
// barrier thread 0 returns the slots' sum in slot order. The other threads return 0 and must do nothing more.
// One shared array of BLOCK floats per block; consecutive threads read consecutive offsets.
__device__ inline float block_sum(Term term, const float *x, const float *delta, float mean, int batch, int filters,
                                  int spatial, int f, float start) {
    QX_SHARED(float, slots, BLOCK);
    const int t = static_cast<int>(threadIdx.x);
    slots[t] = 0;
    for (int b = 0; b < batch; ++b) {
        for (int i = 0; i < spatial; i += BLOCK) {
            const int index = b * filters * spatial + f * spatial + i + t;
            float v = 0;
            if (i + t < spatial) {
                switch (term) {
                    case Term::x: v = x[index]; break;
                    case Term::centered_square: v = (x[index] - mean) * (x[index] - mean); break;
                    case Term::square: v = x[index] * x[index]; break;
                    case Term::delta: v = delta[index]; break;
                    case Term::delta_centered: v = delta[index] * (x[index] - mean); break;
                    case Term::delta_x: v = delta[index] * x[index]; break;
                }
            }
            slots[t] += v;
        }
    }
    __syncthreads();
    float total = start;
    if (t == 0)
        for (int i = 0; i < BLOCK; ++i) total += slots[i];
    return total;
}

// -0.5 * (variance + 0.000001)^-1.5; the gradient is multiplied by it in double precision.
__device__ inline double variance_delta_factor(float variance) {
    return -0.5 * static_cast<double>(powf(variance + .000001f, -1.5f));
}

}  // namespace

// ---- Serial per-filter kernels: one thread per filter, adding in the CPU's order.

__global__ void mean_kernel(const float *x, int batch, int filters, int spatial, float *mean) {
    std::size_t f = thread_index();
    if (f >= static_cast<std::size_t>(filters)) return;
    float scale = static_cast<float>(1.0 / (batch * spatial));
    mean[f] = 0;
    for (int b = 0; b < batch; ++b)
        for (int s = 0; s < spatial; ++s) mean[f] += x[s + spatial * (static_cast<int>(f) + filters * b)];
    mean[f] *= scale;
}

__global__ void variance_kernel(const float *x, const float *mean, int batch, int filters, int spatial,
                                float *variance) {
    std::size_t f = thread_index();
    if (f >= static_cast<std::size_t>(filters)) return;
    float scale = static_cast<float>(1.0 / (batch * spatial - 1));
    variance[f] = 0;
    for (int b = 0; b < batch; ++b)
        for (int s = 0; s < spatial; ++s) {
            double d = x[s + spatial * (static_cast<int>(f) + filters * b)] - mean[f];
            variance[f] = static_cast<float>(variance[f] + d * d);
        }
    variance[f] *= scale;
}

__global__ void mean_delta_kernel(const float *delta, const float *variance, int batch, int filters, int spatial,
                                  float *mean_delta) {
    std::size_t f = thread_index();
    if (f >= static_cast<std::size_t>(filters)) return;
    mean_delta[f] = 0;
    for (int b = 0; b < batch; ++b)
        for (int s = 0; s < spatial; ++s) mean_delta[f] += delta[s + spatial * (static_cast<int>(f) + filters * b)];
    mean_delta[f] *= (-1.f / sqrtf(variance[f] + .000001f));
}

// No wrapper launches this one: the serial form of fast_variance_delta_kernel.
__global__ void variance_delta_kernel(const float *x, const float *delta, const float *mean, const float *variance,
                                      int batch, int filters, int spatial, float *variance_delta) {
    std::size_t f = thread_index();
    if (f >= static_cast<std::size_t>(filters)) return;
    variance_delta[f] = 0;
    for (int b = 0; b < batch; ++b)
        for (int s = 0; s < spatial; ++s) {
            int index = s + spatial * (static_cast<int>(f) + filters * b);
            variance_delta[f] += delta[index] * (x[index] - mean[f]);
        }
    variance_delta[f] = static_cast<float>(variance_delta[f] * variance_delta_factor(variance[f]));
}

// No wrapper launches this one: sum[i] = sum over k < n of x[k * groups + i].
__global__ void accumulate_kernel(const float *x, int n, int groups, float *sum) {
    std::size_t i = thread_index();
    if (i >= static_cast<std::size_t>(groups)) return;
    sum[i] = 0;
    for (int k = 0; k < n; ++k) sum[i] += x[k * groups + static_cast<int>(i)];
}

// ---- Block-reduction kernels: block f, BLOCK threads.

__global__ void fast_mean_kernel(const float *x, int batch, int filters, int spatial, float *mean) {
    const int f = static_cast<int>(blockIdx.x);
    float total = block_sum(Term::x, x, nullptr, 0, batch, filters, spatial, f, 0);
    if (threadIdx.x == 0) mean[f] = total / (spatial * batch);
}

__global__ void fast_variance_kernel(const float *x, const float *mean, int batch, int filters, int spatial,
                                     float *variance) {
    const int f = static_cast<int>(blockIdx.x);
    float total = block_sum(Term::centered_square, x, nullptr, mean[f], batch, filters, spatial, f, 0);
    if (threadIdx.x == 0) variance[f] = total / (spatial * batch - 1);
}

__global__ void fast_mean_delta_kernel(const float *delta, const float *variance, int batch, int filters,
                                       int spatial, float *mean_delta) {
    const int f = static_cast<int>(blockIdx.x);
    float total = block_sum(Term::delta, nullptr, delta, 0, batch, filters, spatial, f, 0);
    if (threadIdx.x == 0) mean_delta[f] = total * (-1.f / sqrtf(variance[f] + .000001f));
}

__global__ void fast_variance_delta_kernel(const float *x, const float *delta, const float *mean,
                                           const float *variance, int batch, int filters, int spatial,
                                           float *variance_delta) {
    const int f = static_cast<int>(blockIdx.x);
    float total = block_sum(Term::delta_centered, x, delta, mean[f], batch, filters, spatial, f, 0);
    if (threadIdx.x == 0) variance_delta[f] = static_cast<float>(total * variance_delta_factor(variance[f]));
}

__global__ void fast_v_cbn_kernel(const float *x, float *mean, int batch, int filters, int spatial,
                                  int minibatch_index, int /*max_minibatch_index*/, float *m_avg, float *v_avg,
                                  float *variance, float alpha, float *rolling_mean, float *rolling_variance,
                                  int inverse_variance, float epsilon) {
    const int f = static_cast<int>(blockIdx.x);
    float total = block_sum(Term::square, x, nullptr, 0, batch, filters, spatial, f, 0);
    if (threadIdx.x != 0) return;
    // One sample per filter has no spread: its second moment is its mean squared (variance 0, not 0/0).
    const int count = spatial * batch;
    float m2 = count > 1 ? total / (count - 1) : mean[f] * mean[f];
    m2 = fmaxf(m2, mean[f] * mean[f]);
    const float a = 1.f / minibatch_index;
    m_avg[f] = a * mean[f] + (1 - a) * m_avg[f];
    mean[f] = m_avg[f];
    v_avg[f] = a * m2 + (1 - a) * v_avg[f];
    const float var = fmaxf(0.f, v_avg[f] - m_avg[f] * m_avg[f]);
    variance[f] = inverse_variance ? 1.f / sqrtf(var + epsilon) : var;
    if (rolling_mean) rolling_mean[f] = alpha * mean[f] + (1 - alpha) * rolling_mean[f];
    if (rolling_variance) rolling_variance[f] = alpha * var + (1 - alpha) * rolling_variance[f];
}

__global__ void backward_scale_kernel(const float *x_norm, const float *delta, int batch, int filters, int spatial,
                                      float *scale_updates) {
    const int f = static_cast<int>(blockIdx.x);
    float total = block_sum(Term::delta_x, x_norm, delta, 0, batch, filters, spatial, f, scale_updates[f]);
    if (threadIdx.x == 0) scale_updates[f] = total;
}

__global__ void backward_bias_kernel(float *bias_updates, const float *delta, int batch, int filters, int spatial) {
    const int f = static_cast<int>(blockIdx.x);
    float total = block_sum(Term::delta, nullptr, delta, 0, batch, filters, spatial, f, bias_updates[f]);
    if (threadIdx.x == 0) bias_updates[f] = total;
}

// ---- Per-position kernels.

__global__ void normalize_kernel(int N, float *x, const float *mean, const float *variance, int batch, int filters,
                                 int spatial) {
    (void)batch;
    std::size_t index = thread_index();
    if (index >= static_cast<std::size_t>(N)) return;
    int f = (static_cast<int>(index) / spatial) % filters;
    x[index] = (x[index] - mean[f]) / sqrtf(variance[f] + .00001f);
}

__global__ void normalize_delta_kernel(int N, const float *x, const float *mean, const float *variance,
                                       const float *mean_delta, const float *variance_delta, int batch, int filters,
                                       int spatial, float *delta) {
    std::size_t index = thread_index();
    if (index >= static_cast<std::size_t>(N)) return;
    int f = (static_cast<int>(index) / spatial) % filters;
    delta[index] = static_cast<float>(delta[index] / (sqrtf(variance[f]) + .000001f) +
                                      variance_delta[f] * 2. * (x[index] - mean[f]) / (spatial * batch) +
                                      mean_delta[f] / (spatial * batch));
}

__global__ void inverse_variance_kernel(int size, const float *src, float *dst, float epsilon) {
    std::size_t i = thread_index();
    if (i < static_cast<std::size_t>(size)) dst[i] = 1.0f / sqrtf(src[i] + epsilon);
}

__global__ void normalize_scale_bias_kernel(int N, float *x, const float *mean, const float *variance,
                                            const float *scales, const float *biases, int batch, int filters,
                                            int spatial, int inverse_variance, float epsilon) {
    (void)batch;
    std::size_t index = thread_index();
    if (index >= static_cast<std::size_t>(N)) return;
    int f = (static_cast<int>(index) / spatial) % filters;
    float v = inverse_variance ? (x[index] - mean[f]) * variance[f] : (x[index] - mean[f]) / sqrtf(variance[f] + epsilon);
    v = v * scales[f] + biases[f];
    if (!not_finite(v)) x[index] = v;
}

__global__ void scale_bias_kernel(float *output, const float *scales, int batch, int filters, int spatial,
                                  int current_size) {
    (void)batch;
    std::size_t index = thread_index();
    if (index >= static_cast<std::size_t>(current_size)) return;
    output[index] *= scales[(static_cast<int>(index) / spatial) % filters];
}

__global__ void add_bias_kernel(float *output, const float *biases, int batch, int filters, int spatial,
                                int current_size) {
    (void)batch;
    std::size_t index = thread_index();
    if (index >= static_cast<std::size_t>(current_size)) return;
    output[index] += biases[(static_cast<int>(index) / spatial) % filters];
}

// ---- Wrappers.

void mean_gpu(const float *x, int batch, int filters, int spatial, float *mean) {
    if (filters <= 0) return;
    launch_kernel(mean_kernel, cuda_grid_dims(filters), BLOCK, 0, get_cuda_stream(), x, batch, filters, spatial,
                  mean);
    CHECK_LAUNCH();
}

void variance_gpu(const float *x, const float *mean, int batch, int filters, int spatial, float *variance) {
    if (filters <= 0) return;
    launch_kernel(variance_kernel, cuda_grid_dims(filters), BLOCK, 0, get_cuda_stream(), x, mean, batch, filters,
                  spatial, variance);
    CHECK_LAUNCH();
}

void mean_delta_gpu(const float *delta, const float *variance, int batch, int filters, int spatial,
                    float *mean_delta) {
    if (filters <= 0) return;
    launch_kernel(mean_delta_kernel, cuda_grid_dims(filters), BLOCK, 0, get_cuda_stream(), delta, variance, batch,
                  filters, spatial, mean_delta);
    CHECK_LAUNCH();
}

void fast_mean_gpu(const float *x, int batch, int filters, int spatial, float *mean) {
    if (filters <= 0) return;
    launch_kernel(fast_mean_kernel, dim3(filters), BLOCK, 0, get_cuda_stream(), x, batch, filters, spatial, mean);
    CHECK_LAUNCH();
}

void fast_variance_gpu(const float *x, const float *mean, int batch, int filters, int spatial, float *variance) {
    if (filters <= 0) return;
    launch_kernel(fast_variance_kernel, dim3(filters), BLOCK, 0, get_cuda_stream(), x, mean, batch, filters, spatial,
                  variance);
    CHECK_LAUNCH();
}

void fast_mean_delta_gpu(const float *delta, const float *variance, int batch, int filters, int spatial,
                         float *mean_delta) {
    if (filters <= 0) return;
    launch_kernel(fast_mean_delta_kernel, dim3(filters), BLOCK, 0, get_cuda_stream(), delta, variance, batch,
                  filters, spatial, mean_delta);
    CHECK_LAUNCH();
}

void fast_variance_delta_gpu(const float *x, const float *delta, const float *mean, const float *variance,
                             int batch, int filters, int spatial, float *variance_delta) {
    if (filters <= 0) return;
    launch_kernel(fast_variance_delta_kernel, dim3(filters), BLOCK, 0, get_cuda_stream(), x, delta, mean, variance,
                  batch, filters, spatial, variance_delta);
    CHECK_LAUNCH();
}

void fast_v_cbn_gpu(const float *x, float *mean, int batch, int filters, int spatial, int minibatch_index,
                    int max_minibatch_index, float *m_avg, float *v_avg, float *variance, float alpha,
                    float *rolling_mean, float *rolling_variance, int inverse_variance, float epsilon) {
    if (filters <= 0) return;
    launch_kernel(fast_v_cbn_kernel, dim3(filters), BLOCK, 0, get_cuda_stream(), x, mean, batch, filters, spatial,
                  minibatch_index, max_minibatch_index, m_avg, v_avg, variance, alpha, rolling_mean,
                  rolling_variance, inverse_variance, epsilon);
    CHECK_LAUNCH();
}

void normalize_gpu(float *x, const float *mean, const float *variance, int batch, int filters, int spatial) {
    const int N = batch * filters * spatial;
    if (N <= 0) return;
    launch_kernel(normalize_kernel, blocks_for(N), BLOCK, 0, get_cuda_stream(), N, x, mean, variance, batch, filters,
                  spatial);
    CHECK_LAUNCH();
}

void normalize_delta_gpu(const float *x, const float *mean, const float *variance, const float *mean_delta,
                         const float *variance_delta, int batch, int filters, int spatial, float *delta) {
    const int N = batch * filters * spatial;
    if (N <= 0) return;
    launch_kernel(normalize_delta_kernel, cuda_grid_dims(N), BLOCK, 0, get_cuda_stream(), N, x, mean, variance,
                  mean_delta, variance_delta, batch, filters, spatial, delta);
    CHECK_LAUNCH();
}

void inverse_variance_ongpu(int size, const float *src, float *dst, float epsilon) {
    if (size <= 0) return;
    launch_kernel(inverse_variance_kernel, dim3(static_cast<unsigned>(size / BLOCK + 1)), BLOCK, 0,
                  get_cuda_stream(), size, src, dst, epsilon);
    CHECK_LAUNCH();
}

void normalize_scale_bias_gpu(float *x, const float *mean, const float *variance, const float *scales,
                              const float *biases, int batch, int filters, int spatial, int inverse_variance,
                              float epsilon) {
    const int N = batch * filters * spatial;
    if (N <= 0) return;
    launch_kernel(normalize_scale_bias_kernel, blocks_for(N), BLOCK, 0, get_cuda_stream(), N, x, mean, variance,
                  scales, biases, batch, filters, spatial, inverse_variance, epsilon);
    CHECK_LAUNCH();
}

void scale_bias_gpu(float *output, const float *scales, int batch, int filters, int spatial) {
    const int current_size = batch * filters * spatial;
    if (current_size <= 0) return;
    launch_kernel(scale_bias_kernel, blocks_for(current_size), BLOCK, 0, get_cuda_stream(), output, scales, batch,
                  filters, spatial, current_size);
    CHECK_LAUNCH();
}

void add_bias_gpu(float *output, const float *biases, int batch, int filters, int spatial) {
    const int current_size = batch * filters * spatial;
    if (current_size <= 0) return;
    launch_kernel(add_bias_kernel, blocks_for(current_size), BLOCK, 0, get_cuda_stream(), output, biases, batch,
                  filters, spatial, current_size);
    CHECK_LAUNCH();
}

void backward_scale_gpu(const float *x_norm, const float *delta, int batch, int filters, int spatial,
                        float *scale_updates) {
    if (filters <= 0) return;
    launch_kernel(backward_scale_kernel, dim3(filters), BLOCK, 0, get_cuda_stream(), x_norm, delta, batch, filters,
                  spatial, scale_updates);
    CHECK_LAUNCH();
}

void backward_bias_gpu(float *bias_updates, const float *delta, int batch, int filters, int spatial) {
    if (filters <= 0) return;
    launch_kernel(backward_bias_kernel, dim3(filters), BLOCK, 0, get_cuda_stream(), bias_updates, delta, batch,
                  filters, spatial);
    CHECK_LAUNCH();
}
