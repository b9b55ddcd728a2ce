// Binary and XNOR convolution on the host: sign binarization of inputs and weights, the packed bit weights with
// their per-filter scales, the bit buffers of an xnor layer, and the bit-packed inference forward.
#include "layers/convolutional/convolutional_xnor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/cpu_features.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "layers/layer_common.h"
#include "layers/convolutional/convolutional_xnor_gpu_arrays.h"
#include "math/gemm_avx.h"
#include "math/gemm_bits.h"

size_t get_xnor_workspace_size(const layer &l) {
    size_t re_packed = (size_t)l.c * l.w * l.h * sizeof(float);
    size_t packed = (size_t)l.bit_align * l.size * l.size * l.c * sizeof(float);
    return std::max(re_packed, packed);
}

void size_xnor_buffers(layer *l) {
    const size_t in_total = (size_t)l->batch * l->inputs;
    l->binary_input = (float *)xrealloc(l->binary_input, in_total * sizeof(float));
    const int p = l->out_h * l->out_w;
    l->bit_align = p + (32 - p % 32);
    const size_t words = (size_t)(l->c / 32) * l->w * l->h + 1;
    const size_t k = (size_t)l->size * l->size * l->c;
    const size_t k_aligned = k + (256 - k % 256);
    const size_t bytes = k_aligned * l->bit_align / 8;
    // The packed rows are longer than the bits written into them; the bit GEMM may read the tail, which
    // must stay clear.
    l->transposed_input_bits = (uint32_t *)cleared_block(l->transposed_input_bits, bytes);
    l->repacked_input = (float *)cleared_block(l->repacked_input, words * sizeof(float));
    if (l->align_bit_weights) l->bit_input_size = l->bit_align * l->size * l->size * l->c;
    // Packed weights on a device come with device buffers of the packed input, sized like those above.
    if (l->align_bit_weights_gpu) resize_convolutional_xnor_gpu(*l);
}

void binarize_cpu(float *x, int n, float *binary) {
    for (int i = 0; i < n; ++i) binary[i] = x[i] > 0 ? 1.f : -1.f;
}

namespace {
// count values step apart become +-(their mean magnitude), by sign.
void binarize_scaled(const float *x, int count, int step, float *binary) {
    float mean = 0;
    for (int i = 0; i < count; ++i) mean += std::fabs(x[i * step]);
    mean = mean / count;
    for (int i = 0; i < count; ++i) binary[i * step] = x[i * step] > 0 ? mean : -mean;
}
}  // namespace

void binarize_input(float *input, int n, int size, float *binary) {
    for (int s = 0; s < size; ++s) binarize_scaled(input + s, n, size, binary + s);
}

void binarize_weights(float *weights, int n, int size, float *binary) {
    for (int f = 0; f < n; ++f) binarize_scaled(weights + f * size, size, 1, binary + f * size);
}

void swap_binary_weights(layer *l) {
    std::swap(l->weights, l->binary_weights);
    std::swap(l->weights_gpu, l->binary_weights_gpu);
}

int get_packed_bit(const unsigned char *bits, size_t i) { return (bits[i / 8] >> (i % 8)) & 1; }

void binary_weights_to_float(const unsigned char *bits, float *out, size_t count, size_t filters,
                             const float *scales) {
    std::fill(out, out + count, 0.f);
    const size_t per_filter = count / filters;
    for (size_t i = 0; i < count; ++i) {
        const float x = scales ? std::fabs(scales[i / per_filter]) : 1.f;
        out[i] = get_packed_bit(bits, i) ? x : -x;
    }
}

void extract_filter_scales(const float *binary_weights, size_t count, size_t filters, float *mean_arr) {
    const size_t per_filter = count / filters;
    for (size_t k = 0; k < filters; ++k) mean_arr[k] = std::fabs(binary_weights[k * per_filter]);
}

void binary_align_weights(layer *l) {
    const int m = l->n;
    const int k = l->size * l->size * l->c;
    const size_t new_lda = (size_t)k + (l->lda_align - k % l->lda_align);
    l->new_lda = (int)new_lda;
    binarize_weights(l->weights, m, k, l->binary_weights);

    const size_t total = new_lda * m;
    l->align_weights_size = (int)(total / 8 + 1);
    std::vector<float> staging(total, 0.f);
    free(l->align_bit_weights);
    l->align_bit_weights = xcalloc_t(unsigned char, l->align_weights_size);

    if (l->c % 32 == 0) {
        // Rows in 32-channel groups, matching the interleaved input of the bit-packed forward.
        const int ss = l->size * l->size;
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < l->c; j += 32)
                for (int p = 0; p < ss; ++p)
                    for (int q = 0; q < 32; ++q)
                        staging[i * new_lda + (size_t)j * ss + p * 32 + q] =
                            l->binary_weights[(size_t)i * l->c * ss + (size_t)(j + q) * ss + p];
    } else {
        for (int i = 0; i < m; ++i)
            std::copy(l->binary_weights + (size_t)i * k, l->binary_weights + (size_t)(i + 1) * k,
                      staging.begin() + i * new_lda);
    }
    floats_to_bits(staging.data(), l->align_bit_weights, total);
    extract_filter_scales(l->binary_weights, (size_t)m * k, l->n, l->mean_arr);
    l->bit_input_size = l->bit_align * l->size * l->size * l->c;
    // A layer that lives on a device gets its packed weights there as well.
    if (current_gpu_index >= 0 && l->weights_gpu) push_binary_align_weights_gpu(*l);
}

size_t binary_transpose_align_input(int k, int n, unsigned char *b, unsigned char **t_bit_input, size_t ldb_align,
                                    int bit_align) {
    const size_t new_ldb = k + (ldb_align - k % ldb_align);
    const size_t t_intput_size = new_ldb * bit_align;
    memset(*t_bit_input, 0, t_intput_size / 8);
    transpose_bits(b, *t_bit_input, k, n, bit_align, (int)new_ldb);
    return t_intput_size;
}

// The bit-packed forward serves an xnor layer when its packing assumptions hold: one group (xnor forces it),
// no dilation (the packed unrolling knows none), equal strides, and either 32-channel words (any shape) or the
// same-size 3×3 shape that the bit unrolling supports; the unrolling and the bit GEMM need FMA/AVX2.
bool xnor_bit_path_usable(const layer &l) {
    if (!l.xnor || l.groups != 1 || l.dilation != 1 || l.stride_x != l.stride_y) return false;
    if (!cpu_has_fma_avx2()) return false;
    if (l.c % 32 == 0) return true;
    return l.size == 3 && l.pad == 1 && l.stride == 1 && l.out_h == l.h && l.out_w == l.w;
}

void forward_xnor_bit_path(const layer &l, network_state state) {
    const int m = l.n;
    const int k = l.size * l.size * l.c;
    const int n = l.out_h * l.out_w;
    const size_t new_ldb = (size_t)k + (l.lda_align - k % l.lda_align);
    float *ws = state.workspace;
    for (int b = 0; b < l.batch; ++b) {
        float *input = state.input + (size_t)b * l.inputs;
        float *out = l.output + (size_t)b * l.outputs;
        memset(ws, 0, (size_t)l.bit_align * l.size * l.size * l.c * sizeof(float));
        if (l.c % 32 == 0) {
            memset(ws, 0, (size_t)l.c * l.w * l.h * sizeof(float));
            const size_t words = (size_t)(l.c / 32) * l.w * l.h + 1;
            memset(l.repacked_input, 0, words * sizeof(float));
            interleave_channels_32(input, ws, l.w, l.h, l.c);
            floats_to_bits(ws, (unsigned char *)l.repacked_input, (size_t)l.c * l.w * l.h);
            im2col_cpu_avx(l.repacked_input, l.c / 32, l.h, l.w, l.size, l.stride, l.pad, ws);
            transpose_words_32((uint32_t *)ws, l.transposed_input_bits, l.size * l.size * l.c / 32, n, n,
                               (int)new_ldb);
        } else {
            im2col_cpu_avx_bits(input, l.c, l.h, l.w, l.size, l.stride, l.pad, (unsigned char *)ws, l.bit_align);
            unsigned char *t = (unsigned char *)l.transposed_input_bits;
            binary_transpose_align_input(k, n, (unsigned char *)ws, &t, l.lda_align, l.bit_align);
        }
        gemm_nn_bin_mean_transposed(m, n, k, 1, l.align_bit_weights, (int)new_ldb,
                                    (unsigned char *)l.transposed_input_bits, (int)new_ldb, out, n, l.mean_arr);
    }
}
