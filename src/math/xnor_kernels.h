// Bit-packed (XNOR) routines on the GPU: floats to bits, 32 channels per pixel into one word, transposes of bit
// and word matrices, and the XNOR multiply with per-filter scale, bias, optional leaky activation and optional
// residual add, on the 1-bit tensor-core tiles. Bits count from the least significant bit of each byte (bit k of
// word m is bit k % 8 of byte 4m + k / 8). Host twins: floats_to_bits and transpose_bits (math/gemm_bits.h),
// repack_input_bin_cpu and xnor_gemm_mean_bias_cpu (math/xnor_pack.h).
#pragma once

#include <cstddef>
#include <cstdint>

// Bit i of dst = src[i] > 0, written in whole blocks of 32768 bits (4096 bytes): dst needs room up to the end of
// the last block, whose bits beyond size are 0.
void float_to_bit_gpu(const float *src, unsigned char *dst, std::size_t size);
// B (m x n bits, rows ldb bits apart) = the transpose of A (n x m bits, rows lda bits apart), in 32 x 32 blocks:
// n, m, lda and ldb must be multiples of 32 (fatal otherwise: blocks would be missed). block_size is not used.
void transpose_bin_gpu(const unsigned char *A, unsigned char *B, int n, int m, int lda, int ldb, int block_size);
// dst[j * dst_align / 32 + i] = src[i * src_align + j] for i < src_h, j < src_w (dst_align in bits).
void transpose_uint32_gpu(const uint32_t *src, uint32_t *dst, int src_h, int src_w, int src_align, int dst_align);
// The same through shared 32 x 32 tiles, one block of 1024 threads per tile.
void transpose_uint32_gpu_2(const uint32_t *src, uint32_t *dst, int src_h, int src_w, int src_align, int dst_align);
// Direct stride-1 convolution of an in_w x in_h x in_c input by n filters of size x size x in_c, output of the
// input's width and height (n planes), taps outside the image skipped (convolution_2d_naive's sum).
void convolve_gpu(const float *input, const float *weights, float *output, int in_w, int in_h, int in_c, int n, int size,
                  int pad);
// The packed channel words of a w x h x c input (c a multiple of 32, fatal otherwise): one warp per 32 pixels of
// 32 channels.
void repack_input_gpu_bin(const float *input, uint32_t *output, int w, int h, int c);
// Whether a convolution can take the device bit path (packed channel words, bit transpose, XNOR product): whole
// groups of 32 channels, at least 8 filters and 16 output positions for the product's tiles, and no dilation.
// Otherwise the convolution takes the float XNOR path.
bool xnor_gpu_bit_path_fits(int channels, int filters, int out_positions, int dilation);
// 32 channels interleaved per pixel: output[g*w*h + 32*p + l] = input[(g + l)*w*h + p] for every group start
// g = 0, 32, ... (c a multiple of 32, fatal otherwise); the float form of interleave_channels_32. The second form
// is the same routine.
void repack_input_gpu(const float *input, float *output, int w, int h, int c);
void repack_input_gpu_2(const float *input, float *output, int w, int h, int c);
// Direct stride-1 XNOR convolution adding into output (n planes of in_w x in_h): input bits are planar
// (bit ch*in_w*in_h + y*in_w + x), filter f's bits start at bit f*new_lda (ch*size*size + i*size + j after it).
// Each tap inside the image counts; output += (2*agreeing taps - taps) * mean[f].
void convolve_bin_gpu(const unsigned char *input, const unsigned char *weights, float *output, int in_w, int in_h,
                      int in_c, int n, int size, int pad, int new_lda, const float *mean);
// The column matrix of the image as bits: bit r*bit_align + s of data_col is 1 exactly when entry (r, s) of
// im2col_cpu(im, channels, height, width, ksize, stride, pad) is greater than 0. Whole 32-bit words are written
// for the positions below height_col*width_col (bits past the last position are 0); bit_align is a multiple of
// 32 and at least that many positions (fatal otherwise).
void im2col_align_bin_ongpu(const float *im, int channels, int height, int width, int ksize, int stride, int pad,
                            unsigned char *data_col, int bit_align);
// Sets size bytes to value.
void fill_int8_gpu(unsigned char *dst, unsigned char value, std::size_t size);
// C = the XNOR product of A (M rows, lda bits apart) and B (N rows, ldb bits apart) over K bits, each warp one
// 8 x 16 tile: see xnor_gemm_mean_bias_cpu. Needs M >= 8, N >= 16 and rows of at least K rounded up to 128
// bits, lda and ldb multiples of 128 (fatal otherwise). The shortcut arrays may both be null.
void gemm_nn_custom_bin_mean_transposed_gpu(int M, int N, int K, const unsigned char *A, int lda,
                                            const unsigned char *B, int ldb, float *C, int ldc, const float *mean,
                                            const float *bias, int leaky_activation, const float *shortcut_in_gpu,
                                            float *shortcut_out_gpu);
