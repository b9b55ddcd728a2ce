// Locally connected layer on the device: the host passes' unrolling and per-location products, on the device
// arrays (im2col and the multiplies of the GPU back end), with the activation kinds' dedicated routines.
#include "gpu/quil_cuda.h"
#include "layers/activation_layer.h"
#include "layers/local_layer.h"
#include "math/blas_kernels.h"
#include "math/col2im_kernels.h"
#include "math/gemm_gpu.h"
#include "math/im2col_kernels.h"

// Runs the locally connected layer on device arrays, in the same order of steps as the host
// passes. make_local_layer_gpu installs the passes and builds the device arrays from the host
// ones, which must therefore exist already. Forward leaves the outputs and kept activation inputs
// that backward reads; backward adds to the update arrays, which the update step applies and then
// shrinks by momentum. The single column buffer is reused for each image and in both directions,
// so its contents must be used before the next im2col_ongpu.
void make_local_layer_gpu(layer &l) {
    const size_t outputs = (size_t)l.batch * l.outputs;
    l.forward_gpu = forward_local_layer_gpu;
    l.backward_gpu = backward_local_layer_gpu;
    l.update_gpu = update_local_layer_gpu;
    l.weights_gpu = cuda_make_array(l.weights, l.nweights);
    l.weight_updates_gpu = cuda_make_array(l.weight_updates, l.nweights);
    l.biases_gpu = cuda_make_array(l.biases, l.outputs);
    l.bias_updates_gpu = cuda_make_array(l.bias_updates, l.outputs);
    l.col_buffer_gpu = cuda_make_array(l.col_buffer, (size_t)l.out_h * l.out_w * l.size * l.size * l.c);
    l.output_gpu = cuda_make_array(l.output, outputs);
    l.delta_gpu = cuda_make_array(l.delta, outputs);
    // Only the kinds that keep pre-activation values have this host array; for the others the
    // device pointer stays null.
    if (l.activation_input) l.activation_input_gpu = cuda_make_array(l.activation_input, outputs);
}

void free_local_layer_gpu(layer &l) {
    // l is a reference, so the cleared pointer reaches the caller's record and a second call does
    // nothing.
    if (l.col_buffer_gpu) cuda_free(l.col_buffer_gpu);
    l.col_buffer_gpu = nullptr;
}

void forward_local_layer_gpu(layer l, network_state state) {
    const int locations = l.out_h * l.out_w;
    const int k = l.size * l.size * l.c;
    // Overwrites the previous outputs with the biases, to which the products below are added.
    for (int b = 0; b < l.batch; ++b)
        copy_ongpu(l.outputs, l.biases_gpu, 1, l.output_gpu + (size_t)b * l.outputs, 1);
    for (int b = 0; b < l.batch; ++b) {
        im2col_ongpu(state.input + (size_t)b * l.inputs, l.c, l.h, l.w, l.size, l.stride, l.pad, l.col_buffer_gpu);
        float *output = l.output_gpu + (size_t)b * l.outputs;
        for (int j = 0; j < locations; ++j) {
            // Blocks lie one after another by location: with k = 27 and n = 8, location 5 starts
            // at weight 1080.
            const float *a = l.weights_gpu + (size_t)j * k * l.n;
            gemm_ongpu(0, 0, l.n, 1, k, 1, a, k, l.col_buffer_gpu + j, locations, 1, output + j, locations);
        }
    }
    activate_layer_output_gpu(l.output_gpu, l.activation_input_gpu, l.outputs * l.batch, l.batch, l.n, locations,
                              (ACTIVATION)l.activation);
}

void backward_local_layer_gpu(layer l, network_state state) {
    const int locations = l.out_h * l.out_w;
    const int k = l.size * l.size * l.c;
    // Must run before the loops below, which take l.delta_gpu as already multiplied by the
    // derivative.
    gradient_layer_output_gpu(l.output_gpu, l.activation_input_gpu, l.outputs * l.batch, l.batch, l.n, locations,
                              (ACTIVATION)l.activation, l.delta_gpu);
    for (int b = 0; b < l.batch; ++b)
        axpy_ongpu(l.outputs, 1, l.delta_gpu + (size_t)b * l.outputs, 1, l.bias_updates_gpu, 1);
    for (int b = 0; b < l.batch; ++b) {
        float *delta = l.delta_gpu + (size_t)b * l.outputs;
        im2col_ongpu(state.input + (size_t)b * l.inputs, l.c, l.h, l.w, l.size, l.stride, l.pad, l.col_buffer_gpu);
        for (int j = 0; j < locations; ++j) {
            float *c = l.weight_updates_gpu + (size_t)j * k * l.n;
            gemm_ongpu(0, 1, l.n, k, 1, 1, delta + j, locations, l.col_buffer_gpu + j, locations, 1, c, k);
        }
        // Skips only the input gradient; the remaining images still have weight updates to add.
        if (!state.delta) continue;
        for (int j = 0; j < locations; ++j) {
            const float *a = l.weights_gpu + (size_t)j * k * l.n;
            // Replaces the unrolled input in the buffer, so it cannot move ahead of the weight
            // updates above.
            gemm_ongpu(1, 0, k, 1, l.n, 1, a, k, delta + j, locations, 0, l.col_buffer_gpu + j, locations);
        }
        col2im_ongpu(l.col_buffer_gpu, l.c, l.h, l.w, l.size, l.stride, l.pad, state.delta + (size_t)b * l.inputs);
    }
}

void update_local_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay, float loss_scale) {
    // Has to come before the decay term is added, because that term carries no loss scale.
    if ((double)loss_scale != 1.0) {
        scal_ongpu(l.nweights, 1 / loss_scale, l.weight_updates_gpu, 1);
        scal_ongpu(l.outputs, 1 / loss_scale, l.bias_updates_gpu, 1);
    }
    const float rate = learning_rate / batch;
    axpy_ongpu(l.outputs, rate, l.bias_updates_gpu, 1, l.biases_gpu, 1);
    // The step above uses the full update; what remains here is the start of the next sum. With
    // momentum 0.9, an update of 10 leaves 9.
    scal_ongpu(l.outputs, momentum, l.bias_updates_gpu, 1);
    // Decay joins the update while the weights are still the old ones, and the factor batch
    // cancels the division in rate. Biases get no decay.
    axpy_ongpu(l.nweights, -decay * batch, l.weights_gpu, 1, l.weight_updates_gpu, 1);
    axpy_ongpu(l.nweights, rate, l.weight_updates_gpu, 1, l.weights_gpu, 1);
    scal_ongpu(l.nweights, momentum, l.weight_updates_gpu, 1);
}
