// Deconvolutional layer on the device: the host passes' multiplies, col2im and im2col on the device arrays. The
// backward pass adds into the previous layer's gradient, as on the host.
#include "gpu/quil_cuda.h"
#include "layers/activation_layer.h"
#include "layers/deconvolutional_layer.h"
#include "math/blas_kernels.h"
#include "math/col2im_kernels.h"
#include "math/gemm_gpu.h"
#include "math/im2col_kernels.h"
#include "math/norm_kernels.h"
#include "quillax/cuda.h"

// Runs the layer's training step on the device, one image at a time through a single column buffer
// sized for one image. The forward pass multiplies the input by the transposed weights and
// scatters the columns into the output; the backward pass gathers the output gradient into the
// same buffer and adds to the updates, which the update step then applies. The sized arrays are
// made here without a check, so free_deconvolutional_layer_gpu must run before this is called
// again on the same layer.
void make_deconvolutional_layer_gpu(layer &l) {
    const size_t outputs = (size_t)l.batch * l.outputs;
    l.forward_gpu = forward_deconvolutional_layer_gpu;
    l.backward_gpu = backward_deconvolutional_layer_gpu;
    l.update_gpu = update_deconvolutional_layer_gpu;
    // Parameters already on the device are kept, so a rebuild after a resize doesn't replace them
    // with the host's values; later host changes arrive only through push_deconvolutional_layer.
    if (!l.weights_gpu) {
        l.weights_gpu = cuda_make_array(l.weights, l.nweights);
        l.weight_updates_gpu = cuda_make_array(l.weight_updates, l.nweights);
        l.biases_gpu = cuda_make_array(l.biases, l.n);
        l.bias_updates_gpu = cuda_make_array(l.bias_updates, l.n);
    }
    // Zeroed: the multiply into it scales what it holds by 0, which keeps a stray NaN. (The host passes need no
    // column buffer of this size.)
    const size_t columns = (size_t)l.h * l.w * l.size * l.size * l.n;
    l.col_buffer_gpu = cuda_make_array(nullptr, columns);
    fill_ongpu((int)columns, 0, l.col_buffer_gpu, 1);
    l.output_gpu = cuda_make_array(l.output, outputs);
    l.delta_gpu = cuda_make_array(l.delta, outputs);
    if (l.activation_input) l.activation_input_gpu = cuda_make_array(l.activation_input, outputs);
}

// The arrays sized by the input (the parameters stay); the common release frees the parameters.
void free_deconvolutional_layer_gpu(layer &l) {
    // Addresses of the layer's own fields, so that the nulls written below land in l; a second
    // call then finds nothing to free.
    float **sized[] = {&l.col_buffer_gpu, &l.output_gpu, &l.delta_gpu, &l.activation_input_gpu};
    for (float **p : sized) {
        if (*p) cuda_free(*p);
        *p = nullptr;
    }
}

void forward_deconvolutional_layer_gpu(layer l, network_state state) {
    const int m = l.size * l.size * l.n, k = l.c, p = l.h * l.w;
    const int spatial = l.out_h * l.out_w;
    // col2im adds where patches overlap, so the output must start from zero. With size 4 and
    // stride 2, an inner pixel sums 4 patches.
    fill_ongpu(l.outputs * l.batch, 0, l.output_gpu, 1);
    for (int i = 0; i < l.batch; ++i) {
        // The weights are stored as c rows of size * size * n, hence the transpose. With h = w =
        // 13, size 4, stride 2 and n = 8, this gives 128 rows of 169 columns, scattered into 28 x
        // 28 planes.
        gemm_ongpu(1, 0, m, p, k, 1, l.weights_gpu, m, state.input + (size_t)i * l.inputs, p, 0, l.col_buffer_gpu, p);
        col2im_ongpu(l.col_buffer_gpu, l.n, l.out_h, l.out_w, l.size, l.stride, 0,
                     l.output_gpu + (size_t)i * l.outputs);
    }
    add_bias_gpu(l.output_gpu, l.biases_gpu, l.batch, l.n, spatial);
    activate_layer_output_gpu(l.output_gpu, l.activation_input_gpu, l.outputs * l.batch, l.batch, l.n, spatial,
                              (ACTIVATION)l.activation);
}

void backward_deconvolutional_layer_gpu(layer l, network_state state) {
    const int m = l.c, n = l.size * l.size * l.n, k = l.h * l.w;
    const float alpha = (float)(1. / l.batch);
    const int spatial = l.out_h * l.out_w;
    // Must come first: it changes delta_gpu in place, and both the bias sums and the columns
    // gathered below read the result.
    gradient_layer_output_gpu(l.output_gpu, l.activation_input_gpu, l.outputs * l.batch, l.batch, l.n, spatial,
                              (ACTIVATION)l.activation, l.delta_gpu);
    backward_bias_gpu(l.bias_updates_gpu, l.delta_gpu, l.batch, l.n, spatial);
    for (int i = 0; i < l.batch; ++i) {
        im2col_ongpu(l.delta_gpu + (size_t)i * l.outputs, l.n, l.out_h, l.out_w, l.size, l.stride, 0,
                     l.col_buffer_gpu);
        // The final 1 adds to what is there, so the images accumulate on top of the momentum share
        // left by the last update. Alpha averages over the batch: 0.25 each for 4 images.
        gemm_ongpu(0, 1, m, n, k, alpha, state.input + (size_t)i * l.inputs, k, l.col_buffer_gpu, k, 1,
                   l.weight_updates_gpu, n);
        // Skipped when the caller passes no gradient array for the previous layer. It reads the
        // columns gathered for this image, so it has to stay inside the loop.
        if (state.delta)
            gemm_ongpu(0, 0, m, k, n, 1, l.weights_gpu, n, l.col_buffer_gpu, k, 1, state.delta + (size_t)i * l.inputs,
                       k);
    }
}

void update_deconvolutional_layer_gpu(layer l, int, float learning_rate, float momentum, float decay,
                                      float loss_scale) {
    if ((double)loss_scale != 1.0) {
        scal_ongpu(l.nweights, 1 / loss_scale, l.weight_updates_gpu, 1);
        scal_ongpu(l.n, 1 / loss_scale, l.bias_updates_gpu, 1);
    }
    axpy_ongpu(l.n, learning_rate, l.bias_updates_gpu, 1, l.biases_gpu, 1);
    scal_ongpu(l.n, momentum, l.bias_updates_gpu, 1);
    // Decay joins the updates before the step, so it is carried along by the momentum as well. The
    // scaling after the step leaves the start of the next accumulation: with momentum 0.9, an
    // update of 2 leaves 1.8.
    axpy_ongpu(l.nweights, -decay, l.weights_gpu, 1, l.weight_updates_gpu, 1);
    axpy_ongpu(l.nweights, learning_rate, l.weight_updates_gpu, 1, l.weights_gpu, 1);
    scal_ongpu(l.nweights, momentum, l.weight_updates_gpu, 1);
}

void push_deconvolutional_layer(layer l) {
    cuda_push_array(l.weights_gpu, l.weights, l.nweights);
    cuda_push_array(l.biases_gpu, l.biases, l.n);
    cuda_push_array(l.weight_updates_gpu, l.weight_updates, l.nweights);
    cuda_push_array(l.bias_updates_gpu, l.bias_updates, l.n);
}

void pull_deconvolutional_layer(layer l) {
    cuda_pull_array(l.weights_gpu, l.weights, l.nweights);
    cuda_pull_array(l.biases_gpu, l.biases, l.n);
    cuda_pull_array(l.weight_updates_gpu, l.weight_updates, l.nweights);
    cuda_pull_array(l.bias_updates_gpu, l.bias_updates, l.n);
}
