// Deconvolutional layer on the host, on the convolution's fused multiply: the forward pass by output phase where
// the size is a multiple of the stride (deconvolutional_phases.cpp: each output value written once), else a
// convolution's input gradient (the transposed weights times the input, folded by col2im); the input gradient a
// plain convolution of the delta, and the weight gradient the convolution's own with the roles of input and delta
// swapped (both over the delta's column matrix).
#include "layers/deconvolutional_layer.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/cpu_features.h"
#include "core/lanes.h"
#include "core/parallel.h"
#include "core/random.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "image/image.h"
#include "layers/deconvolutional_phases.h"
#include "layers/layer_common.h"
#include "math/blas.h"
#include "math/col2im.h"
#include "math/gemm_fused.h"
#include "math/im2col.h"

int deconvolutional_out_height(layer l) { return (l.h - 1) * l.stride + l.size; }
int deconvolutional_out_width(layer l) { return (l.w - 1) * l.stride + l.size; }
int deconvolutional_out_size(layer l) { return deconvolutional_out_height(l) * deconvolutional_out_width(l); }

namespace {

// Sizes that follow from h and w, and the host arrays sized by them.
void size_deconvolutional_arrays(layer &l) {
    l.out_h = deconvolutional_out_height(l);
    l.out_w = deconvolutional_out_width(l);
    l.outputs = l.out_h * l.out_w * l.n;
    l.inputs = l.h * l.w * l.c;
    const size_t outputs = (size_t)l.batch * l.outputs;
    l.output = (float *)xrealloc(l.output, outputs * sizeof(float));
    l.delta = (float *)xrealloc(l.delta, outputs * sizeof(float));
    for (size_t i = 0; i < outputs; ++i) l.output[i] = l.delta[i] = 0;
    if (activation_needs_input((ACTIVATION)l.activation)) {
        l.activation_input = (float *)xrealloc(l.activation_input, outputs * sizeof(float));
        for (size_t i = 0; i < outputs; ++i) l.activation_input[i] = 0;
    }
}

}  // namespace

layer make_deconvolutional_layer(int batch, int h, int w, int c, int n, int size, int stride, ACTIVATION activation) {
    if (batch < 1 || h < 1 || w < 1 || c < 1 || n < 1 || size < 1 || stride < 1)
        QX_FATAL_AT("deconvolutional layer: batch %d, the %d x %d x %d input, %d filters, size %d and stride %d "
                    "must all be at least 1", batch, w, h, c, n, size, stride);
    layer l{};
    l.type = LAYER_DECONVOLUTIONAL;
    l.h = h;
    l.w = w;
    l.c = c;
    l.n = n;
    l.batch = batch;
    l.stride = stride;
    l.size = size;
    l.activation = activation;
    l.learning_rate_scale = 1;
    l.nweights = c * n * size * size;
    l.weights = xcalloc_t(float, l.nweights);
    l.weight_updates = xcalloc_t(float, l.nweights);
    l.biases = xcalloc_t(float, n);
    l.bias_updates = xcalloc_t(float, n);
    const float scale = 1.f / std::sqrt((float)(size * size * c));
    for (int i = 0; i < l.nweights; ++i) l.weights[i] = scale * random_normal();
    for (int i = 0; i < n; ++i) l.biases[i] = scale;
    l.out_c = n;
    size_deconvolutional_arrays(l);
    l.forward = forward_deconvolutional_layer;
    l.backward = backward_deconvolutional_layer;
    l.update = update_deconvolutional_layer;
    if (current_gpu_index >= 0) make_deconvolutional_layer_gpu(l);
    fprintf(stderr, "Deconvolutional Layer: %d x %d x %d image, %d filters -> %d x %d x %d image\n", h, w, c, n,
            l.out_h, l.out_w, n);
    return l;
}

namespace {

// Output channels per piece of the forward pass: their rows of the column matrix (size * size each over the
// input's positions) fill at most this many floats (half a megabyte), so that col2im reads them back from the
// core's own cache. Each piece packs the whole image into the multiply's panels again, so smaller pieces pay that
// more often: at 6 channels a piece the benchmark's layer measured some 5% slower on one thread than at 12.
constexpr long kForwardBlockFloats = 1L << 17;

// The weights transposed ((n * size * size) x c): the fused multiply reads its left side row by row, so they are
// transposed once per pass rather than once per piece. The calling thread's array.
const float *transposed_weights(const layer &l) {
    static thread_local std::vector<float> transposed;
    const int rows = l.n * l.size * l.size;
    if (transposed.size() < (size_t)l.nweights) transposed.resize(l.nweights);
    float *t = transposed.data();
    const float *w = l.weights;
    for_each_index(rows, worth_threads(l.nweights), [&](long q) {
        for (int i = 0; i < l.c; ++i) t[(size_t)q * l.c + i] = w[(size_t)i * rows + q];
    });
    return t;
}

// The sum of a delta plane in 16 running sums (lane i takes the values i, i + 16, ...), added pairwise at the end:
// vectors, where one chain over the plane waited on every add (some 3% of the backward pass).
float plane_sum(const float *a, int n) {
    float part[16] = {};
    int i = 0;
    for (; i + 16 <= n; i += 16)
        for (int q = 0; q < 16; ++q) part[q] += a[i + q];
    for (int q = 0; i + q < n; ++q) part[q] += a[i + q];
    return dot16_reduce(part);
}

// A delta plane's rows of the column matrix (row (ky, kx), column (y, x) holds plane[y s + ky][x s + kx]). With
// stride 2 on AVX-512 each delta row a kernel row reads is split once into its even and odd values in registers,
// and the size kernel columns are masked copies of those (where im2col gathers every other value size times over).
__attribute__((target("avx512f"))) void unroll_delta_plane_stride2(const layer &l, const float *plane, float *col) {
    constexpr int kHalf = 64;
    const int p = l.h * l.w;
    alignas(64) float parts[2][kHalf + 16];
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    auto lanes = [](int n) { return (__mmask16)(n >= 16 ? 0xffff : (1u << std::max(n, 0)) - 1u); };
    for (int ky = 0; ky < l.size; ++ky)
        for (int y = 0; y < l.h; ++y) {
            const float *row = plane + (size_t)(2 * y + ky) * l.out_w;
            for (int x = 0; x < l.out_w; x += 32) {
                const __m512 a = _mm512_maskz_loadu_ps(lanes(l.out_w - x), row + x);
                const __m512 b = _mm512_maskz_loadu_ps(lanes(l.out_w - x - 16), row + x + 16);
                _mm512_store_ps(parts[0] + x / 2, _mm512_permutex2var_ps(a, even, b));
                _mm512_store_ps(parts[1] + x / 2, _mm512_permutex2var_ps(a, odd, b));
            }
            for (int kx = 0; kx < l.size; ++kx) {
                const float *from = parts[kx % 2] + kx / 2;
                float *to = col + (size_t)(ky * l.size + kx) * p + (size_t)y * l.w;
                for (int x = 0; x < l.w; x += 16) {
                    const __mmask16 m = lanes(l.w - x);
                    _mm512_mask_storeu_ps(to + x, m, _mm512_maskz_loadu_ps(m, from + x));
                }
            }
        }
}

void unroll_delta_plane(const layer &l, const float *plane, float *col) {
    // Split halves of at most 64 values (rows up to 128 wide) in the routine's own array.
    if (l.stride == 2 && l.out_w <= 128 && cpu_has_avx512()) return unroll_delta_plane_stride2(l, plane, col);
    im2col_cpu(plane, 1, l.out_h, l.out_w, l.size, l.stride, 0, col);
}

}  // namespace

// Kernels a multiple of the stride go by phase. Otherwise pieces of (image, block of output channels) spread over
// the threads: each multiplies its filters' rows of the
// transposed weights with the image into a column block of its own and folds them with col2im into its channels,
// which no other piece touches; element-wise activations (and the bias) follow while the planes are in cache. Each
// sum runs in an order fixed by the shape alone, so the bits are the same on every thread count.
void forward_deconvolutional_layer(layer l, network_state state) {
    if (deconvolutional_by_phases(l)) return forward_deconvolutional_phases(l, state);
    const int taps = l.size * l.size, p = l.h * l.w, spatial = l.out_h * l.out_w;
    const int block = (int)std::clamp(kForwardBlockFloats / ((long)taps * p), 1L, (long)l.n);
    const int blocks = (l.n + block - 1) / block;
    const float *wt = transposed_weights(l);
    const ACTIVATION a = (ACTIVATION)l.activation;
    const bool in_pieces = activation_is_elementwise(a);
    parallel_for((long)l.batch * blocks, [&](long t) {
        const long b = t / blocks;
        const int f0 = (int)(t % blocks) * block, f1 = std::min(l.n, f0 + block);
        static thread_local std::vector<float> columns;
        const size_t rows = (size_t)(f1 - f0) * taps;
        if (columns.size() < rows * p) columns.resize(rows * p);
        gemm_fused((int)rows, p, l.c, wt + (size_t)f0 * taps * l.c, l.c, state.input + b * l.inputs, p,
                   columns.data(), p, false, nullptr);
        const size_t at = b * l.outputs + (size_t)f0 * spatial;
        float *out = l.output + at;
        std::memset(out, 0, sizeof(float) * (size_t)(f1 - f0) * spatial);
        col2im_cpu_ext_add(columns.data(), f1 - f0, l.out_h, l.out_w, l.size, l.size, 0, 0, l.stride, l.stride, 1, 1,
                           out);
        if (in_pieces)
            bias_and_activate(out, l.activation_input ? l.activation_input + at : nullptr, l.biases + f0, 1,
                              f1 - f0, spatial, a);
    });
    if (!in_pieces) bias_and_activate(l.output, l.activation_input, l.biases, l.batch, l.n, spatial, a);
}

// Image after image, the delta is unrolled once into its column matrix (rows (f, ky, kx), a column per input
// position; the channels spread over the threads, each plane's sum added to its bias gradient while it is read) and both gradients are fused multiplies over it: the input
// gradient, a plain convolution of the delta (c filters of n channels, packed once for the whole batch), added into
// the previous layer's gradient; the weight gradient transposed, the columns times the transposed input, summed
// over the batch (each element one chain, image after image), then added at 1/batch. The transposed form packs
// the input (c rows) instead of the columns (n * size * size rows) into the multiply's panels: 10-20% faster on
// one thread. Every sum runs in an order fixed by the shape alone.
void backward_deconvolutional_layer(layer l, network_state state) {
    const int spatial = l.out_h * l.out_w, taps = l.size * l.size, rows = l.n * taps, p = l.h * l.w;
    // A linear activation's derivative is exactly 1: no pass over the delta.
    if (l.activation != LINEAR)
        gradient_layer_output(l.output, l.activation_input, l.outputs * l.batch, l.batch, l.n, spatial,
                              (ACTIVATION)l.activation, l.delta);

    static thread_local std::vector<float> columns, summed;
    static thread_local FusedPackedA packed;
    if (columns.size() < (size_t)rows * p) columns.resize((size_t)rows * p);
    if (summed.size() < (size_t)l.nweights) summed.resize(l.nweights);
    if (state.delta) gemm_fused_pack_a(l.c, rows, l.weights, rows, packed);
    // The workers see the calling thread's arrays through these pointers.
    float *col = columns.data(), *sum = summed.data();
    for (int b = 0; b < l.batch; ++b) {
        const float *delta = l.delta + (size_t)b * l.outputs;
        for_each_index(l.n, worth_threads((long)rows * p), [&](long f) {
            const float *plane = delta + (size_t)f * spatial;
            l.bias_updates[f] += plane_sum(plane, spatial);
            unroll_delta_plane(l, plane, col + (size_t)f * taps * p);
        });
        if (state.delta)
            gemm_fused_packed(l.c, p, rows, l.weights, rows, &packed, col, p, state.delta + (size_t)b * l.inputs, p,
                              true, nullptr);
        gemm_fused_bt(rows, l.c, p, col, p, state.input + (size_t)b * l.inputs, p, sum, l.c, b > 0);
    }
    // weight_updates[ch][r] += sum[r][ch] / batch, a line of 16 channels of the sums at a time.
    const float scale = (float)(1. / l.batch);
    constexpr int kChannels = 16;
    for_each_index((l.c + kChannels - 1) / kChannels, worth_threads(l.nweights), [&](long g) {
        const int c0 = (int)g * kChannels, c1 = std::min(l.c, c0 + kChannels);
        for (int r = 0; r < rows; ++r)
            for (int ch = c0; ch < c1; ++ch)
                l.weight_updates[(size_t)ch * rows + r] += scale * sum[(size_t)r * l.c + ch];
    });
}

void update_deconvolutional_layer(layer l, int, float learning_rate, float momentum, float decay) {
    momentum_step_cpu(l.n, learning_rate, momentum, l.bias_updates, l.biases);
    decayed_momentum_step_cpu(l.nweights, decay, learning_rate, momentum, l.weight_updates, l.weights);
}

void resize_deconvolutional_layer(layer *l, int h, int w) {
    if (h < 1 || w < 1) QX_FATAL_AT("deconvolutional layer: cannot resize to %d x %d", w, h);
    l->h = h;
    l->w = w;
    size_deconvolutional_arrays(*l);
    if (l->output_gpu) {
        free_deconvolutional_layer_gpu(*l);
        make_deconvolutional_layer_gpu(*l);
    }
}

image get_deconvolutional_image(layer l) { return float_to_image(l.out_w, l.out_h, l.n, l.output); }
image get_deconvolutional_delta(layer l) { return float_to_image(l.out_w, l.out_h, l.n, l.delta); }
