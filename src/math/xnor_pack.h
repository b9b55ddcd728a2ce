// Host twins of the GPU bit-packing and XNOR multiply routines (math/xnor_kernels.h) that src/gemm_bits has no
// form of. Bits are numbered from the least significant bit of each byte.
#pragma once

#include <cstdint>

// Word (g*w*h + p) holds in bit b whether channel 32*g + b is positive at pixel p (c a multiple of 32).
void repack_input_bin_cpu(const float *input, uint32_t *output, int w, int h, int c);
// C[i*ldc + j] = (2*(count - pad) - K) * mean[i] + bias[i], count = set bits of (row i of A) XOR (row j of B) over
// K rounded up to 128 bits, pad = (128 - K % 128) % 128; with leaky a negative value is multiplied by 0.1; with
// shortcut arrays shortcut_out = shortcut_in + value at the same element. lda and ldb are in bits.
void xnor_gemm_mean_bias_cpu(int M, int N, int K, const unsigned char *A, int lda, const unsigned char *B, int ldb,
                             float *C, int ldc, const float *mean, const float *bias, int leaky,
                             const float *shortcut_in, float *shortcut_out);
