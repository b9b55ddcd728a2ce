// Weighted multi-input shortcut sums on the GPU.
#include "math/shortcut_kernels.h"

#include <cfloat>

#include "math/device_util.cuh"
#include "quillax/network.h"

using qx_device::not_finite;
using qx_device::thread_index;
using qx_device::warpAllReduceSum;

namespace {

// The largest number of extra inputs a thread normalises weights for (the shortcut layer allows far fewer).
constexpr int max_inputs = 64;

__device__ inline float lrelu(float v) { return v > 0.001f ? v : 0.001f; }

// The normalised weights of the n + 1 groups used at offset src_i, in w.
__device__ void normalised_weights(const float *weights, int nweights, int n, int src_outputs, int src_i,
                                   int weights_normalization, float *w) {
    const int layer_step = nweights / (n + 1);
    const int base = src_i / (src_outputs / layer_step);
    float max_val = -FLT_MAX;
    float sum = 1;
    if (weights_normalization == NORMALIZATION_SOFTMAX)
        for (int g = 0; g <= n; ++g) {
            const float v = weights[base + g * layer_step];
            if (v > max_val) max_val = v;
        }
    if (weights_normalization != NORMALIZATION_NONE) {
        sum = 0.0001f;
        for (int g = 0; g <= n; ++g) {
            const float v = weights[base + g * layer_step];
            sum += weights_normalization == NORMALIZATION_RELU ? lrelu(v) : expf(v - max_val);
        }
    }
    for (int g = 0; g <= n; ++g) {
        const float v = weights[base + g * layer_step];
        if (weights_normalization == NORMALIZATION_RELU)
            w[g] = lrelu(v) / sum;
        else if (weights_normalization == NORMALIZATION_SOFTMAX)
            w[g] = expf(v - max_val) / sum;
        else
            w[g] = v;
    }
}

// The derivative factor of a normalised weight in its gradient.
__device__ inline float gradient_factor(float w, int weights_normalization) {
    if (weights_normalization == NORMALIZATION_RELU) return w;
    if (weights_normalization == NORMALIZATION_SOFTMAX) return w * (1 - w);
    return 1;
}

// Adds c to *target. A warp whose 32 threads all add into the same weight (`whole_warp`) sums first and adds
// once; non-finite contributions count as 0 there and are skipped otherwise.
__device__ void add_contribution(float *target, float c, bool whole_warp) {
    if (whole_warp) {
        const float sum = warpAllReduceSum(not_finite(c) ? 0.f : c);
        if (threadIdx.x % 32 == 0 && !not_finite(sum)) atomicAdd(target, sum);
    } else if (!not_finite(c)) {
        atomicAdd(target, c);
    }
}

}  // namespace

__global__ void shortcut_singlelayer_simple_kernel(int size, int src_outputs, int batch, int n,
                                                   const int *outputs_of_layers, float **layers_output, float *out,
                                                   const float *in, const float *weights, int nweights,
                                                   int weights_normalization) {
    (void)batch, (void)n, (void)weights, (void)nweights, (void)weights_normalization;
    const std::size_t t = thread_index();
    if (t >= static_cast<std::size_t>(size)) return;
    const int id = static_cast<int>(t);
    const int src_b = id / src_outputs, src_i = id % src_outputs;
    float acc = in[id];
    const int add_outputs = outputs_of_layers[0];
    if (src_i < add_outputs) acc += layers_output[0][add_outputs * src_b + src_i];
    out[id] = acc;
}

__global__ void shortcut_multilayer_kernel(int size, int src_outputs, int batch, int n, const int *outputs_of_layers,
                                           float **layers_output, float *out, const float *in, const float *weights,
                                           int nweights, int weights_normalization) {
    (void)batch;
    const std::size_t t = thread_index();
    if (t >= static_cast<std::size_t>(size)) return;
    const int id = static_cast<int>(t);
    const int src_b = id / src_outputs, src_i = id % src_outputs;
    const bool weighted = weights && nweights > 0;
    float w[max_inputs + 1];
    if (weighted) normalised_weights(weights, nweights, n, src_outputs, src_i, weights_normalization, w);
    float acc = weighted ? in[id] * w[0] : in[id];
    for (int i = 0; i < n; ++i) {
        const int add_outputs = outputs_of_layers[i];
        if (src_i >= add_outputs) continue;
        const float v = layers_output[i][add_outputs * src_b + src_i];
        acc += weighted ? v * w[i + 1] : v;
    }
    out[id] = acc;
}

__global__ void backward_shortcut_multilayer_kernel(int size, int src_outputs, int batch, int n,
                                                    const int *outputs_of_layers, float **layers_delta,
                                                    float *delta_out, const float *delta_in, const float *weights,
                                                    float *weight_updates, int nweights, const float *in,
                                                    float **layers_output, int weights_normalization) {
    QX_USES_BARRIERS();  // the warp sums depend on the weights' layout
    (void)batch;
    const std::size_t t = thread_index();
    if (t >= static_cast<std::size_t>(size)) return;
    const int id = static_cast<int>(t);
    const int src_b = id / src_outputs, src_i = id % src_outputs;
    const bool weighted = weights && nweights > 0;
    const int layer_step = weighted ? nweights / (n + 1) : 1;
    const int step = weighted ? src_outputs / layer_step : 1;
    // Warps wholly inside the positions (every one but the last) may sum one weight's contributions first.
    const bool full_warp = weighted && layer_step == 1 && size / 32 > id / 32 + 1;
    const float grad = delta_in[id];
    float w[max_inputs + 1];
    if (weighted) {
        normalised_weights(weights, nweights, n, src_outputs, src_i, weights_normalization, w);
        if (delta_out) delta_out[id] += grad * w[0];
        add_contribution(weight_updates + src_i / step, grad * in[id] * gradient_factor(w[0], weights_normalization),
                         full_warp);
    } else if (delta_out) {
        delta_out[id] += grad;
    }
    for (int i = 0; i < n; ++i) {
        const int add_outputs = outputs_of_layers[i];
        const bool takes = src_i < add_outputs;
        // The warp sums only when all of its threads add into this input's weight.
        const bool whole_warp = full_warp && __all_sync(0xffffffffu, takes);
        if (!takes) continue;
        const int a = add_outputs * src_b + src_i;
        // A "from" layer without a gradient array (a frozen one) takes no gradient; its weight still learns.
        float *target = layers_delta[i];
        if (!weighted) {
            if (target) target[a] += grad;
            continue;
        }
        if (target) target[a] += grad * w[i + 1];
        add_contribution(weight_updates + src_i / step + (i + 1) * layer_step,
                         grad * layers_output[i][a] * gradient_factor(w[i + 1], weights_normalization), whole_warp);
    }
}

namespace {
void require_inputs(int n) {
    if (n > max_inputs) QX_FATAL("a shortcut sums at most 64 extra inputs on the GPU");
}
}  // namespace

void shortcut_multilayer_gpu(int src_outputs, int batch, int n, const int *outputs_of_layers, float **layers_output,
                             float *out, const float *in, const float *weights, int nweights,
                             int weights_normalization) {
    const int size = src_outputs * batch;
    if (size <= 0) return;
    require_inputs(n);
    auto kernel = nweights == 0 && n == 1 ? shortcut_singlelayer_simple_kernel : shortcut_multilayer_kernel;
    launch_kernel(kernel, cuda_grid_dims(static_cast<std::size_t>(size)), dim3(BLOCK), 0, get_cuda_stream(), size,
                  src_outputs, batch, n, outputs_of_layers, layers_output, out, in, weights, nweights,
                  weights_normalization);
    CHECK_LAUNCH();
}

void backward_shortcut_multilayer_gpu(int src_outputs, int batch, int n, const int *outputs_of_layers,
                                      float **layers_delta, float *delta_out, const float *delta_in,
                                      const float *weights, float *weight_updates, int nweights, const float *in,
                                      float **layers_output, int weights_normalization) {
    const int size = src_outputs * batch;
    if (size <= 0) return;
    require_inputs(n);
    launch_kernel(backward_shortcut_multilayer_kernel, cuda_grid_dims(static_cast<std::size_t>(size)), dim3(BLOCK), 0,
                  get_cuda_stream(), size, src_outputs, batch, n, outputs_of_layers, layers_delta, delta_out,
                  delta_in, weights, weight_updates, nweights, in, layers_output, weights_normalization);
    CHECK_LAUNCH();
}
