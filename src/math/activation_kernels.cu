// Activation functions on device arrays.
#include "math/activation_kernels.h"

#include <cstdio>

#include "math/activations.h"
#include "math/device_util.cuh"
#include "gpu/quil_cuda.h"

using qx_device::blocks_for;
using qx_device::not_finite;
using qx_device::thread_index;

namespace {

// ---- Forward formulas (the host's, in the same precision, except LHTAN and mish).

__device__ inline float logistic_activate_kernel(float x) { return 1.f / (1.f + expf(-x)); }
__device__ inline float loggy_activate_kernel(float x) { return 2.f / (1.f + expf(-x)) - 1; }
__device__ inline float relu_activate_kernel(float x) { return x * (x > 0); }
__device__ inline float relu6_activate_kernel(float x) {
    float r = x > 0 ? x : 0;
    return r >= 6 ? 6.f : r;
}
__device__ inline float elu_activate_kernel(float x) { return x >= 0 ? x : expf(x) - 1; }
__device__ inline float selu_activate_kernel(float x) {
    return x >= 0 ? 1.0507f * x : 1.0507f * 1.6732f * (expf(x) - 1);
}
__device__ inline float gelu_activate_kernel(float x) {
    const double xd = x;
    return static_cast<float>(0.5 * xd * (1 + tanh(0.797885 * xd + 0.035677 * pow(xd, 3.0))));
}
__device__ inline float relie_activate_kernel(float x) { return x > 0 ? x : .01f * x; }
__device__ inline float ramp_activate_kernel(float x) { return x * (x > 0) + .1f * x; }
__device__ inline float leaky_activate_kernel(float x) { return x > 0 ? x : .1f * x; }
__device__ inline float tanh_activate_kernel(float x) { return 2.f / (1 + expf(-2 * x)) - 1; }
__device__ inline float hard_mish_activate_kernel(float x) { return x > 0 ? x : (x > -2 ? x * x / 2 + x : 0.f); }
__device__ inline float plse_activate_kernel(float x) {
    if (x < -4) return .01f * (x + 4);
    if (x > 4) return .01f * (x - 4) + 1;
    return .125f * x + .5f;
}
__device__ inline float stair_activate_kernel(float x) {
    int n = static_cast<int>(floorf(x));
    if (n % 2 == 0) return floorf(x / 2);
    return (x - n) + floorf(x / 2);
}
__device__ inline float hardtan_activate_kernel(float x) { return x < -1 ? -1.f : (x > 1 ? 1.f : x); }
// Double-precision constant and products on the device.
__device__ inline float lhtan_activate_kernel(float x) {
    if (x < 0) return static_cast<float>(.001 * x);
    if (x > 1) return static_cast<float>(.001 * (x - 1) + 1);
    return x;
}

// ---- Derivatives at the stored output y.

__device__ inline float logistic_gradient_kernel(float y) { return (1 - y) * y; }
__device__ inline float loggy_gradient_kernel(float y) {
    float t = (y + 1) / 2;
    return 2 * (1 - t) * t;
}
__device__ inline float relu_gradient_kernel(float y) { return y > 0; }
__device__ inline float relu6_gradient_kernel(float y) { return y > 0 && y < 6; }
__device__ inline float elu_gradient_kernel(float y) { return y >= 0 ? 1.f : y + 1; }
__device__ inline float selu_gradient_kernel(float y) { return y >= 0 ? 1.0507f : y + 1.0507f * 1.6732f; }
__device__ inline float gelu_gradient_kernel(float y) {
    const double yd = y;
    const double y3 = pow(yd, 3.0);
    const double u = 0.0356774 * y3 + 0.797885 * yd;
    const double sech = 2 / (exp(u) + exp(-u));
    return static_cast<float>(0.5 * tanh(u) + (0.0535161 * y3 + 0.398942 * yd) * sech * sech + 0.5);
}
__device__ inline float relie_gradient_kernel(float y) { return y > 0 ? 1.f : .01f; }
__device__ inline float ramp_gradient_kernel(float y) { return (y > 0) + .1f; }
__device__ inline float leaky_gradient_kernel(float y) { return y > 0 ? 1.f : .1f; }
__device__ inline float tanh_gradient_kernel(float y) { return 1 - y * y; }
__device__ inline float plse_gradient_kernel(float y) { return (y < 0 || y > 1) ? .01f : .125f; }
__device__ inline float stair_gradient_kernel(float y) {
    return floor(static_cast<double>(y)) == static_cast<double>(y) ? 0.f : 1.f;
}
__device__ inline float hardtan_gradient_kernel(float y) { return y > -1 && y < 1; }
__device__ inline float lhtan_gradient_kernel(float y) { return (y > 0 && y < 1) ? 1.f : .001f; }

// The generic dispatchers: kinds without a per-element form give 0. Written as if-chains: every value
// outside 0..16 shares one answer.
__device__ inline float activate_kernel(float x, ACTIVATION a) {
    if (a == LINEAR) return x;
    if (a == LOGISTIC) return logistic_activate_kernel(x);
    if (a == LOGGY) return loggy_activate_kernel(x);
    if (a == RELU) return relu_activate_kernel(x);
    if (a == RELU6) return relu6_activate_kernel(x);
    if (a == ELU) return elu_activate_kernel(x);
    if (a == SELU) return selu_activate_kernel(x);
    if (a == GELU) return gelu_activate_kernel(x);
    if (a == RELIE) return relie_activate_kernel(x);
    if (a == RAMP) return ramp_activate_kernel(x);
    if (a == LEAKY) return leaky_activate_kernel(x);
    if (a == TANH) return tanh_activate_kernel(x);
    if (a == PLSE) return plse_activate_kernel(x);
    if (a == STAIR) return stair_activate_kernel(x);
    if (a == HARDTAN) return hardtan_activate_kernel(x);
    if (a == LHTAN) return lhtan_activate_kernel(x);
    return 0;
}

__device__ inline float gradient_kernel(float y, ACTIVATION a) {
    if (a == LINEAR) return 1;
    if (a == LOGISTIC) return logistic_gradient_kernel(y);
    if (a == LOGGY) return loggy_gradient_kernel(y);
    if (a == RELU || a == NORMALIZE_CHANNELS) return relu_gradient_kernel(y);
    if (a == RELU6) return relu6_gradient_kernel(y);
    if (a == ELU) return elu_gradient_kernel(y);
    if (a == SELU) return selu_gradient_kernel(y);
    if (a == GELU) return gelu_gradient_kernel(y);
    if (a == RELIE) return relie_gradient_kernel(y);
    if (a == RAMP) return ramp_gradient_kernel(y);
    if (a == LEAKY) return leaky_gradient_kernel(y);
    if (a == TANH) return tanh_gradient_kernel(y);
    if (a == PLSE) return plse_gradient_kernel(y);
    if (a == STAIR) return stair_gradient_kernel(y);
    if (a == HARDTAN) return hardtan_gradient_kernel(y);
    if (a == LHTAN) return lhtan_gradient_kernel(y);
    return 0;
}

__device__ inline float softplus_kernel(float x, float threshold) {
    if (x > threshold) return x;
    if (x < -threshold) return expf(x);
    return log1pf(expf(x));
}

constexpr float mish_threshold = 20;

}  // namespace

// ---- Per-kind kernels.

#define QX_ACTIVATION_KERNELS(kind)                                                     \
    __global__ void activate_array_##kind##_kernel(float *x, int n) {                  \
        std::size_t i = thread_index();                                                \
        if (i < static_cast<std::size_t>(n)) x[i] = kind##_activate_kernel(x[i]);      \
    }                                                                                  \
    __global__ void gradient_array_##kind##_kernel(const float *x, int n, float *delta) { \
        std::size_t i = thread_index();                                                \
        if (i < static_cast<std::size_t>(n)) delta[i] *= kind##_gradient_kernel(x[i]); \
    }
QX_ACTIVATION_KERNELS(leaky)
QX_ACTIVATION_KERNELS(logistic)
QX_ACTIVATION_KERNELS(tanh)
QX_ACTIVATION_KERNELS(hardtan)
QX_ACTIVATION_KERNELS(relu)
QX_ACTIVATION_KERNELS(relu6)
QX_ACTIVATION_KERNELS(selu)
QX_ACTIVATION_KERNELS(gelu)
#undef QX_ACTIVATION_KERNELS

// Divides by the leaky derivative (the host multiplies).
__global__ void gradient_array_revleaky_kernel(const float *x, int n, float *delta) {
    std::size_t i = thread_index();
    if (i < static_cast<std::size_t>(n)) delta[i] /= leaky_gradient_kernel(x[i]);
}

__global__ void activate_array_kernel(float *x, int n, ACTIVATION a) {
    std::size_t i = thread_index();
    if (i < static_cast<std::size_t>(n)) x[i] = activate_kernel(x[i], a);
}

__global__ void gradient_array_kernel(const float *x, int n, ACTIVATION a, float *delta) {
    std::size_t i = thread_index();
    if (i < static_cast<std::size_t>(n)) delta[i] *= gradient_kernel(x[i], a);
}

__global__ void activate_array_swish_kernel(const float *x, int n, float *output_sigmoid_gpu, float *output_gpu) {
    std::size_t i = thread_index();
    if (i >= static_cast<std::size_t>(n)) return;
    float x_val = x[i];
    float sigmoid = logistic_activate_kernel(x_val);
    if (output_sigmoid_gpu) output_sigmoid_gpu[i] = sigmoid;
    output_gpu[i] = x_val * sigmoid;
}

// mish without tanh: e = e^x, m = e^2 + 2e, mish = x * m / (m + 2).
__global__ void activate_array_mish_kernel(const float *x, int n, float *activation_input, float *output_gpu) {
    std::size_t i = thread_index();
    if (i >= static_cast<std::size_t>(n)) return;
    float x_val = x[i];
    if (activation_input) activation_input[i] = x_val;
    const float e = __expf(x_val);
    const float m = e * e + 2 * e;
    output_gpu[i] = x_val <= -0.6f ? x_val * __fdividef(m, m + 2) : x_val - 2 * __fdividef(x_val, m + 2);
}

__global__ void activate_array_hard_mish_kernel(const float *x, int n, float *activation_input, float *output_gpu) {
    std::size_t i = thread_index();
    if (i >= static_cast<std::size_t>(n)) return;
    float x_val = x[i];
    if (activation_input) activation_input[i] = x_val;
    output_gpu[i] = hard_mish_activate_kernel(x_val);
}

__global__ void gradient_array_swish_kernel(const float *x, int n, const float *sigmoid_gpu, float *delta) {
    std::size_t i = thread_index();
    if (i >= static_cast<std::size_t>(n)) return;
    float swish = x[i];
    delta[i] *= swish + sigmoid_gpu[i] * (1 - swish);
}

__global__ void gradient_array_mish_kernel(int n, const float *activation_input_gpu, float *delta) {
    std::size_t i = thread_index();
    if (i >= static_cast<std::size_t>(n)) return;
    const float inp = activation_input_gpu[i];
    const float sp = softplus_kernel(inp, mish_threshold);
    const float grad_sp = -expm1f(-sp);
    const float tsp = tanhf(sp);
    const float grad_tsp = (1 - tsp * tsp) * grad_sp;
    delta[i] *= inp * grad_tsp + tsp;
}

__global__ void gradient_array_hard_mish_kernel(int n, const float *activation_input_gpu, float *delta) {
    std::size_t i = thread_index();
    if (i >= static_cast<std::size_t>(n)) return;
    const float x = activation_input_gpu[i];
    delta[i] *= x > 0 ? 1.f : (x > -2 ? x + 1 : 0.f);
}

__global__ void activate_array_normalize_channels_kernel(const float *x, int size, int batch, int channels,
                                                         int wh_step, float *output_gpu) {
    (void)batch;
    std::size_t i = thread_index();
    if (i >= static_cast<std::size_t>(size)) return;
    const int wh_i = static_cast<int>(i) % wh_step;
    const int b = static_cast<int>(i) / wh_step;
    const float eps = 0.0001f;
    float sum = eps;
    for (int k = 0; k < channels; ++k) {
        float val = x[wh_i + k * wh_step + b * wh_step * channels];
        if (val > 0) sum += val;
    }
    for (int k = 0; k < channels; ++k) {
        const int index = wh_i + k * wh_step + b * wh_step * channels;
        float val = x[index];
        output_gpu[index] = val > 0 ? val / sum : 0.f;
    }
}

__global__ void activate_array_normalize_channels_softmax_kernel(const float *x, int size, int batch, int channels,
                                                                 int wh_step, float *output_gpu, int use_max_val) {
    (void)batch;
    std::size_t i = thread_index();
    if (i >= static_cast<std::size_t>(size)) return;
    const int wh_i = static_cast<int>(i) % wh_step;
    const int b = static_cast<int>(i) / wh_step;
    const float eps = 0.0001f;
    float max_val = 0;
    if (use_max_val) {
        max_val = -3.4028235e38f;
        for (int k = 0; k < channels; ++k) {
            float val = x[wh_i + k * wh_step + b * wh_step * channels];
            if (val > max_val || k == 0) max_val = val;
        }
    }
    float sum = eps;
    for (int k = 0; k < channels; ++k) sum += expf(x[wh_i + k * wh_step + b * wh_step * channels] - max_val);
    for (int k = 0; k < channels; ++k) {
        const int index = wh_i + k * wh_step + b * wh_step * channels;
        float val = expf(x[index] - max_val) / sum;
        output_gpu[index] = not_finite(val) ? 0.f : val;
    }
}

__global__ void gradient_array_normalize_channels_kernel(const float *x, int size, int batch, int channels,
                                                         int wh_step, float *delta_gpu) {
    (void)batch;
    std::size_t i = thread_index();
    if (i >= static_cast<std::size_t>(size)) return;
    const int wh_i = static_cast<int>(i) % wh_step;
    const int b = static_cast<int>(i) / wh_step;
    for (int k = 0; k < channels; ++k) {
        const int index = wh_i + k * wh_step + b * wh_step * channels;
        float out = x[index];
        if (out > 0) delta_gpu[index] *= out;
    }
}

__global__ void gradient_array_normalize_channels_softmax_kernel(const float *x, int size, int batch, int channels,
                                                                 int wh_step, float *delta_gpu) {
    (void)batch;
    std::size_t i = thread_index();
    if (i >= static_cast<std::size_t>(size)) return;
    const int wh_i = static_cast<int>(i) % wh_step;
    const int b = static_cast<int>(i) / wh_step;
    for (int k = 0; k < channels; ++k) {
        const int index = wh_i + k * wh_step + b * wh_step * channels;
        float out = x[index];
        float d = delta_gpu[index] * out * (1 - out);
        delta_gpu[index] = not_finite(d) ? 0.f : d;
    }
}

__global__ void binary_activate_array_kernel(const float *x, int n, int size, BINARY_ACTIVATION a, float *y) {
    (void)a;
    std::size_t id = thread_index();
    if (id < static_cast<std::size_t>(n)) y[id] = x[id] * x[id + size / 2];
}

// Where size / 2 is below n, the targets of different pairs coincide and the last write wins (the routine
// has no caller that depends on it).
__global__ void binary_gradient_array_kernel(const float *x, const float *dy, int n, int size, BINARY_ACTIVATION a,
                                             float *dx) {
    (void)a;
    std::size_t id = thread_index();
    if (id >= static_cast<std::size_t>(n)) return;
    const float de = dy[id];
    dx[id] = x[id + size / 2] * de;
    dx[id + size / 2] = x[id] * de;
}

// ---- Wrappers.

namespace {
// Gradients that need the whole channel group cannot go through the per-element path.
[[noreturn]] void channel_gradient_error(const char *func) {
    const char *message = " Error: should be used custom NORM_CHAN_SOFTMAX-function for gradient \n";
    std::fputs(message, stdout);
    std::fflush(stdout);
    fatal_error(message, QX_FILE, func, __LINE__);
}

using array_activate_fn = void (*)(float *, int);
using array_gradient_fn = void (*)(const float *, int, float *);

// The kinds with a kernel of their own; null sends a kind through the generic kernel, which switches per
// element. Indexed by ACTIVATION.
constexpr int kKinds = NORMALIZE_CHANNELS_SOFTMAX_MAXVAL + 1;
struct DedicatedKernels {
    array_activate_fn activate[kKinds]{};
    array_gradient_fn gradient[kKinds]{};
    constexpr DedicatedKernels() {
        activate[LEAKY] = activate[REVLEAKY] = activate_array_leaky_kernel;
        activate[LOGISTIC] = activate_array_logistic_kernel;
        activate[TANH] = activate_array_tanh_kernel;
        activate[HARDTAN] = activate_array_hardtan_kernel;
        activate[RELU] = activate_array_relu_kernel;
        activate[RELU6] = activate_array_relu6_kernel;
        activate[SELU] = activate_array_selu_kernel;
        activate[GELU] = activate_array_gelu_kernel;
        gradient[LEAKY] = gradient_array_leaky_kernel;
        gradient[REVLEAKY] = gradient_array_revleaky_kernel;
        gradient[LOGISTIC] = gradient_array_logistic_kernel;
        gradient[TANH] = gradient_array_tanh_kernel;
        gradient[HARDTAN] = gradient_array_hardtan_kernel;
        gradient[RELU] = gradient_array_relu_kernel;
        gradient[RELU6] = gradient_array_relu6_kernel;
        gradient[SELU] = gradient_array_selu_kernel;
        gradient[GELU] = gradient_array_gelu_kernel;
    }
};
const DedicatedKernels kDedicated;

bool has_kind(ACTIVATION a) { return a >= 0 && a < kKinds; }
}  // namespace

void activate_array_ongpu(float *x, int n, ACTIVATION a) {
    require_elementwise_activation(a, __func__);
    if (a == LINEAR || n <= 0) return;
    cudaStream_t stream = get_cuda_stream();
    if (array_activate_fn k = has_kind(a) ? kDedicated.activate[a] : nullptr)
        launch_kernel(k, blocks_for(n), BLOCK, 0, stream, x, n);
    else
        launch_kernel(activate_array_kernel, cuda_grid_dims(n), BLOCK, 0, stream, x, n, a);
    CHECK_LAUNCH();
}

void gradient_array_ongpu(const float *x, int n, ACTIVATION a, float *delta) {
    if (a == NORMALIZE_CHANNELS || a == NORMALIZE_CHANNELS_SOFTMAX) channel_gradient_error(__func__);
    if (a == LINEAR || n <= 0) return;
    cudaStream_t stream = get_cuda_stream();
    if (array_gradient_fn k = has_kind(a) ? kDedicated.gradient[a] : nullptr)
        launch_kernel(k, blocks_for(n), BLOCK, 0, stream, x, n, delta);
    else
        launch_kernel(gradient_array_kernel, cuda_grid_dims(n), BLOCK, 0, stream, x, n, a, delta);
    CHECK_LAUNCH();
}

void activate_array_swish_ongpu(const float *x, int n, float *output_sigmoid_gpu, float *output_gpu) {
    if (n <= 0) return;
    launch_kernel(activate_array_swish_kernel, cuda_grid_dims(n), BLOCK, 0, get_cuda_stream(), x, n,
                  output_sigmoid_gpu, output_gpu);
    CHECK_LAUNCH();
}

void activate_array_mish_ongpu(const float *x, int n, float *activation_input_gpu, float *output_gpu) {
    if (n <= 0) return;
    launch_kernel(activate_array_mish_kernel, cuda_grid_dims(n), BLOCK, 0, get_cuda_stream(), x, n,
                  activation_input_gpu, output_gpu);
    CHECK_LAUNCH();
}

void activate_array_hard_mish_ongpu(const float *x, int n, float *activation_input_gpu, float *output_gpu) {
    if (n <= 0) return;
    launch_kernel(activate_array_hard_mish_kernel, cuda_grid_dims(n), BLOCK, 0, get_cuda_stream(), x, n,
                  activation_input_gpu, output_gpu);
    CHECK_LAUNCH();
}

void gradient_array_swish_ongpu(const float *x, int n, const float *sigmoid_gpu, float *delta) {
    if (n <= 0) return;
    launch_kernel(gradient_array_swish_kernel, cuda_grid_dims(n), BLOCK, 0, get_cuda_stream(), x, n, sigmoid_gpu,
                  delta);
    CHECK_LAUNCH();
}

void gradient_array_mish_ongpu(int n, const float *activation_input_gpu, float *delta) {
    if (n <= 0) return;
    launch_kernel(gradient_array_mish_kernel, cuda_grid_dims(n), BLOCK, 0, get_cuda_stream(), n,
                  activation_input_gpu, delta);
    CHECK_LAUNCH();
}

void gradient_array_hard_mish_ongpu(int n, const float *activation_input_gpu, float *delta) {
    if (n <= 0) return;
    launch_kernel(gradient_array_hard_mish_kernel, cuda_grid_dims(n), BLOCK, 0, get_cuda_stream(), n,
                  activation_input_gpu, delta);
    CHECK_LAUNCH();
}

void activate_array_normalize_channels_ongpu(const float *x, int n, int batch, int channels, int wh_step,
                                             float *output_gpu) {
    const int size = channels > 0 ? n / channels : 0;
    if (size <= 0) return;
    launch_kernel(activate_array_normalize_channels_kernel, blocks_for(size), BLOCK, 0, get_cuda_stream(), x, size,
                  batch, channels, wh_step, output_gpu);
    CHECK_LAUNCH();
}

void gradient_array_normalize_channels_ongpu(const float *output_gpu, int n, int batch, int channels, int wh_step,
                                             float *delta_gpu) {
    const int size = channels > 0 ? n / channels : 0;
    if (size <= 0) return;
    launch_kernel(gradient_array_normalize_channels_kernel, blocks_for(size), BLOCK, 0, get_cuda_stream(),
                  output_gpu, size, batch, channels, wh_step, delta_gpu);
    CHECK_LAUNCH();
}

void activate_array_normalize_channels_softmax_ongpu(const float *x, int n, int batch, int channels, int wh_step,
                                                     float *output_gpu, int use_max_val) {
    const int size = channels > 0 ? n / channels : 0;
    if (size <= 0) return;
    launch_kernel(activate_array_normalize_channels_softmax_kernel, blocks_for(size), BLOCK, 0, get_cuda_stream(), x,
                  size, batch, channels, wh_step, output_gpu, use_max_val);
    CHECK_LAUNCH();
}

void gradient_array_normalize_channels_softmax_ongpu(const float *output_gpu, int n, int batch, int channels,
                                                     int wh_step, float *delta_gpu) {
    const int size = channels > 0 ? n / channels : 0;
    if (size <= 0) return;
    launch_kernel(gradient_array_normalize_channels_softmax_kernel, blocks_for(size), BLOCK, 0, get_cuda_stream(),
                  output_gpu, size, batch, channels, wh_step, delta_gpu);
    CHECK_LAUNCH();
}

void binary_activate_array_gpu(const float *x, int n, int size, BINARY_ACTIVATION a, float *y) {
    if (n / 2 <= 0) return;
    launch_kernel(binary_activate_array_kernel, cuda_grid_dims(n / 2), BLOCK, 0, get_cuda_stream(), x, n / 2, size,
                  a, y);
    CHECK_LAUNCH();
}

void binary_gradient_array_gpu(const float *x, const float *dy, int n, int size, BINARY_ACTIVATION a, float *dx) {
    if (n / 2 <= 0) return;
    launch_kernel(binary_gradient_array_kernel, cuda_grid_dims(n / 2), BLOCK, 0, get_cuda_stream(), x, dy, n / 2,
                  size, a, dx);
    CHECK_LAUNCH();
}
