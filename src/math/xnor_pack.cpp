// Host twins of the GPU bit-packing and XNOR multiply routines.
#include "math/xnor_pack.h"

#include <cstring>

void repack_input_bin_cpu(const float *input, uint32_t *output, int w, int h, int c) {
    const int plane = w * h;
    // Channel 33 at pixel 2 of a 2 x 2 plane lands in word 1 * 4 + 2 = 6, bit 1.
    for (int g = 0; g < c / 32; ++g)
        for (int p = 0; p < plane; ++p) {
            uint32_t word = 0;
            for (int b = 0; b < 32; ++b)
                if (input[(32 * g + b) * plane + p] > 0) word |= 1u << b;
            output[g * plane + p] = word;
        }
}

namespace {
// Whole 32-bit words only: a tail of bits % 32 would be dropped, which cannot happen here because
// the caller passes a multiple of 128.
int xor_count(const unsigned char *a, const unsigned char *b, int bits) {
    int count = 0;
    for (int k = 0; k < bits / 32; ++k) {
        uint32_t x, y;
        std::memcpy(&x, a + 4 * k, 4);
        std::memcpy(&y, b + 4 * k, 4);
        count += __builtin_popcount(x ^ y);
    }
    return count;
}
}  // namespace

void xnor_gemm_mean_bias_cpu(int M, int N, int K, const unsigned char *A, int lda, const unsigned char *B, int ldb,
                             float *C, int ldc, const float *mean, const float *bias, int leaky,
                             const float *shortcut_in, float *shortcut_out) {
    const int padded = (K + 127) / 128 * 128;
    const int pad = (128 - K % 128) % 128;
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) {
            const int count = xor_count(A + static_cast<std::size_t>(i) * lda / 8, B + static_cast<std::size_t>(j) * ldb / 8,
                                        padded);
            // Taking pad off assumes that each padding bit differs between the two rows. With K =
            // 100, pad = 28 and count = 88, 60 real bits differ and the unscaled value is 2 * 60 -
            // 100 = 20.
            float value = static_cast<float>(2 * (count - pad) - K) * mean[i] + bias[i];
            if (leaky && value < 0) value *= 0.1f;
            const std::size_t at = static_cast<std::size_t>(i) * ldc + j;
            C[at] = value;
            // shortcut_in is read without a test of its own, so it must be set whenever
            // shortcut_out is.
            if (shortcut_out) shortcut_out[at] = shortcut_in[at] + value;
        }
}
