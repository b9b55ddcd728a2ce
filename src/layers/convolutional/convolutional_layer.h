// Convolutional layer: constructor, size rule, host and device forward/backward/update passes, resize, batch-norm
// folding, image views and filter tools. The binary/XNOR helpers of the kind are declared in their own header,
// included here for the kind's users.
#pragma once

#include <cstddef>
#include "quillax/network.h"
#include "layers/convolutional/convolutional_xnor.h"

layer make_convolutional_layer(int batch, int steps, int h, int w, int c, int n, int groups, int size, int stride_x,
                               int stride_y, int dilation, int pad, ACTIVATION activation, int batch_normalize,
                               int binary, int xnor, int adam, int use_bin_output, int index, int antialiasing,
                               layer *share_layer, int assisted_excitation, int deform, int train);

// The anti-aliasing blur of a strided convolution or max-pool: a fixed depth-wise convolution (size 3, pad 1, or
// size 2, pad 0 when antialiasing is 2) over the owner's stride-1 h x w x c output that carries the strides.
// Prints "AA:  " and the blur's own summary line; the record is the caller's (freed with the owner).
layer *make_blur_sublayer(int batch, int steps, int h, int w, int c, int antialiasing, int stride_x, int stride_y,
                          int index, int train);
// Forward: the blur's activation_input keeps the owner's stride-1 output; the blurred result replaces the start
// of the owner's output.
void forward_blur_sublayer(const layer &owner, network_state state);
// Backward: the owner's delta (with respect to the blurred output) goes back through the blur into the owner's
// own stride-1 delta, which is cleared first.
void backward_blur_sublayer(const layer &owner, network_state state);

// Unrolls one group (channels planes of h x w at im) of one image into its column matrix (size·size·channels rows
// of out_h·out_w positions; zero where a kernel tap falls into the padding), rows spread over the threads.
void unroll_group(const layer &l, const float *im, int channels, float *columns);

// Refuses (fatal, with a message) a deformable layer whose kernel count (filters·channels/groups) the weight
// transforms cannot split into whole stages: 4, or 8 with stretch_sway. The constructor checks 4; a reader that
// sets stretch_sway afterwards checks again.
void check_deform_kernels(long kernels, int stretch_sway);

int convolutional_out_height(layer l);
int convolutional_out_width(layer l);

// The host forward: one fused multiply per image and group (fused multiply-adds, the batch normalization of
// inference, the bias and an element-wise activation applied in its output tiles), within 1e-4 of the
// reference below relative to the output's largest magnitude, and the same on every thread count.
void forward_convolutional_layer(layer l, network_state state);
// A residual sum taken into the forward's finish: out = activation(the layer's finished value + addend), written
// to `output` (same size as the layer's output) instead of the layer's own output, which is left as it was, as is
// the layer's own activation input (no backward pass follows), and `activation` keeps no input either. The bits of
// the layer's forward followed by that sum and activation over the output.
struct ConvolutionJoin {
    const float *addend;
    float *output;
    ACTIVATION activation;
    // 0: the addend lies as the output does. Else its channel planes lie this many floats apart (rows of the output's
    // width, `addend` where row 0 would lie): a window of the rows a banded pass keeps (ConvolutionBands).
    long addend_plane = 0;
};
// Inference only (a training pass keeps the separate passes its backward needs); the layer's activation and the
// join's must be element-wise (activation_is_elementwise), the layer neither binary nor blurred.
void forward_convolutional_layer_joined(layer l, network_state state, const ConvolutionJoin &join);
// The forward in a pass no backward pass follows (network_predict): the same output, without the activation's
// kept input (mish's and swish's, some 4 MB a layer on the large detector's maps, written for nothing).
void forward_convolutional_layer_inference(layer l, network_state state);
// The inference forward (or its joined form) of a batch of one, a band of output rows at a time on the calling
// thread, for a pass that runs a chain of layers band by band while each band's rows are still in cache. Every
// output has the bits of the whole forward (the kernels compute each element with one chain whatever rows a call
// covers). The layer's arrays, the input and the join's arrays must outlive it.
class ConvolutionBands {
  public:
    ConvolutionBands(const layer &l, const float *input, const ConvolutionJoin *join);
    ~ConvolutionBands();
    ConvolutionBands(const ConvolutionBands &) = delete;
    ConvolutionBands &operator=(const ConvolutionBands &) = delete;
    // Output rows [oy0, oy1): oy0 a multiple of convolution_band_rows(l), oy1 too or the map's height. They read
    // input rows up to (oy1 - 1) * stride - pad + size - 1 (clamped to the image), and the join's addend rows
    // [oy0, oy1).
    void rows(int oy0, int oy1);
    // The same with the input and the output elsewhere: row y of input channel c at in + c * in_plane + y * l.w, of
    // output channel f at out + f * out_plane + y * l.out_w (windows of the rows bands read and write). Only
    // kernels that write a band's rows alone take an output window (not Winograd's), and a join's output stays.
    void rows(int oy0, int oy1, const float *in, long in_plane, float *out, long out_plane);

  private:
    struct State;
    State *state_;  // owned (no <memory> here: the GPU emulation's macros come before some includers' headers)
};
// What a band of l's output rows starts on (a multiple of it) where ConvolutionBands takes l on this thread count: 1
// on the direct kernels and the in-place 1x1 multiply, 4 (a row of tiles) on Winograd's blocked path with kept
// filters; 0 where it does not (a batch above one, several groups, an activation over the channels, binary or
// blurred layers, the other kernels).
int convolution_band_rows(const layer &l);
// Whether ConvolutionBands writes l's output rows into a window (all but Winograd's blocks, whose staged rows stream
// into the whole output array).
bool convolution_band_output_window(const layer &l);
// The same pass through the exported multiply and separate batch-norm, bias and activation passes (the xnor
// layers' path, and the reference of the forward above).
void forward_convolutional_layer_reference(layer l, network_state state);
void backward_convolutional_layer(layer l, network_state state);
void update_convolutional_layer(layer l, int batch, float learning_rate, float momentum, float decay);
void resize_convolutional_layer(layer *l, int w, int h);

size_t get_convolutional_workspace_size(layer l);
size_t get_workspace_size_float(layer l);
size_t get_workspace_size_half(layer l);
void set_conv_workspace_limit(layer *l, size_t limit);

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

// ---- Device side (convolutional_kernels.cu, convolutional_backward_kernels.cu)
// The device arrays of a layer built on a GPU network (called by the constructor when current_gpu_index is not
// negative) with its GPU slots, and their re-creation at the new size after a resize that grew the layer.
void make_convolutional_gpu_arrays(layer *l, int adam);
void resize_convolutional_gpu_arrays(layer *l);
// The device passes: the host passes' steps on device arrays, plus the coordinate channels, the NaN guards of
// try_fix_nan and the weight transforms of deform. A layer built without training runs its forward as inference.
void forward_convolutional_layer_gpu(layer l, network_state state);
// Adds its input gradient into state.delta (an xnor layer masks only its own share by the input's hard-tanh
// derivative).
void backward_convolutional_layer_gpu(layer l, network_state state);
void update_convolutional_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay,
                                    float loss_scale);
// Host parameters to the device (weights, biases; with training their gradients; with batch normalization the
// scales and rolling statistics; with adam the moments), and back (waiting for the stream).
void push_convolutional_layer(layer l);
void pull_convolutional_layer(layer l);

void gemm_nn_reference(int M, int N, int K, float ALPHA, float *A, int lda, float *B, int ldb, float *C, int ldc);
