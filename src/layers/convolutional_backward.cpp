// The convolution's host backward pass: the activation's and batch normalization's gradients, the weight
// gradient (the image's columns packed straight into the multiply), and the input gradient (Winograd's
// transforms for 3x3 stride-1 layers where they pay, else the multiply by the transposed weights and col2im),
// added into the previous layer's gradient. Every sum runs in an order fixed by the shape alone, so the pass gives
// the same bits on every thread count.
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "core/cpu_features.h"
#include "core/lanes.h"
#include "core/parallel.h"
#include "layers/batchnorm_layer.h"
#include "layers/convolutional_layer.h"
#include "layers/layer_common.h"
#include "math/blas.h"
#include "math/col2im.h"
#include "math/gemm_fused.h"
#include "math/winograd.h"

namespace {

// The column matrix of one image and group as the transposed right side of the weight gradient's multiply,
// packed straight from the image: element (position p, row j) of B is row j of the column matrix at position
// first + p (the value unroll_row writes), so the matrix is never written out whole.
struct TransposedColumns {
    const layer *l;
    const float *im;
    int first;  // position of the product's depth 0
};

// d[t] = base[offset[t]] for t < n: a loop the compiler turns into vector gathers.
__attribute__((always_inline)) inline void gather_taps(float *__restrict d, const float *__restrict base,
                                                       const int *__restrict offset, int n) {
    for (int t = 0; t < n; ++t) d[t] = base[offset[t]];
}

// Sixteen positions of a stride-1 row at once: 16 taps (offsets off[0..15] from base) of 16 consecutive
// positions are 16 contiguous input runs, transposed in registers so that position q's 16 tap values land at
// dst + q * nr. Copies only: the values are those of the gather. (The zero-masked forms: the plain ones trip a
// false uninitialised-value warning in GCC 12's headers.)
// With stride 2 the 16 positions read every other value of a run of 32 (the caller keeps all 32 inside the row).
__attribute__((target("avx512f"))) void transpose_taps16(const float *base, const int *off, float *dst, int nr,
                                                         bool stride2) {
    __m512 r[16], t[16];
    if (stride2) {
        const __m512i even = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
        for (int i = 0; i < 16; ++i)
            r[i] = _mm512_maskz_permutex2var_ps(0xffff, _mm512_loadu_ps(base + off[i]), even,
                                                _mm512_loadu_ps(base + off[i] + 16));
    } else {
        for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(base + off[i]);
    }
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_maskz_unpacklo_ps(0xffff, r[i], r[i + 1]);
        t[i + 1] = _mm512_maskz_unpackhi_ps(0xffff, r[i], r[i + 1]);
    }
    for (int i = 0; i < 16; i += 4) {
        r[i] = _mm512_maskz_shuffle_ps(0xffff, t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        r[i + 1] = _mm512_maskz_shuffle_ps(0xffff, t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        r[i + 2] = _mm512_maskz_shuffle_ps(0xffff, t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        r[i + 3] = _mm512_maskz_shuffle_ps(0xffff, t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int i = 0; i < 16; i += 8) {
        for (int j = 0; j < 4; ++j) {
            t[i + j] = _mm512_maskz_shuffle_f32x4(0xffff, r[i + j], r[i + j + 4], 0x88);
            t[i + j + 4] = _mm512_maskz_shuffle_f32x4(0xffff, r[i + j], r[i + j + 4], 0xdd);
        }
    }
    for (int j = 0; j < 8; ++j) {
        r[j] = _mm512_maskz_shuffle_f32x4(0xffff, t[j], t[j + 8], 0x88);
        r[j + 8] = _mm512_maskz_shuffle_f32x4(0xffff, t[j], t[j + 8], 0xdd);
    }
    for (int q = 0; q < 16; ++q) _mm512_storeu_ps(dst + (long)q * nr, r[q]);
}

bool transposes_usable() {
    static const bool usable = cpu_has_avx512() != 0;
    return usable;
}

// Position by position: the nr values of a panel row are the taps j of one output position, gathered from the
// image through per-tap offsets (one gather of whole vectors where the kernel lies inside the image) and written
// contiguously. Built for the widest vectors the processor has; the values are copies, the same on any.
__attribute__((target_clones("avx512f", "avx2", "default"))) void pack_transposed_columns(
    const void *ctx, int k0, int kc, int n0, int n1, int nr, float *out) {
    const TransposedColumns &src = *static_cast<const TransposedColumns *>(ctx);
    const layer &l = *src.l;
    const int taps = l.size * l.size, pad = l.pad * l.dilation, cols = n1 - n0;
    // Per tap j: its offset from the kernel's top-left input pixel, and its row and column shift.
    static thread_local std::vector<int> tap;
    if (tap.size() < 3 * (size_t)cols) tap.resize(3 * (size_t)cols);
    int *offset = tap.data(), *dy = offset + cols, *dx = dy + cols;
    for (int t = 0; t < cols; ++t) {
        const int j = n0 + t, ch = j / taps, ky = j % taps / l.size, kx = j % taps % l.size;
        dy[t] = ky * l.dilation - pad;
        dx[t] = kx * l.dilation - pad;
        offset[t] = (ch * l.h + dy[t]) * l.w + dx[t];
    }
    const int reach = (l.size - 1) * l.dilation - pad;  // the largest shift; the smallest is -pad
    const int panels = (cols + nr - 1) / nr;
    const bool runs = (l.stride_x == 1 || l.stride_x == 2) && transposes_usable();
    // Output columns up to here have kernels that end inside the image.
    const int inner_end = std::min(l.out_w, (l.w - 1 - reach) / l.stride_x + 1);
    for (int k = 0; k < kc; ++k) {
        const int p = src.first + k0 + k, oy = p / l.out_w, ox = p % l.out_w;
        // Sixteen positions of one output row whose kernels all lie inside the image (with stride 2, the 32
        // values the transposes read): whole groups of 16 taps through register transposes, the rest gathered.
        // Near the end of the row's inner positions or of the block the run moves back to end there, writing
        // some positions a second time with the same values.
        const int avail = std::min(inner_end - ox, kc - k);
        const int back = std::max(0, 16 - avail);
        const int rk = k - back, rx = ox - back;
        if (runs && avail > 0 && rk >= 0 && rx >= 0) {
            const int iy = oy * l.stride_y, ix = rx * l.stride_x;
            if (iy - pad >= 0 && iy + reach < l.h && ix - pad >= 0 && ix + 16 * l.stride_x - 1 + reach < l.w) {
                const float *base = src.im + (long)iy * l.w + ix;
                for (int q = 0; q < panels; ++q) {
                    float *d = out + (long)q * kc * nr + (long)rk * nr;
                    const int t0 = q * nr, t1 = std::min(cols, t0 + nr);
                    int t = t0;
                    for (; t + 16 <= t1; t += 16)
                        transpose_taps16(base, offset + t, d + (t - t0), nr, l.stride_x == 2);
                    for (int i = 0; i < 16; ++i) {
                        float *di = d + (long)i * nr;
                        gather_taps(di + (t - t0), base + i * l.stride_x, offset + t, t1 - t);
                        for (int z = t1 - t0; z < nr; ++z) di[z] = 0.f;
                    }
                }
                k = rk + 15;
                continue;
            }
        }
        const int iy = oy * l.stride_y, ix = ox * l.stride_x;
        const bool inside = iy - pad >= 0 && iy + reach < l.h && ix - pad >= 0 && ix + reach < l.w;
        const float *base = src.im + (long)iy * l.w + ix;
        for (int q = 0; q < panels; ++q) {
            float *d = out + (long)q * kc * nr + (long)k * nr;
            const int t0 = q * nr, t1 = std::min(cols, t0 + nr);
            if (inside) {
                gather_taps(d, base, offset + t0, t1 - t0);
            } else {
                for (int t = t0; t < t1; ++t) {
                    const int y = iy + dy[t], x = ix + dx[t];
                    d[t - t0] = y >= 0 && y < l.h && x >= 0 && x < l.w ? base[offset[t]] : 0.f;
                }
            }
            for (int t = t1 - t0; t < nr; ++t) d[t] = 0.f;
        }
    }
}

// c (m x k) += a (m x n) times the transposed column matrix of positions [p0, p1) (k x (p1 - p0)): from the image
// when `image` is set (packed as the multiply goes), else from the unrolled columns (row stride n).
void weight_product(int m, int k, int n, int p0, int p1, const float *a, const layer &l, const float *image,
                    const float *columns, float *c, int ldc, bool accumulate) {
    if (image) {
        const TransposedColumns src{&l, image, p0};
        gemm_fused_source(m, k, p1 - p0, a + p0, n, FusedSource{pack_transposed_columns, &src}, c, ldc, accumulate,
                          nullptr);
    } else {
        gemm_fused_bt(m, k, p1 - p0, a + p0, n, columns + p0, n, c, ldc, accumulate);
    }
}

// The weight gradient of one image and group: c (m x k) += a (m x n) times the transposed columns (k x n), on the
// layers' fused multiply (a gradient has no documented rounding to keep, and fused multiply-adds double the
// arithmetic rate; each element is still one fixed chain, so the sum is the same on every thread count). The
// columns come from `columns` (the unrolled matrix, or a 1x1 layer's input) or, when `image` is set, straight
// from the image: the same values either way. When c is too small to give every thread a tile and n is long,
// the product is split along n into slices fixed by the shape alone; the slices are multiplied side by side into
// partial sums that are then added into c in slice order, so the result is the same whatever the thread count.
// The partial sums live in a buffer per calling thread that grows to the largest layer once.
void weight_gradient(int m, int k, int n, const float *a, const layer &l, const float *image, const float *columns,
                     float *c) {
    constexpr int kSliceColumns = 512, kMaxSlices = 16;
    constexpr long kSmallGradient = 1L << 16;
    const int slices = std::clamp(n / kSliceColumns, 1, kMaxSlices);
    const size_t block = (size_t)m * k;
    if (slices == 1 || (long)block > kSmallGradient || omp_in_parallel()) {
        weight_product(m, k, n, 0, n, a, l, image, columns, c, k, true);
        return;
    }
    static thread_local std::vector<float> partials;
    if (partials.size() < block * slices) partials.resize(block * slices);
    float *partial = partials.data();
    for_each_index(slices, true, [&](long s) {
        const int n0 = (int)((long)n * s / slices), n1 = (int)((long)n * (s + 1) / slices);
        weight_product(m, k, n, n0, n1, a, l, image, columns, partial + block * s, k, false);
    });
    // Runs of elements per task: the workers take tasks one at a time through a shared counter.
    constexpr long kRun = 1024;
    for_each_index(((long)block + kRun - 1) / kRun, worth_threads((long)block * slices), [&](long r) {
        const size_t end = std::min(block, (size_t)(r + 1) * kRun);
        for (size_t i = (size_t)r * kRun; i < end; ++i) {
            float sum = c[i];
            for (int s = 0; s < slices; ++s) sum += partial[block * s + i];
            c[i] = sum;
        }
    });
}

// On by default; off, the weight gradient unrolls each image's column matrix into the workspace first (the same
// values; kept to time and test the two side by side).
std::atomic<bool> packed_weight_gradient{true};

}  // namespace

void set_convolution_packed_weight_gradient(bool enabled) { packed_weight_gradient.store(enabled); }

namespace {

// On by default; off, every layer's input gradient goes through the multiply and col2im (tests and benchmarks
// compare the two in one process).
std::atomic<bool> winograd_input_gradient{true};

// Whether the input gradient of this layer is the 3x3 stride-1 pad-1 convolution of its delta that Winograd's
// transforms compute faster than the multiply and col2im.
bool input_gradient_by_winograd(const layer &l) {
    return winograd_input_gradient.load(std::memory_order_relaxed) && l.size == 3 && l.stride_x == 1 &&
           l.stride_y == 1 && l.dilation == 1 && l.pad == 1 && l.groups == 1 && l.out_w == l.w &&
           l.out_h == l.h && winograd_prepared_pays(l.c, l.n, l.h, l.w);
}

// The gradient with respect to the input of a 3x3 stride-1 pad-1 layer is itself such a convolution: of the
// delta (n planes) with the filters flipped in both axes and with channels and filters swapped (c filters of n
// planes). Each image's result goes into a scratch image and is then added into the previous layer's delta,
// which other consumers of that output may already have filled.
void input_gradient_winograd(const layer &l, network_state state) {
    static thread_local std::vector<float> flipped;
    static thread_local WinogradFilters filters;
    static thread_local std::vector<float> scratch;
    const size_t taps = 9, image = (size_t)l.c * l.h * l.w;
    if (flipped.size() < (size_t)l.nweights) flipped.resize(l.nweights);
    // The workers see their own thread-local arrays: they get the calling thread's by pointer.
    float *flip = flipped.data();
    for_each_index(l.c, worth_threads(l.nweights), [&](long ch) {
        for (int f = 0; f < l.n; ++f) {
            const float *w = l.weights + ((size_t)f * l.c + ch) * taps;
            float *t = flip + ((size_t)ch * l.n + f) * taps;
            for (size_t q = 0; q < taps; ++q) t[q] = w[taps - 1 - q];
        }
    });
    winograd_prepare_filters(flip, l.c, l.n, filters);
    if (scratch.size() < image) scratch.resize(image);
    const size_t outputs = (size_t)l.out_h * l.out_w * l.n;
    for (int b = 0; b < l.batch; ++b) {
        winograd_convolve_prepared(filters, l.h, l.w, l.delta + b * outputs, scratch.data(), nullptr);
        add_into_threaded((long)image, scratch.data(), state.delta + b * image);
    }
}

}  // namespace

void set_convolution_winograd_input_gradient(bool enabled) { winograd_input_gradient.store(enabled); }

void backward_convolutional_layer(layer l, network_state state) {
    const int m = l.n / l.groups;
    const int k = l.size * l.size * l.c / l.groups;
    const int n = l.out_w * l.out_h;
    const int cg = l.c / l.groups;
    const size_t count = (size_t)l.outputs * l.batch;

    // The layer's own output before the blur replaced it.
    float *own_output = l.output;
    if (l.antialiasing) {
        own_output = l.input_layer->activation_input;
        backward_blur_sublayer(l, state);
    }

    // Behind batch normalization a leaky activation's gradient rides on the normalization's first pass, and a
    // linear one (a factor of exactly 1) needs no pass at all.
    const ACTIVATION activation = (ACTIVATION)l.activation;
    const bool leaky = activation == LEAKY || activation == REVLEAKY;
    if (l.batch_normalize && leaky) {
        backward_batchnorm_after_leaky(l, own_output);
    } else {
        if (activation != LINEAR)
            gradient_layer_output(own_output, l.activation_input, (int)count, l.batch, l.out_c, n, activation,
                                  l.delta);
        if (l.batch_normalize) backward_batchnorm_layer(l, state);
        else backward_bias_threaded(l.bias_updates, l.delta, l.batch, l.n, n);
    }

    const bool winograd_input = state.delta && input_gradient_by_winograd(l);
    // The input gradient multiplies by each group's weights transposed (k x m); the fused multiply reads its left
    // side row by row, so they are transposed once here rather than once per image.
    static thread_local std::vector<float> transposed_weights;
    const float *transposed = nullptr;
    if (state.delta && !winograd_input) {
        if (transposed_weights.size() < (size_t)l.nweights) transposed_weights.resize(l.nweights);
        float *t = transposed_weights.data();
        for (int j = 0; j < l.groups; ++j) {
            const float *w = l.weights + (size_t)j * l.nweights / l.groups;
            float *tw = t + (size_t)j * l.nweights / l.groups;
            for_each_index(m, worth_threads((long)m * k), [&](long i) {
                for (int q = 0; q < k; ++q) tw[(size_t)q * m + i] = w[(size_t)i * k + q];
            });
        }
        transposed = t;
    }

    // A 1x1 stride-1 layer's column matrix is its input, and its column gradient is the input gradient itself.
    const bool in_place = l.size == 1 && l.stride_x == 1 && l.stride_y == 1 && l.dilation == 1 && l.pad == 0;
    for (int b = 0; b < l.batch; ++b) {
        for (int j = 0; j < l.groups; ++j) {
            float *a = l.delta + ((size_t)b * l.groups + j) * m * n;
            float *c = l.weight_updates + (size_t)j * l.nweights / l.groups;
            float *im = state.input + ((size_t)b * l.groups + j) * cg * l.h * l.w;
            // The 1x1 layer's columns are its input, which the multiply reads in place. Strides past 2 are
            // gathered one value at a time: on one thread unrolling them first measured faster, on several the
            // memory the unrolled matrix takes costs more (the same values either way).
            const bool packed = !in_place && packed_weight_gradient.load(std::memory_order_relaxed) &&
                                (l.stride_x <= 2 || parallel_threads() > 1);
            float *columns = in_place ? im : state.workspace;
            if (!in_place && !packed) unroll_group(l, im, cg, columns);
            weight_gradient(m, k, n, a, l, packed ? im : nullptr, columns, c);

            if (transposed) {
                const float *w = transposed + (size_t)j * l.nweights / l.groups;
                float *prev = state.delta + ((size_t)b * l.groups + j) * cg * l.h * l.w;
                if (in_place) {
                    gemm_fused(k, n, m, w, m, a, n, prev, n, true, nullptr);
                    continue;
                }
                gemm_fused(k, n, m, w, m, a, n, state.workspace, n, false, nullptr);
                col2im_cpu_ext_add_threaded(state.workspace, cg, l.h, l.w, l.size, l.size, l.pad * l.dilation,
                                            l.pad * l.dilation, l.stride_y, l.stride_x, l.dilation, l.dilation,
                                            prev);
            }
        }
    }
    if (winograd_input) input_gradient_winograd(l, state);
}
