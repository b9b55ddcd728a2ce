// Bit-packed (XNOR) arithmetic for binary convolution on the host: bit access and packing, bit transposition,
// population counts and the binary matrix multiplies. Bit k of an array is bit k % 8 of byte k / 8 (least
// significant first); a set bit stands for +1 (the source value was above 0), a clear bit for -1.
//
// Every routine with an AVX2 path checks cpu_has_fma_avx2() and otherwise runs a plain path that gives the same
// bits and the same floats.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#define QX_TARGET_AVX2 __attribute__((target("avx2,fma")))

int get_bit(const unsigned char *src, size_t index);
void set_bit(unsigned char *dst, size_t index);

// Clears ceil(n / 8) bytes of dst, then sets bit i exactly when src[i] > 0 (NaN and -0.0 give 0). Reads only
// src[0 .. n-1].
void floats_to_bits(const float *src, unsigned char *dst, size_t n);

// dst[g*w*h + p*32 + l] = src[(g + l)*w*h + p] for every group start g = 0, 32, ... below c (c a multiple of 32).
void interleave_channels_32(const float *src, float *dst, int w, int h, int c);

// B = transpose of the n x m bit matrix A (row strides lda and ldb in bits, multiples of 32), in 32 x 32 blocks:
// both dimensions are covered up to the next multiple of 32, filler bits of A included.
void transpose_bits(const unsigned char *A, unsigned char *B, int n, int m, int lda, int ldb);
// Transpose of 32-bit words: B[i + (j*ldb)/32] = A[i*lda + j] (ldb counted in bits).
void transpose_words_32(const uint32_t *A, uint32_t *B, int n, int m, int lda, int ldb);

// The bits of a value, least significant first, as "1"/"0", then "\n", on standard output.
void print_bits_32(int value);
void print_bits_64(uint64_t value);

// 256-bit primitives (only to be called where cpu_has_fma_avx2() is 1).
// Per 64-bit lane, the number of set bits (nibble table lookup, byte counts summed per lane).
QX_TARGET_AVX2 inline __m256i popcount_256(__m256i v) {
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1,
                                           2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0f);
    const __m256i lo = _mm256_and_si256(v, low);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
    const __m256i bytes = _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
    return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
}
// accumulator lane q += popcount(~(a XOR b)) of lane q.
QX_TARGET_AVX2 inline void xnor_popcount_add_256(__m256i a, __m256i b, __m256i *accumulator) {
    const __m256i xnor = _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(-1));
    *accumulator = _mm256_add_epi64(*accumulator, popcount_256(xnor));
}
QX_TARGET_AVX2 inline int extract_lane_int64(__m256i v, int i) {
    alignas(32) int64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), v);
    return static_cast<int>(lanes[i]);
}
QX_TARGET_AVX2 inline int extract_lane_int32(__m256i v, int i) {
    alignas(32) int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), v);
    return lanes[i];
}
QX_TARGET_AVX2 inline float extract_lane_float(__m256 v, int i) {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, v);
    return lanes[i];
}
// Sum of the four 64-bit lanes, each taken as a 32-bit int.
QX_TARGET_AVX2 inline int sum_lanes_int64(__m256i v) {
    return extract_lane_int64(v, 0) + extract_lane_int64(v, 1) + extract_lane_int64(v, 2) + extract_lane_int64(v, 3);
}

// C[i*ldc + j] = (2*agree(i, j) - K) * mean_arr[i] (written), agree counting the k < K where bit k of row i of A
// equals bit k of row j of B. Rows are read in whole 256-bit steps: each row holds a multiple of 256 bits whose
// filler beyond K is 0 in both operands. ALPHA has no effect.
void gemm_nn_bin_mean_transposed(int M, int N, int K, float ALPHA, const unsigned char *A, int lda,
                                 const unsigned char *B, int ldb, float *C, int ldc, const float *mean_arr);

// A holds one byte per element (nonzero = +1): C[i][j] += B[k][j] or -= B[k][j].
void gemm_bin(int M, int N, int K, float ALPHA, const char *A, int lda, const float *B, int ldb, float *C, int ldc);

// 32-bit words of bits: C[i][j] += (2*popcount(~(A[i][k] ^ B[k][j])) - 32) * mean_arr[i], in increasing k.
void gemm_nn_bin_packed(int M, int N, int K, float ALPHA, const uint32_t *A, int lda, const uint32_t *B, int ldb,
                        float *C, int ldc, const float *mean_arr);
// The same with B stored transposed (N x K): C[i][j] += sum over k of the same terms.
void gemm_nn_bin_packed_transposed(int M, int N, int K, float ALPHA, const uint32_t *A, int lda, const uint32_t *B,
                                   int ldb, float *C, int ldc, const float *mean_arr);

// Direct stride-1 "same" convolutions for checking the binary paths (input planar w x h x c, n filters of
// ksize x ksize x c, output w x h x n; window positions outside the input contribute nothing; stride unused).
void convolution_2d_naive(int w, int h, int ksize, int n, int c, int pad, int stride, const float *weights,
                          const float *input, float *output);
// output = |mean[f]| * sum of the inputs with their sign flipped where the weight's sign bit is set (written).
// The weights are only read.
void convolution_2d_sign_avx(int w, int h, int ksize, int n, int c, int pad, int stride, const float *weights,
                             const float *input, float *output, const float *mean);
// Inputs: one word per position and group of 32 channels (planar by group); filter f's words start at word
// (f*weight_stride_bits)/32, one per (group, ky, kx). output += sum of (2*popcount(~(w ^ x)) - 32) * mean[f].
void convolution_2d_xnor(const uint32_t *input, const uint32_t *weights, float *output, int w, int h, int c, int n,
                         int ksize, int pad, int weight_stride_bits, const float *mean);
