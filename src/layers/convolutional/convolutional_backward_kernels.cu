// Convolutional layer on the device: the backward pass (activation gradient, bias or batch-norm gradients, weight
// gradient and input gradient of every image and group, the anti-aliasing blur's share) and the update (SGD with
// momentum or Adam, gradient centralization, the weight transforms of deform, clipping).
#include "layers/activation_layer.h"
#include "layers/batchnorm_layer.h"
#include "layers/convolutional/convolutional_gpu_internal.h"
#include "layers/convolutional/convolutional_layer.h"

#include "gpu/quil_cuda.h"
#include "math/activation_kernels.h"
#include "math/blas_kernels.h"
#include "math/col2im_kernels.h"
#include "math/gemm_gpu.h"
#include "math/layer_kernels.h"
#include "math/norm_kernels.h"
#include "math/update_kernels.h"

namespace {

// The blur's gradient goes back into this layer's own (stride-1) gradient, cleared first so that it holds the
// blur's input gradient alone; the layer's own output is restored for its activation gradient.
void backward_blur_gpu(const layer &l, const network_state &state) {
    layer &blur = *l.input_layer;
    copy_ongpu(blur.outputs * blur.batch, l.delta_gpu, 1, blur.delta_gpu, 1);
    fill_ongpu(l.outputs * l.batch, 0, l.delta_gpu, 1);
    backward_convolutional_layer_gpu(blur, sublayer_state(state, l.antialiasing_input_gpu, l.delta_gpu));
    copy_ongpu(l.outputs * l.batch, l.antialiasing_input_gpu, 1, l.output_gpu, 1);
}

// The input gradient of image b, group j: the transposed weights times the output gradient, gathered back onto
// the image and added into the previous layer's gradient. An xnor layer's share is first masked by the hard-tanh
// derivative at its real input (in scratch: the gradient may already hold other consumers' shares).
void input_gradient(const layer &l, const network_state &state, const float *real_input, const float *a, int b,
                    int j) {
    const ConvShape s = conv_shape(l);
    const float *w = l.weights_gpu + (size_t)j * l.nweights / l.groups;
    gemm_ongpu(1, 0, s.k, s.n, s.m, 1, w, s.k, a, s.n, 0, state.workspace, s.n);
    float *prev = state.delta + ((size_t)b * l.groups + j) * s.group_inputs;
    const int cg = l.c / l.groups;
    const int pad = l.pad * l.dilation;
    if (!l.xnor) {
        col2im_gpu_ext_add(state.workspace, cg, l.h, l.w, l.size, l.size, pad, pad, l.stride_y, l.stride_x,
                           l.dilation, l.dilation, prev);
        return;
    }
    // The binarized input of this image has served its weight gradient: its place is the scratch.
    const int count = l.c * l.h * l.w;
    float *scratch = l.binary_input_gpu + (size_t)b * count;
    col2im_gpu_ext(state.workspace, cg, l.h, l.w, l.size, l.size, pad, pad, l.stride_y, l.stride_x, l.dilation,
                   l.dilation, scratch);
    gradient_array_ongpu(real_input + (size_t)b * count, count, HARDTAN, scratch);
    axpy_ongpu(count, 1, scratch, 1, prev, 1);
}

// The weight gradients moved into the deform scratch by the layer's transform, averaged over the four (or
// eight) transformed copies and expanded back.
void transform_weights(const layer &l, const float *src, float *dst, int reverse) {
    const int angle = (int)l.angle;
    if (l.rotate) rotate_weights_gpu(src, dst, l.nweights, l.n, l.size, reverse);
    else if (l.sway) sway_and_flip_weights_gpu(src, dst, l.nweights, l.n, l.size, angle, reverse);
    else if (l.stretch) stretch_weights_gpu(src, dst, l.nweights, l.n, l.size, 0, reverse);
    else if (l.stretch_sway) stretch_sway_flip_weights_gpu(src, dst, l.nweights, l.n, l.size, angle, reverse);
}

void sgd_step_gpu(const layer &l, int batch, float rate, float momentum, float decay, float loss_scale) {
    const int nweights = l.nweights;
    float *source = l.weight_updates_gpu;
    float *scratch = nullptr;
    if (l.reverse != 0) {
        // The transformed gradients take the step; momentum keeps the untransformed ones.
        scratch = cuda_make_array(nullptr, (size_t)nweights);
        mult_inverse_array_gpu(l.weight_updates_gpu, scratch, nweights, l.reverse, 1.0f, 0.0f, 1.0f);
        source = scratch;
    }
    axpy_ongpu(nweights, -decay * batch * loss_scale, l.weights_gpu, 1, source, 1);
    axpy_ongpu(nweights, rate / batch, source, 1, l.weights_gpu, 1);
    scal_ongpu(nweights, momentum, l.weight_updates_gpu, 1);
    axpy_ongpu(l.n, rate / batch, l.bias_updates_gpu, 1, l.biases_gpu, 1);
    scal_ongpu(l.n, momentum, l.bias_updates_gpu, 1);
    if (l.scales_gpu && l.scale_updates_gpu) {
        axpy_ongpu(l.n, rate / batch, l.scale_updates_gpu, 1, l.scales_gpu, 1);
        scal_ongpu(l.n, momentum, l.scale_updates_gpu, 1);
    }
    if (scratch) cuda_free(scratch);
}

void adam_step_gpu(const layer &l, int batch, float rate, float decay) {
    adam_update_gpu(l.weights_gpu, l.weight_updates_gpu, l.m_gpu, l.v_gpu, l.B1, l.B2, l.eps, decay, rate,
                    l.nweights, batch, l.adam_step);
    adam_update_gpu(l.biases_gpu, l.bias_updates_gpu, l.bias_m_gpu, l.bias_v_gpu, l.B1, l.B2, l.eps, decay, rate, l.n,
                    batch, l.adam_step);
    if (l.scales_gpu && l.scale_updates_gpu)
        adam_update_gpu(l.scales_gpu, l.scale_updates_gpu, l.scale_m_gpu, l.scale_v_gpu, l.B1, l.B2, l.eps, decay,
                        rate, l.n, batch, l.adam_step);
}

}  // namespace

void backward_convolutional_layer_gpu(layer l, network_state state) {
    // A layer built without training has no gradient arrays: nothing flows through it.
    if (!l.delta_gpu) return;
    const ConvShape s = conv_shape(l);
    const int count = l.outputs * l.batch;
    if (l.coordconv) coord_conv_gpu(l.delta_gpu, count, l.out_w, l.out_h, l.out_c, l.batch, 1);
    if (l.antialiasing) backward_blur_gpu(l, state);
    if (state.net.try_fix_nan) constrain_ongpu(count, 1, l.delta_gpu, 1);
    gradient_layer_output_gpu(l.output_gpu, l.activation_input_gpu, count, l.batch, l.out_c, s.n,
                              (ACTIVATION)l.activation, l.delta_gpu);
    if (!l.batch_normalize) backward_bias_gpu(l.bias_updates_gpu, l.delta_gpu, l.batch, l.n, s.n);

    const float *real_input = state.input;
    const float *input = l.xnor ? l.binary_input_gpu : state.input;
    if (l.batch_normalize) backward_batchnorm_layer_gpu(l, state);

    const bool weight_gradients = !state.net.adversarial && !l.train_only_bn;
    const bool binarized = l.binary || l.xnor;
    for (int b = 0; b < l.batch; ++b) {
        for (int j = 0; j < l.groups; ++j) {
            const float *a = l.delta_gpu + ((size_t)b * l.groups + j) * s.m * s.n;
            if (weight_gradients) {
                float *c = l.weight_updates_gpu + (size_t)j * l.nweights / l.groups;
                const float *im = input + ((size_t)b * l.groups + j) * s.group_inputs;
                unroll_gpu(l, im, state.workspace);
                gemm_ongpu(0, 1, s.m, s.k, s.n, 1, a, s.n, state.workspace, s.n, 1, c, s.k);
            }
            if (state.delta) {
                if (binarized) swap_binary_weights(&l);
                input_gradient(l, state, real_input, a, b, j);
                if (binarized) swap_binary_weights(&l);
            }
        }
    }
    if (state.net.try_fix_nan) {
        if (state.delta) reset_nan_and_inf(state.delta, (size_t)l.inputs * l.batch);
        reset_nan_and_inf(l.weight_updates_gpu, (size_t)l.nweights);
        fix_nan_and_inf(l.weights_gpu, (size_t)l.nweights);
    }
}

void update_convolutional_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay,
                                    float loss_scale) {
    if (!l.weight_updates_gpu) return;
    if (l.deform) {
        transform_weights(l, l.weight_updates_gpu, l.weight_deform_gpu, 1);
        reduce_and_expand_array_gpu(l.weight_deform_gpu, l.weight_updates_gpu, l.nweights, 4);
    }
    const float rate = learning_rate * l.learning_rate_scale / loss_scale;
    reset_nan_and_inf(l.weight_updates_gpu, (size_t)l.nweights);
    fix_nan_and_inf(l.weights_gpu, (size_t)l.nweights);
    if (l.grad_centr && l.batch_normalize)
        gradient_centralization_gpu(l.size, l.size, l.c / l.groups, l.n, l.weight_updates_gpu);
    if (l.adam) adam_step_gpu(l, batch, rate, decay);
    else sgd_step_gpu(l, batch, rate, momentum, decay, loss_scale);
    if (l.deform) {
        expand_array_gpu(l.weights_gpu, l.weight_deform_gpu, l.nweights, 4);
        transform_weights(l, l.weight_deform_gpu, l.weights_gpu, 0);
    }
    if (l.clip != 0) constrain_ongpu(l.nweights, l.clip, l.weights_gpu, 1);
}
