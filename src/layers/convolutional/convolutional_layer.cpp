// Convolutional layer on the host: constructor, sizes, the reference forward (each image and group one GEMM of
// the filter matrix with the unrolled input columns; batch normalization, the bias and the activation follow),
// update, resize and the filter tools. The fused forward is in convolutional_forward.cpp, the backward pass in
// convolutional_backward.cpp. An
// anti-aliased layer computes a stride-1 convolution and hands it to a depthwise blur sub-layer that applies the
// stride.
#include "layers/convolutional/convolutional_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/lanes.h"
#include "core/parallel.h"
#include "core/random.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "image/image.h"
#include "layers/assisted_excitation.h"
#include "layers/batchnorm_layer.h"
#include "layers/convolutional/convolutional_cache.h"
#include "layers/layer_common.h"
#include "math/blas.h"
#include "math/gemm.h"
#include "math/im2col.h"

// Output size as the dilated column unrolling produces it: the unrolling pads by pad·dilation and a kernel
// spans dilation·(size−1)+1 pixels. For dilation 1 (or pad = size/2 with odd size) this is the usual
// (h + 2·pad − size)/stride + 1; for other dilated layers it keeps the output and the workspace consistent.
static int conv_out_size(int in, int pad, int size, int dilation, int stride) {
    return (in + 2 * pad * dilation - dilation * (size - 1) - 1) / stride + 1;
}

int convolutional_out_height(layer l) { return conv_out_size(l.h, l.pad, l.size, l.dilation, l.stride_y); }
int convolutional_out_width(layer l) { return conv_out_size(l.w, l.pad, l.size, l.dilation, l.stride_x); }

size_t get_workspace_size_float(layer l) {
    if (l.xnor) return get_xnor_workspace_size(l);
    return (size_t)l.out_h * l.out_w * l.size * l.size * (l.c / l.groups) * sizeof(float);
}

size_t get_workspace_size_half(layer) { return 0; }

size_t get_convolutional_workspace_size(layer l) {
    size_t own = std::max(get_workspace_size_float(l), get_workspace_size_half(l));
    // The blur sub-layer runs on the same shared workspace.
    if (l.antialiasing && l.input_layer) own = std::max(own, l.input_layer->workspace_size);
    return own;
}

void set_conv_workspace_limit(layer *, size_t) {}

// Below this many values a pass over the output is not worth waking the threads for.
static const long kParallelValues = 1L << 15;

// Row (channel, ky, kx) of the column matrix of one group: the input pixels the kernel tap (ky, kx) meets at
// every output position, zero where it falls into the padding (the values im2col_cpu_dilated produces).
static void unroll_row(const layer &l, const float *im, long row, float *dst) {
    const int taps = l.size * l.size;
    const int ch = (int)(row / taps), ky = (int)(row % taps) / l.size, kx = (int)(row % taps) % l.size;
    const int pad = l.pad * l.dilation;
    const float *plane = im + (size_t)ch * l.h * l.w;
    // Output columns whose input column lies inside the image: ox in [lo, hi).
    const int x0 = kx * l.dilation - pad;
    int lo = x0 >= 0 ? 0 : (-x0 + l.stride_x - 1) / l.stride_x;
    int hi = x0 >= l.w ? 0 : (l.w - 1 - x0) / l.stride_x + 1;
    lo = std::min(lo, l.out_w);
    hi = std::max(lo, std::min(hi, l.out_w));
    for (int oy = 0; oy < l.out_h; ++oy, dst += l.out_w) {
        const int iy = oy * l.stride_y - pad + ky * l.dilation;
        if (iy < 0 || iy >= l.h) {
            std::fill(dst, dst + l.out_w, 0.f);
            continue;
        }
        const float *in_row = plane + (size_t)iy * l.w;
        std::fill(dst, dst + lo, 0.f);
        if (l.stride_x == 1) std::copy(in_row + x0 + lo, in_row + x0 + hi, dst + lo);
        else
            for (int ox = lo; ox < hi; ++ox) dst[ox] = in_row[x0 + ox * l.stride_x];
        std::fill(dst + hi, dst + l.out_w, 0.f);
    }
}

// Unrolls one group of one image into the column matrix, its rows spread over the threads (a 3-channel input
// has 27 rows for a 3x3 kernel, enough for every thread where whole channels would not be).
void unroll_group(const layer &l, const float *im, int channels, float *columns) {
    const long rows = (long)l.size * l.size * channels;
    const long n = (long)l.out_h * l.out_w;
    const long min_rows = std::max(2L, kParallelValues / std::max(n, 1L));
    parallel_for(rows, [&](long r) { unroll_row(l, im, r, columns + r * n); }, min_rows);
}

// Buffers whose size follows the input/output geometry; shared by the constructor and resize.
static void size_host_buffers(layer *l) {
    const size_t total = (size_t)l->batch * l->steps * l->outputs;
    l->output = (float *)cleared_block(l->output, total * sizeof(float));
    if (l->train) {
        l->delta = (float *)cleared_block(l->delta, total * sizeof(float));
        if (l->batch_normalize) {
            l->bn_input = (float *)xrealloc(l->bn_input, total * sizeof(float));
            l->bn_normalized = (float *)xrealloc(l->bn_normalized, total * sizeof(float));
        }
    }
    if (activation_needs_input((ACTIVATION)l->activation))
        l->activation_input = (float *)xrealloc(l->activation_input, total * sizeof(float));
    if (l->xnor) size_xnor_buffers(l);
    if (l->antialiasing && l->input_layer) {
        // Keeps the layer's own (pre-blur) output: its activation gradient and the blur's weight gradient need
        // it after the blurred result has replaced the start of `output`.
        l->input_layer->activation_input =
            (float *)xrealloc(l->input_layer->activation_input, total * sizeof(float));
    }
}

static void print_conv_summary(const layer &l) {
    const char *tag = l.xnor && l.use_bin_output ? "convXB"
                      : l.xnor                   ? "convX "
                      : l.share_layer            ? "convS "
                      : l.assisted_excitation    ? "convAE"
                                                 : "conv  ";
    fprintf(stderr, "%s", tag);
    if (l.groups > 1) fprintf(stderr, "%5d/%4d ", l.n, l.groups);
    else fprintf(stderr, "%5d      ", l.n);
    if (l.stride_x != l.stride_y) fprintf(stderr, "%2dx%2d/%2dx%2d ", l.size, l.size, l.stride_x, l.stride_y);
    else if (l.dilation > 1) fprintf(stderr, "%2d x%2d/%2d(%1d)", l.size, l.size, l.stride_x, l.dilation);
    else fprintf(stderr, "%2d x%2d/%2d   ", l.size, l.size, l.stride_x);
    fprintf(stderr, "%4d x%4d x%4d -> %4d x%4d x%4d %5.3f BF\n", l.w, l.h, l.c, l.out_w, l.out_h, l.out_c, l.bflops);
}

layer *make_blur_sublayer(int batch, int steps, int h, int w, int c, int antialiasing, int stride_x, int stride_y,
                          int index, int train) {
    printf("AA:  ");
    const int blur_size = antialiasing == 2 ? 2 : 3;
    const int blur_pad = antialiasing == 2 ? 0 : 1;
    layer *blur = (layer *)xcalloc(1, sizeof(layer));
    *blur = make_convolutional_layer(batch, steps, h, w, c, c, c, blur_size, stride_x, stride_y, 1, blur_pad, LINEAR,
                                     0, 0, 0, 0, 0, index, 0, nullptr, 0, 0, train);
    // After the constructor's random weights, which it replaces, whenever those are written.
    write_initial_values([blur, blur_size] {
        static const float blur2[4] = {0.25f, 0.25f, 0.25f, 0.25f};
        static const float blur3[9] = {0.0625f, 0.125f, 0.0625f, 0.125f, 0.25f, 0.125f, 0.0625f, 0.125f, 0.0625f};
        const float *kernel = blur_size == 2 ? blur2 : blur3;
        const int block = blur_size * blur_size;
        for (int i = 0; i < blur->nweights; ++i) blur->weights[i] = kernel[i % block];
        std::fill(blur->biases, blur->biases + blur->n, 0.f);
        if (blur->weights_gpu) push_convolutional_layer(*blur);
    });
    return blur;
}

// The state a blur pass sees: only the flags, workspace and network of the owner's pass.
static network_state blur_state(const network_state &state, float *input, float *delta) {
    network_state s{};
    s.train = state.train;
    s.workspace = state.workspace;
    s.net = state.net;
    s.input = input;
    s.delta = delta;
    return s;
}

void forward_blur_sublayer(const layer &owner, network_state state) {
    layer &blur = *owner.input_layer;
    std::copy(owner.output, owner.output + (size_t)owner.outputs * owner.batch, blur.activation_input);
    forward_convolutional_layer(blur, blur_state(state, blur.activation_input, nullptr));
    std::copy(blur.output, blur.output + (size_t)blur.outputs * blur.batch, owner.output);
}

void backward_blur_sublayer(const layer &owner, network_state state) {
    layer &blur = *owner.input_layer;
    std::copy(owner.delta, owner.delta + (size_t)blur.outputs * blur.batch, blur.delta);
    std::fill(owner.delta, owner.delta + (size_t)owner.outputs * owner.batch, 0.f);
    backward_convolutional_layer(blur, blur_state(state, blur.activation_input, owner.delta));
}

void check_deform_kernels(long kernels, int stretch_sway) {
    const int stages = stretch_sway ? 8 : 4;
    if (kernels % stages != 0)
        QX_FATAL_AT("convolutional layer: %s needs filters·channels/groups to be a multiple of %d (here %ld)",
                    stretch_sway ? "stretch_sway" : "sway, rotate and stretch", stages, kernels);
}

layer make_convolutional_layer(int batch, int steps, int h, int w, int c, int n, int groups, int size, int stride_x,
                               int stride_y, int dilation, int pad, ACTIVATION activation, int batch_normalize,
                               int binary, int xnor, int adam, int use_bin_output, int index, int antialiasing,
                               layer *share_layer, int assisted_excitation, int deform, int train) {
    layer l{};
    l.type = LAYER_CONVOLUTIONAL;
    l.train = train;
    if (xnor) groups = 1;
    if (groups < 1) groups = 1;
    if (dilation < 1) dilation = 1;
    if (c % groups != 0 || n % groups != 0) QX_FATAL("convolutional layer: groups must divide both channels and filters");
    // The weight transforms work on whole stages of kernels: four stages of (c/groups)·n kernels.
    if (deform) check_deform_kernels(n * (c / groups), 0);

    const int kept_stride_x = stride_x, kept_stride_y = stride_y;
    l.antialiasing = antialiasing;
    if (antialiasing) stride_x = stride_y = 1;

    // No stream switch of its own: a layer built outside the section reader (blur, inner layers) keeps the
    // stream of the work before it.
    l.stream = -1;
    l.wait_stream = -1;
    l.deform = deform;
    l.assisted_excitation = assisted_excitation;
    l.share_layer = share_layer;
    l.index = index;
    l.h = h;
    l.w = w;
    l.c = c;
    l.groups = groups;
    l.n = n;
    l.binary = binary;
    l.xnor = xnor;
    l.use_bin_output = use_bin_output;
    l.batch = batch;
    l.steps = steps;
    l.stride = stride_x;
    l.stride_x = stride_x;
    l.stride_y = stride_y;
    l.dilation = dilation;
    l.size = size;
    l.pad = pad;
    l.batch_normalize = batch_normalize;
    l.learning_rate_scale = 1;
    l.nweights = (c / groups) * n * size * size;

    if (share_layer) {
        if (share_layer->size != l.size || share_layer->nweights != l.nweights || share_layer->c != l.c ||
            share_layer->n != l.n)
            QX_FATAL("share_layer: size, nweights, channels or filters don't match");
        l.weights = share_layer->weights;
        l.forward_cache = share_layer->forward_cache;
        l.weight_updates = share_layer->weight_updates;
        l.biases = share_layer->biases;
        l.bias_updates = share_layer->bias_updates;
    } else {
        l.weights = xcalloc_t(float, l.nweights);
        l.biases = xcalloc_t(float, n);
        l.forward_cache = make_convolutional_cache();
        if (train) {
            l.weight_updates = xcalloc_t(float, l.nweights);
            l.bias_updates = xcalloc_t(float, n);
            l.weights_ema = xcalloc_t(float, l.nweights);
            l.biases_ema = xcalloc_t(float, n);
        }
    }

    const float scale = (float)std::sqrt(2.0 / ((size * size * c) / groups));
    const bool unit_weights = activation == NORMALIZE_CHANNELS || activation == NORMALIZE_CHANNELS_SOFTMAX ||
                              activation == NORMALIZE_CHANNELS_SOFTMAX_MAXVAL;
    write_initial_values([weights = l.weights, count = l.nweights, unit_weights, scale] {
        for (int i = 0; i < count; ++i) weights[i] = unit_weights ? 1.0f : scale * random_uniform(-1, 1);
    });

    l.out_h = convolutional_out_height(l);
    l.out_w = convolutional_out_width(l);
    if (l.out_h < 1 || l.out_w < 1) QX_FATAL("convolutional layer: the kernel is larger than the padded input");
    l.out_c = n;
    l.outputs = l.out_h * l.out_w * l.out_c;
    l.inputs = l.w * l.h * l.c;
    l.activation = activation;

    l.forward = forward_convolutional_layer;
    l.backward = backward_convolutional_layer;
    l.update = update_convolutional_layer;

    if (binary || xnor) l.binary_weights = xcalloc_t(float, l.nweights);
    if (binary) l.cweights = xcalloc_t(char, l.nweights);
    if (xnor) {
        l.mean_arr = xcalloc_t(float, n);
        l.lda_align = 256;
    }

    if (batch_normalize) {
        if (share_layer) {
            l.scales = share_layer->scales;
            l.scale_updates = share_layer->scale_updates;
            l.mean = share_layer->mean;
            l.variance = share_layer->variance;
            l.mean_delta = share_layer->mean_delta;
            l.variance_delta = share_layer->variance_delta;
            l.rolling_mean = share_layer->rolling_mean;
            l.rolling_variance = share_layer->rolling_variance;
        } else {
            l.scales = xcalloc_t(float, n);
            std::fill(l.scales, l.scales + n, 1.0f);
            if (train) {
                l.scales_ema = xcalloc_t(float, n);
                l.scale_updates = xcalloc_t(float, n);
                l.mean = xcalloc_t(float, n);
                l.variance = xcalloc_t(float, n);
                l.mean_delta = xcalloc_t(float, n);
                l.variance_delta = xcalloc_t(float, n);
            }
            l.rolling_mean = xcalloc_t(float, n);
            l.rolling_variance = xcalloc_t(float, n);
        }
    } else if (binary) {
        l.scales = xcalloc_t(float, n);
    }

    if (adam) {
        l.adam = 1;
        l.m = xcalloc_t(float, l.nweights);
        l.v = xcalloc_t(float, l.nweights);
        l.bias_m = xcalloc_t(float, n);
        l.bias_v = xcalloc_t(float, n);
        l.scale_m = xcalloc_t(float, n);
        l.scale_v = xcalloc_t(float, n);
    }

    l.bflops = (float)((2.0 * l.nweights * l.out_h * l.out_w) / 1e9);
    if (l.xnor) l.bflops = l.bflops / 32;
    print_conv_summary(l);

    if (antialiasing)
        l.input_layer = make_blur_sublayer(batch, steps, l.out_h, l.out_w, l.n, antialiasing, kept_stride_x,
                                           kept_stride_y, l.index, l.train);
    size_host_buffers(&l);
    l.workspace_size = get_convolutional_workspace_size(l);
    if (current_gpu_index >= 0) make_convolutional_gpu_arrays(&l, adam);
    return l;
}

// The float convolution of every image and group into `output` (which the caller has cleared), with the
// exported multiply: the reference the fused forward is held to.
static void convolve_images(const layer &l, const float *input, const float *weights, float *workspace) {
    const int m = l.n / l.groups;
    const int k = l.size * l.size * l.c / l.groups;
    const int n = l.out_h * l.out_w;
    const int cg = l.c / l.groups;
    // Multiplying the input in place is valid only when the column matrix is the input itself.
    const bool in_place = l.size == 1 && l.stride_x == 1 && l.stride_y == 1 && l.dilation == 1 && l.pad == 0;
    for (int b = 0; b < l.batch; ++b) {
        for (int j = 0; j < l.groups; ++j) {
            float *a = const_cast<float *>(weights) + (size_t)j * l.nweights / l.groups;
            float *c = l.output + ((size_t)b * l.groups + j) * n * m;
            float *im = const_cast<float *>(input) + ((size_t)b * l.groups + j) * cg * l.h * l.w;
            float *bm = workspace;
            if (in_place) bm = im;
            else unroll_group(l, im, cg, workspace);
            gemm(0, 0, m, n, k, 1, a, k, bm, n, 1, c, n);
        }
    }
}

void forward_convolutional_layer_reference(layer l, network_state state) {
    std::fill(l.output, l.output + (size_t)l.outputs * l.batch, 0.f);

    const bool bit_path = l.xnor && l.align_bit_weights && !state.train && xnor_bit_path_usable(l);
    float *input = state.input;
    if (l.xnor && !bit_path) {
        binarize_weights(l.weights, l.n, l.nweights / l.n, l.binary_weights);
        swap_binary_weights(&l);
        binarize_cpu(state.input, l.c * l.h * l.w * l.batch, l.binary_input);
        input = l.binary_input;
    }

    if (bit_path) forward_xnor_bit_path(l, state);
    else convolve_images(l, input, l.weights, state.workspace);

    // Batch normalization adds the biases itself.
    if (l.batch_normalize) forward_batchnorm_layer(l, state);
    bias_and_activate(l.output, l.activation_input, l.batch_normalize ? nullptr : l.biases, l.batch, l.out_c,
                      l.out_h * l.out_w, (ACTIVATION)l.activation);

    if (l.xnor && !bit_path) swap_binary_weights(&l);

    if (l.assisted_excitation && state.train && l.train) assisted_excitation_forward(l, state);
    if (l.antialiasing) forward_blur_sublayer(l, state);
}

void update_convolutional_layer(layer l, int batch, float learning_rate, float momentum, float decay) {
    const float rate = learning_rate * l.learning_rate_scale;
    decayed_momentum_step_cpu(l.nweights, decay * batch, rate / batch, momentum, l.weight_updates, l.weights);
    momentum_step_cpu(l.n, rate / batch, momentum, l.bias_updates, l.biases);
    // A binary layer without batch normalization has scales but no gradient for them.
    if (l.scale_updates) momentum_step_cpu(l.n, rate / batch, momentum, l.scale_updates, l.scales);
    convolutional_parameters_changed(l);
}

void resize_convolutional_layer(layer *l, int w, int h) {
    const bool grown = w > l->w || h > l->h;
    l->w = w;
    l->h = h;
    l->out_w = convolutional_out_width(*l);
    l->out_h = convolutional_out_height(*l);
    if (l->out_h < 1 || l->out_w < 1) QX_FATAL("convolutional layer: the kernel is larger than the padded input");
    l->outputs = l->out_h * l->out_w * l->out_c;
    l->inputs = l->w * l->h * l->c;
    if (l->antialiasing && l->input_layer) resize_convolutional_layer(l->input_layer, l->out_w, l->out_h);
    size_host_buffers(l);
    l->workspace_size = get_convolutional_workspace_size(*l);
    if (l->output_gpu && (grown || l->dynamic_minibatch)) resize_convolutional_gpu_arrays(l);
}

void denormalize_convolutional_layer(layer l) {
    fold_batchnorm_statistics(l, l.n, l.size * l.size * (l.c / l.groups), .00001f);
    convolutional_parameters_changed(l);
}

void free_convolutional_batchnorm(layer *l) {
    if (l->share_layer) return;
    float **arrays[] = {&l->scales, &l->scale_updates, &l->mean, &l->variance, &l->mean_delta,
                        &l->variance_delta, &l->rolling_mean, &l->rolling_variance, &l->bn_input,
                        &l->bn_normalized};
    for (float **a : arrays) {
        free(*a);
        *a = nullptr;
    }
}
