// The bit-packed forward of an xnor convolution on the device, and the device arrays of binary and xnor
// convolutions. The input of each image is packed 32 channels to a word, unrolled word by word, transposed so
// that every output position owns one bit row, and multiplied with the packed weights by the XNOR product,
// which also adds the biases, applies leaky and, for a fused shortcut, writes the shortcut's sum.
#include "layers/convolutional/convolutional_xnor_gpu.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "gpu/quil_cuda.h"
#include "layers/convolutional/convolutional_xnor_gpu_arrays.h"
#include "math/activation_kernels.h"
#include "math/blas_kernels.h"
#include "math/im2col_kernels.h"
#include "math/xnor_kernels.h"

namespace {

// Bits of one packed row of weights or of the transposed input: K = size·size·c rounded past the alignment.
int packed_row_bits(const layer &l) {
    const int k = l.size * l.size * l.c;
    return k + (l.lda_align - k % l.lda_align);
}

std::size_t repacked_words(const layer &l) { return static_cast<std::size_t>(l.c / 32) * l.w * l.h + 1; }

std::size_t transposed_words(const layer &l) {
    return static_cast<std::size_t>(l.out_w) * l.out_h * packed_row_bits(l) / 32;
}

template <typename T>
void release(T *&p) {
    if (p) cuda_free(p);
    p = nullptr;
}

template <typename T>
T *make_words(std::size_t words, float *source) {
    return reinterpret_cast<T *>(cuda_make_array(source, words));
}

void make_packed_input_buffers(layer &l) {
    release(l.repacked_input_gpu);
    release(l.transposed_input_bits_gpu);
    l.repacked_input_gpu = make_words<char>(repacked_words(l), nullptr);
    const std::size_t words = transposed_words(l);
    l.transposed_input_bits_gpu = make_words<uint32_t>(words, nullptr);
    // The transpose writes the first K bits of each row only; the filler bits the product reads must be 0.
    fill_ongpu(static_cast<int>(words), 0.f, reinterpret_cast<float *>(l.transposed_input_bits_gpu), 1);
}

// The activation step after the product, which has already applied leaky (and linear needs nothing).
void activate_xnor_output(const layer &l) {
    const int count = l.outputs * l.batch;
    const int positions = l.out_w * l.out_h;
    const ACTIVATION a = static_cast<ACTIVATION>(l.activation);
    if (a == LINEAR || a == LEAKY) return;
    if (a == SWISH) activate_array_swish_ongpu(l.output_gpu, count, l.activation_input_gpu, l.output_gpu);
    else if (a == MISH) activate_array_mish_ongpu(l.output_gpu, count, l.activation_input_gpu, l.output_gpu);
    else if (a == HARD_MISH) activate_array_hard_mish_ongpu(l.output_gpu, count, l.activation_input_gpu, l.output_gpu);
    else if (a == NORMALIZE_CHANNELS)
        activate_array_normalize_channels_ongpu(l.output_gpu, count, l.batch, l.out_c, positions, l.output_gpu);
    else if (a == NORMALIZE_CHANNELS_SOFTMAX || a == NORMALIZE_CHANNELS_SOFTMAX_MAXVAL)
        activate_array_normalize_channels_softmax_ongpu(l.output_gpu, count, l.batch, l.out_c, positions,
                                                        l.output_gpu, a == NORMALIZE_CHANNELS_SOFTMAX_MAXVAL);
    else activate_array_ongpu(l.output_gpu, count, a);
}

}  // namespace

// The bit path serves inference only: the packed weights are not refreshed when training changes the weights.
// A layer not built for training runs its every pass with training off, so the layer's own flag decides. It
// serves an xnor layer whose weights are packed on the device, when its routines can tile the shape: whole
// 32-channel groups (the packed words; other channel counts would also need weights of the other bit
// polarity), at least 8 filters and 16 output positions (the product's 8 x 16 tiles), no dilation and equal
// strides (the word unrolling knows neither). The path ends the layer's pass, so a layer that still needs
// batch normalization, the blur of anti-aliasing or coordinate channels after its convolution takes the float
// path instead.
bool convolutional_takes_bit_path_gpu(const layer &l) {
    if (!l.xnor || !l.align_bit_weights_gpu || !l.mean_arr_gpu || !l.repacked_input_gpu ||
        !l.transposed_input_bits_gpu)
        return false;
    if (l.train) return false;
    if (l.groups != 1 || l.stride_x != l.stride_y) return false;
    if (l.batch_normalize || l.antialiasing || l.coordconv) return false;
    return xnor_gpu_bit_path_fits(l.c, l.n, l.out_w * l.out_h, l.dilation);
}

void forward_convolutional_bits_gpu(layer l, network_state state) {
    const int m = l.n;
    const int k = l.size * l.size * l.c;
    const int positions = l.out_w * l.out_h;
    const int ld = packed_row_bits(l);
    uint32_t *repacked = reinterpret_cast<uint32_t *>(l.repacked_input_gpu);
    const int leaky = l.activation == LEAKY;
    const bool fused = l.fused_shortcut_in_gpu && l.fused_shortcut_out_gpu;
    for (int b = 0; b < l.batch; ++b) {
        const std::size_t in_at = static_cast<std::size_t>(b) * l.inputs;
        const std::size_t out_at = static_cast<std::size_t>(b) * l.outputs;
        repack_input_gpu_bin(state.input + in_at, repacked, l.w, l.h, l.c);
        // Each packed word is moved as one value: padding becomes a word of 0 bits, that is -1 in every channel.
        im2col_ongpu(reinterpret_cast<const float *>(repacked), l.c / 32, l.h, l.w, l.size, l.stride, l.pad,
                     state.workspace);
        transpose_uint32_gpu(reinterpret_cast<const uint32_t *>(state.workspace), l.transposed_input_bits_gpu,
                             k / 32, positions, positions, ld);
        const float *shortcut_in = fused ? l.fused_shortcut_in_gpu + out_at : nullptr;
        float *shortcut_out = fused ? l.fused_shortcut_out_gpu + out_at : nullptr;
        gemm_nn_custom_bin_mean_transposed_gpu(m, positions, k,
                                               reinterpret_cast<const unsigned char *>(l.align_bit_weights_gpu), ld,
                                               reinterpret_cast<const unsigned char *>(l.transposed_input_bits_gpu),
                                               ld, l.output_gpu + out_at, positions, l.mean_arr_gpu, l.biases_gpu,
                                               leaky, shortcut_in, shortcut_out);
    }
    activate_xnor_output(l);
}

void make_convolutional_xnor_gpu(layer &l) {
    if ((l.binary || l.xnor) && !l.binary_weights_gpu) l.binary_weights_gpu = cuda_make_array(l.weights, l.nweights);
    if (!l.xnor) return;
    if (!l.mean_arr_gpu) l.mean_arr_gpu = cuda_make_array(l.mean_arr, l.n);
    if (!l.binary_input_gpu)
        l.binary_input_gpu = cuda_make_array(nullptr, static_cast<std::size_t>(l.inputs) * l.batch);
}

void resize_convolutional_xnor_gpu(layer &l) {
    if (l.xnor && l.align_bit_weights_gpu) make_packed_input_buffers(l);
}

void push_binary_align_weights_gpu(layer &l) {
    if (!l.align_bit_weights) return;
    std::vector<uint32_t> words((static_cast<std::size_t>(l.align_weights_size) + 3) / 4, 0u);
    std::memcpy(words.data(), l.align_bit_weights, static_cast<std::size_t>(l.align_weights_size));
    if (l.c % 32 == 0) {
        // Whole rows only: the product counts XOR bits, and the filler bits (1 against the input's 0) are
        // exactly the pad it subtracts.
        unsigned char *bytes = reinterpret_cast<unsigned char *>(words.data());
        const std::size_t row_bytes = static_cast<std::size_t>(l.new_lda) * l.n / 8;
        for (std::size_t i = 0; i < row_bytes; ++i) bytes[i] = static_cast<unsigned char>(~bytes[i]);
    }
    release(l.align_bit_weights_gpu);
    l.align_bit_weights_gpu = make_words<char>(words.size(), reinterpret_cast<float *>(words.data()));
    if (l.binary_weights_gpu) cuda_push_array(l.binary_weights_gpu, l.binary_weights, l.nweights);
    else l.binary_weights_gpu = cuda_make_array(l.binary_weights, l.nweights);
    if (l.mean_arr_gpu) cuda_push_array(l.mean_arr_gpu, l.mean_arr, l.n);
    else l.mean_arr_gpu = cuda_make_array(l.mean_arr, l.n);
    make_packed_input_buffers(l);
    // The staged words above must have reached the device before they go out of scope.
    CHECK_CUDA(cudaDeviceSynchronize());
}

bool shortcut_fuses_into_bit_path_gpu(const layer &conv, const layer &shortcut, const layer &from) {
    if (!convolutional_takes_bit_path_gpu(conv)) return false;
    if (conv.activation != LINEAR && conv.activation != LEAKY) return false;
    if (shortcut.type != LAYER_SHORTCUT || shortcut.n != 1 || shortcut.nweights > 0 || shortcut.activation != LINEAR)
        return false;
    if (shortcut.batch != conv.batch || shortcut.w != conv.out_w || shortcut.h != conv.out_h ||
        shortcut.c != conv.out_c)
        return false;
    if (from.out_w != shortcut.w || from.out_h != shortcut.h || from.out_c != shortcut.c) return false;
    return from.output_gpu && shortcut.output_gpu;
}
