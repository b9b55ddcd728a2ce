// Convolutional layer on the host: constructor, size rule, forward/backward/update passes, resize, batch-norm
// folding, and the binary/XNOR helpers (sign binarization, packed weights, bit-packed inference path).
#pragma once

#include <cstddef>
#include "quillax/network.h"

layer make_convolutional_layer(int batch, int steps, int h, int w, int c, int n, int groups, int size, int stride_x,
                               int stride_y, int dilation, int pad, ACTIVATION activation, int batch_normalize,
                               int binary, int xnor, int adam, int use_bin_output, int index, int antialiasing,
                               layer *share_layer, int assisted_excitation, int deform, int train);

int convolutional_out_height(layer l);
int convolutional_out_width(layer l);

void forward_convolutional_layer(layer l, network_state state);
void backward_convolutional_layer(layer l, network_state state);
void update_convolutional_layer(layer l, int batch, float learning_rate, float momentum, float decay);
void resize_convolutional_layer(layer *l, int w, int h);

size_t get_convolutional_workspace_size(layer l);
size_t get_workspace_size_float(layer l);
size_t get_workspace_size_half(layer l);
void set_conv_workspace_limit(layer *l, size_t limit);

void add_bias(float *output, float *biases, int batch, int n, int size);
void scale_bias(float *output, float *scales, int batch, int n, int size);
void backward_bias(float *bias_updates, float *delta, int batch, int n, int size);

void denormalize_convolutional_layer(layer l);
void free_convolutional_batchnorm(layer *l);

image get_convolutional_image(layer l);
image get_convolutional_delta(layer l);
image get_convolutional_weight(layer l, int i);
// Each filter copied and stretched to 0..1; an array of n images (free each, then the array).
image *get_weights(layer l);
// Shows the filters and the channels of the output side by side (saved as pictures without a display);
// returns the get_weights array. prev_weights is not used.
image *visualize_convolutional_layer(layer l, const char *window, image *prev_weights);

// For each filter with three input channels: scale its weights, then add sum·trans of the scaled filter to its
// bias (adapting a first layer to rescaled pixel values).
void rescale_weights(layer l, float scale, float trans);
// For each filter with three input channels: swap its first and third channel planes (RGB ↔ BGR inputs).
void rgbgr_weights(layer l);
// Self-test: one host forward of a 5×5×3 input through a small batch-normalized layer.
void test_convolutional_layer();

void gemm_nn_reference(int M, int N, int K, float ALPHA, float *A, int lda, float *B, int ldb, float *C, int ldc);

// Applies the layer's activation over count values of output, routing the special kinds (swish, mish,
// hard-mish, the normalize-channels family) to their dedicated routines with the host activation_input buffer.
// channels and spatial describe the planes for the normalize-channels kinds.
void activate_layer_output(float *output, float *activation_input, int count, int batch, int channels, int spatial,
                           ACTIVATION a);
// The matching gradient: multiplies delta in place by the activation's derivative.
void gradient_layer_output(float *output, float *activation_input, int count, int batch, int channels, int spatial,
                           ACTIVATION a, float *delta);
// True for activations that keep their pre-activation values in activation_input.
bool activation_needs_input(ACTIVATION a);

// ---- binary / XNOR ----
void binarize_cpu(float *x, int n, float *binary);
void binarize_input(float *input, int n, int size, float *binary);
void binarize_weights(float *weights, int n, int size, float *binary);
void swap_binary_weights(layer *l);
int get_packed_bit(const unsigned char *bits, size_t i);
void binary_weights_to_float(const unsigned char *bits, float *out, size_t count, size_t filters, const float *scales);
void extract_filter_scales(const float *binary_weights, size_t count, size_t filters, float *mean_arr);
void binary_align_weights(layer *l);
size_t binary_transpose_align_input(int k, int n, unsigned char *b, unsigned char **t_bit_input, size_t ldb_align,
                                    int bit_align);
// Whether the bit-packed host forward can serve this layer on this machine (see the .cpp for the conditions).
bool xnor_bit_path_usable(const layer &l);
