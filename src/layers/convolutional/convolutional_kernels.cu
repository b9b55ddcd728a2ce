// Convolutional layer on the device: its device arrays, the forward pass (float convolution of every image and
// group through im2col and the device GEMM, batch normalization or bias, activation, assisted excitation, the
// anti-aliasing blur and coordinate channels), the host/device copies and the half-precision conversions.
// The backward pass and the update are in convolutional_backward_kernels.cu.
#include "layers/convolutional/convolutional_layer.h"
#include "layers/convolutional/convolutional_cache.h"

#include <algorithm>

#include "gpu/quil_cuda.h"
#include "layers/activation_layer.h"
#include "layers/assisted_excitation.h"
#include "layers/batchnorm_layer.h"
#include "layers/convolutional/convolutional_binary_gpu.h"
#include "layers/convolutional/convolutional_gpu_internal.h"
#include "layers/convolutional/convolutional_half.h"
#include "layers/convolutional/convolutional_xnor_gpu.h"
#include "layers/layer_common.h"
#include "math/blas_kernels.h"
#include "math/gemm_gpu.h"
#include "math/im2col_kernels.h"
#include "math/layer_kernels.h"
#include "math/norm_kernels.h"

namespace {

float *device_copy(float *host, size_t n) { return cuda_make_array(host, n); }

void make_batchnorm_arrays(layer *l, size_t total) {
    const int n = l->n;
    if (l->share_layer) {
        const layer &s = *l->share_layer;
        l->scales_gpu = s.scales_gpu;
        l->scale_updates_gpu = s.scale_updates_gpu;
        l->mean_gpu = s.mean_gpu;
        l->variance_gpu = s.variance_gpu;
        l->mean_delta_gpu = s.mean_delta_gpu;
        l->variance_delta_gpu = s.variance_delta_gpu;
        l->rolling_mean_gpu = s.rolling_mean_gpu;
        l->rolling_variance_gpu = s.rolling_variance_gpu;
    } else {
        l->scales_gpu = device_copy(l->scales, n);
        if (l->train) {
            l->scale_updates_gpu = device_copy(l->scale_updates, n);
            l->mean_gpu = device_copy(l->mean, n);
            l->variance_gpu = device_copy(l->variance, n);
            l->cbn_mean_avg_gpu = device_copy(l->mean, n);
            l->cbn_variance_avg_gpu = device_copy(l->variance, n);
            l->mean_delta_gpu = device_copy(l->mean, n);
            l->variance_delta_gpu = device_copy(l->variance, n);
        }
        // From the host rolling statistics, so that a layer never trained here starts from defined values.
        l->rolling_mean_gpu = device_copy(l->rolling_mean, n);
        l->rolling_variance_gpu = device_copy(l->rolling_variance, n);
    }
    if (l->train) {
        l->bn_input_gpu = device_copy(l->output, total);
        l->bn_normalized_gpu = device_copy(l->output, total);
    }
}

// Arrays whose size follows the input and output geometry (made by the constructor and again by resize).
void make_sized_arrays(layer *l) {
    const size_t total = (size_t)l->batch * l->steps * l->outputs;
    l->output_gpu = device_copy(l->output, total);
    if (l->train) l->delta_gpu = device_copy(l->delta, total);
    if (activation_needs_input((ACTIVATION)l->activation))
        l->activation_input_gpu = device_copy(l->activation_input, total);
    if (l->xnor) l->binary_input_gpu = device_copy(nullptr, (size_t)l->inputs * l->batch);
    if (l->assisted_excitation) {
        l->truth_mask_gpu = device_copy(nullptr, (size_t)l->out_w * l->out_h * l->batch);
        l->avg_activation_gpu = device_copy(nullptr, (size_t)l->out_w * l->out_h * l->batch);
    }
    if (l->antialiasing) l->antialiasing_input_gpu = device_copy(nullptr, (size_t)l->batch * l->outputs);
}

void release(float *&p) {
    if (p) cuda_free(p);
    p = nullptr;
}

// The float convolution of every image and group into output_gpu (which the caller has cleared).
void convolve_images_gpu(const layer &l, const float *input, float *workspace) {
    const ConvShape s = conv_shape(l);
    for (int b = 0; b < l.batch; ++b) {
        for (int j = 0; j < l.groups; ++j) {
            const float *a = l.weights_gpu + (size_t)j * l.nweights / l.groups;
            float *c = l.output_gpu + ((size_t)b * l.groups + j) * s.n * s.m;
            const float *im = input + ((size_t)b * l.groups + j) * s.group_inputs;
            const float *columns = im;
            if (!columns_are_input(l)) {
                unroll_gpu(l, im, workspace);
                columns = workspace;
            }
            gemm_ongpu(0, 0, s.m, s.n, s.k, 1, a, s.k, columns, s.n, 1, c, s.n);
        }
    }
}

void forward_blur_gpu(const layer &l, const network_state &state) {
    layer &blur = *l.input_layer;
    forward_convolutional_layer_gpu(blur, sublayer_state(state, l.output_gpu, nullptr));
    copy_ongpu(l.outputs * l.batch, l.output_gpu, 1, l.antialiasing_input_gpu, 1);
    copy_ongpu(blur.outputs * blur.batch, blur.output_gpu, 1, l.output_gpu, 1);
}

}  // namespace

ConvShape conv_shape(const layer &l) {
    ConvShape s;
    s.m = l.n / l.groups;
    s.k = l.size * l.size * l.c / l.groups;
    s.n = l.out_w * l.out_h;
    s.group_inputs = (size_t)(l.c / l.groups) * l.h * l.w;
    return s;
}

bool columns_are_input(const layer &l) {
    return l.size == 1 && l.stride_x == 1 && l.stride_y == 1 && l.dilation == 1 && l.pad == 0;
}

void unroll_gpu(const layer &l, const float *im, float *columns) {
    im2col_gpu_ext(im, l.c / l.groups, l.h, l.w, l.size, l.size, l.pad * l.dilation, l.pad * l.dilation, l.stride_y,
                   l.stride_x, l.dilation, l.dilation, columns);
}

network_state sublayer_state(const network_state &state, float *input, float *delta) {
    network_state s{};
    s.train = state.train;
    s.workspace = state.workspace;
    s.net = state.net;
    s.input = input;
    s.delta = delta;
    return s;
}

void make_convolutional_gpu_arrays(layer *l, int adam) {
    const int n = l->n;
    const size_t nweights = (size_t)l->nweights;
    if (l->deform) l->weight_deform_gpu = device_copy(nullptr, nweights);
    if (adam) {
        l->m_gpu = device_copy(l->m, nweights);
        l->v_gpu = device_copy(l->v, nweights);
        l->bias_m_gpu = device_copy(l->bias_m, n);
        l->bias_v_gpu = device_copy(l->bias_v, n);
        l->scale_m_gpu = device_copy(l->scale_m, n);
        l->scale_v_gpu = device_copy(l->scale_v, n);
    }
    if (l->share_layer) {
        const layer &s = *l->share_layer;
        l->weights_gpu = s.weights_gpu;
        l->biases_gpu = s.biases_gpu;
        l->weight_updates_gpu = s.weight_updates_gpu;
        l->bias_updates_gpu = s.bias_updates_gpu;
    } else {
        l->weights_gpu = device_copy(l->weights, nweights);
        l->biases_gpu = device_copy(l->biases, n);
        if (l->train) {
            l->weight_updates_gpu = device_copy(l->weight_updates, nweights);
            l->bias_updates_gpu = device_copy(l->bias_updates, n);
        }
    }
    if (l->binary || l->xnor) l->binary_weights_gpu = device_copy(l->weights, nweights);
    if (l->xnor) l->mean_arr_gpu = device_copy(l->mean_arr, n);
    if (l->batch_normalize) make_batchnorm_arrays(l, (size_t)l->batch * l->steps * l->outputs);
    make_sized_arrays(l);
    l->forward_gpu = forward_convolutional_layer_gpu;
    l->backward_gpu = backward_convolutional_layer_gpu;
    l->update_gpu = update_convolutional_layer_gpu;
}

void resize_convolutional_gpu_arrays(layer *l) {
    float **sized[] = {&l->output_gpu,           &l->delta_gpu,          &l->activation_input_gpu,
                       &l->binary_input_gpu,     &l->truth_mask_gpu,     &l->avg_activation_gpu,
                       &l->antialiasing_input_gpu};
    for (float **a : sized) release(*a);
    make_sized_arrays(l);
    if (l->bn_input_gpu) {
        const size_t total = (size_t)l->batch * l->steps * l->outputs;
        release(l->bn_input_gpu);
        release(l->bn_normalized_gpu);
        l->bn_input_gpu = device_copy(l->output, total);
        l->bn_normalized_gpu = device_copy(l->output, total);
    }
}

void forward_convolutional_layer_gpu(layer l, network_state state) {
    if (!l.train) state.train = 0;
    if (l.stream >= 0) switch_stream(l.stream);
    if (l.wait_stream >= 0) wait_stream(l.wait_stream);
    if (convolutional_takes_bit_path_gpu(l)) {
        forward_convolutional_bits_gpu(l, state);
        return;
    }

    const bool binarized = l.binary || l.xnor;
    const int filter_size = (l.c / l.groups) * l.size * l.size;
    if (l.xnor) fast_binarize_weights_gpu(l.weights_gpu, l.n, filter_size, l.binary_weights_gpu, l.mean_arr_gpu);
    else if (l.binary) binarize_weights_gpu(l.weights_gpu, l.n, filter_size, l.binary_weights_gpu);
    if (binarized) swap_binary_weights(&l);
    const float *input = state.input;
    if (l.xnor) {
        binarize_gpu(state.input, l.c * l.h * l.w * l.batch, l.binary_input_gpu);
        input = l.binary_input_gpu;
    }

    fill_ongpu(l.outputs * l.batch, 0, l.output_gpu, 1);
    convolve_images_gpu(l, input, state.workspace);

    // Batch normalization adds the biases itself.
    if (l.batch_normalize) forward_batchnorm_layer_gpu(l, state);
    else add_bias_gpu(l.output_gpu, l.biases_gpu, l.batch, l.n, l.out_w * l.out_h);
    activate_layer_output_gpu(l.output_gpu, l.activation_input_gpu, l.outputs * l.batch, l.batch, l.out_c,
                              l.out_w * l.out_h, (ACTIVATION)l.activation);
    if (binarized) swap_binary_weights(&l);

    if (state.net.try_fix_nan) fix_nan_and_inf(l.output_gpu, (size_t)l.outputs * l.batch);
    if (l.assisted_excitation && state.train) assisted_excitation_forward_gpu(l, state);
    if (l.antialiasing) forward_blur_gpu(l, state);
    if (l.coordconv) coord_conv_gpu(l.output_gpu, l.outputs * l.batch, l.out_w, l.out_h, l.out_c, l.batch, 0);
}

void push_convolutional_layer(layer l) {
    cuda_push_array(l.weights_gpu, l.weights, (size_t)l.nweights);
    cuda_push_array(l.biases_gpu, l.biases, (size_t)l.n);
    if (l.train && l.weight_updates_gpu) {
        cuda_push_array(l.weight_updates_gpu, l.weight_updates, (size_t)l.nweights);
        cuda_push_array(l.bias_updates_gpu, l.bias_updates, (size_t)l.n);
    }
    if (l.batch_normalize) {
        cuda_push_array(l.scales_gpu, l.scales, (size_t)l.n);
        cuda_push_array(l.rolling_mean_gpu, l.rolling_mean, (size_t)l.n);
        cuda_push_array(l.rolling_variance_gpu, l.rolling_variance, (size_t)l.n);
    }
    if (l.adam && l.m_gpu) {
        cuda_push_array(l.m_gpu, l.m, (size_t)l.nweights);
        cuda_push_array(l.v_gpu, l.v, (size_t)l.nweights);
    }
    CHECK_CUDA(cudaPeekAtLastError());
}

void pull_convolutional_layer(layer l) {
    cuda_pull_array_async(l.weights_gpu, l.weights, (size_t)l.nweights);
    cuda_pull_array_async(l.biases_gpu, l.biases, (size_t)l.n);
    if (l.weight_updates_gpu) cuda_pull_array_async(l.weight_updates_gpu, l.weight_updates, (size_t)l.nweights);
    if (l.bias_updates_gpu) cuda_pull_array_async(l.bias_updates_gpu, l.bias_updates, (size_t)l.n);
    if (l.batch_normalize) {
        cuda_pull_array_async(l.scales_gpu, l.scales, (size_t)l.n);
        cuda_pull_array_async(l.rolling_mean_gpu, l.rolling_mean, (size_t)l.n);
        cuda_pull_array_async(l.rolling_variance_gpu, l.rolling_variance, (size_t)l.n);
    }
    if (l.adam && l.m_gpu) {
        cuda_pull_array_async(l.m_gpu, l.m, (size_t)l.nweights);
        cuda_pull_array_async(l.v_gpu, l.v, (size_t)l.nweights);
    }
    CHECK_CUDA(cudaPeekAtLastError());
    CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream()));
    convolutional_parameters_changed(l);
}

// ---- Half precision

__global__ void cuda_f32_to_f16(const float *input, size_t n, __half *output) {
    const size_t i = (size_t)blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) output[i] = __float2half(input[i]);
}

__global__ void cuda_f16_to_f32(const __half *input, size_t n, float *output) {
    const size_t i = (size_t)blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) output[i] = __half2float(input[i]);
}

void cuda_convert_f32_to_f16(const float *input, size_t n, __half *output) {
    if (n == 0) return;
    launch_kernel(cuda_f32_to_f16, dim3(cuda_block_count((int)n, BLOCK)), dim3(BLOCK), 0, get_cuda_stream(), input, n,
                  output);
    CHECK_LAUNCH();
}

void cuda_convert_f16_to_f32(const __half *input, size_t n, float *output) {
    if (n == 0) return;
    launch_kernel(cuda_f16_to_f32, dim3(cuda_block_count((int)n, BLOCK)), dim3(BLOCK), 0, get_cuda_stream(), input, n,
                  output);
    CHECK_LAUNCH();
}

__half *cuda_make_f16_from_f32_array(const float *src, size_t n) {
    __half *dst = nullptr;
    CHECK_CUDA(cudaMalloc(&dst, sizeof(__half) * n));
    if (src) {
        if (n == 0) QX_FATAL("n > 0");
        cuda_convert_f32_to_f16(src, n, dst);
    }
    if (!dst) QX_FATAL("Cuda malloc failed");
    return dst;
}
