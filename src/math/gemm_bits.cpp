// Bit-packed (XNOR) arithmetic: packing, transposition, binary matrix multiplies and checking convolutions.
#include "math/gemm_bits.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/cpu_features.h"

namespace {

// Multiplies and convolves matrices whose values are reduced to +1 and -1, stored one bit each: a
// set bit stands for +1, and XNOR followed by a popcount counts the agreeing positions, so K bits
// with `count` agreements sum to 2*count - K. Floats are packed by floats_to_bits, lowest bit of
// each byte first, and the block routines then read the same bytes as 32-bit or 64-bit words,
// which relies on a little-endian processor. Where an AVX2 variant exists, the public function
// chooses it at run time and the plain loops serve otherwise. gemm_nn_bin_mean_transposed and
// convolution_2d_sign_avx overwrite their output; the other multiplies and convolutions add to it,
// so the caller must initialise it.
uint32_t load32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void store32(unsigned char *p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
uint64_t load64(const unsigned char *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// ---- packing ----

void floats_to_bits_plain(const float *src, unsigned char *dst, size_t begin, size_t n) {
    // Only sets bits, so the bytes must already be zero. Starting at `begin` lets it finish what
    // the vector loop left; zero, negative and NaN inputs leave their bit clear.
    for (size_t i = begin; i < n; ++i)
        if (src[i] > 0) dst[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
}

// Returns how many floats were packed, a multiple of 8: for n = 20 it returns 16 and the caller
// packs the last 4 into byte 2.
QX_TARGET_AVX2 size_t floats_to_bits_avx2(const float *src, unsigned char *dst, size_t n) {
    const __m256 zero = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 gt = _mm256_cmp_ps(_mm256_loadu_ps(src + i), zero, _CMP_GT_OQ);  // false for NaN
        // A plain assignment is enough because i is a multiple of 8 and the eight lanes fill the
        // whole byte; lane 0 lands in bit 0, as in the plain loop.
        dst[i / 8] = static_cast<unsigned char>(_mm256_movemask_ps(gt));
    }
    return i;  // the partial last block goes the plain way, reading nothing past src[n-1]
}

// ---- 32 x 32 bit-block transpose ----

// Word r holds row r (bit c = column c); afterwards word c holds column c (bit r = row r). Mask-and-swap over the
// distances 16, 8, 4, 2, 1.
void transpose_32x32(uint32_t a[32]) {
    // The mask selects the low half of each 2j-bit group and is rebuilt as j halves: 0x0000FFFF,
    // 0x00FF00FF, 0x0F0F0F0F, 0x33333333, 0x55555555.
    uint32_t m = 0x0000FFFFu;
    for (int j = 16; j != 0; j >>= 1, m ^= m << j) {
        // Visits just the rows whose index has bit j clear, so each pair (k, k + j) is swapped
        // once: for j = 8, k runs 0..7 and then jumps to 16..23.
        for (int k = 0; k < 32; k = (k + j + 1) & ~j) {
            // t marks the bits that differ between the high columns of row k and the low columns
            // of row k + j; XORing it into both places exchanges them without a temporary block.
            const uint32_t t = ((a[k] >> j) ^ a[k + j]) & m;
            a[k] ^= t << j;
            a[k + j] ^= t;
        }
    }
}

// ---- binary GEMM on 256-bit rows ----

int filler_bits(int K) { return K % 256 ? 256 - K % 256 : 0; }

// ld and k count bits, and row * ld + k must be a multiple of 8 or the division drops the
// remainder. Row 2 with ld = 512 and k = 256 starts at byte 1280 / 8 = 160.
const unsigned char *row_at(const unsigned char *base, int row, int ld, int k) {
    return base + (static_cast<size_t>(row) * ld + k) / 8;
}

// Agreeing bits over all 256-bit steps of K, the filler (which always agrees) not counted.
int agree_plain(const unsigned char *A, int ia, int lda, const unsigned char *B, int jb, int ldb, int K) {
    // K = 300 takes two steps, or 512 bits, of which 212 are filler. Both rows must therefore be
    // readable up to the next multiple of 256 bits and hold equal filler bits, otherwise the
    // subtraction at the end gives a wrong count.
    long count = 0;
    for (int k = 0; k < K; k += 256) {
        const unsigned char *a = row_at(A, ia, lda, k), *b = row_at(B, jb, ldb, k);
        for (int q = 0; q < 4; ++q) count += __builtin_popcountll(~(load64(a + 8 * q) ^ load64(b + 8 * q)));
    }
    return static_cast<int>(count) - filler_bits(K);
}

// Agreements weigh +1 and disagreements -1, so the sum is count - (K - count). With K = 256 and
// count = 200 that is 144, then scaled by the mean.
float bin_mean_value(int count, int K, float mean) { return static_cast<float>(2 * count - K) * mean; }

// B is already transposed: its row j is column j of the right-hand matrix, so each output compares
// two contiguous bit rows. mean_arr holds one factor per row of A.
void gemm_nn_bin_mean_transposed_plain(int M, int N, int K, const unsigned char *A, int lda, const unsigned char *B,
                                       int ldb, float *C, int ldc, const float *mean_arr) {
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j)
            C[static_cast<size_t>(i) * ldc + j] = bin_mean_value(agree_plain(A, i, lda, B, j, ldb, K), K, mean_arr[i]);
}

QX_TARGET_AVX2 __m256i load256(const unsigned char *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// Vector counterpart of agree_plain for a single pair of rows, with the same demands on filler
// bits; it serves the odd row and column that the 2 x 2 blocks leave over.
QX_TARGET_AVX2 int agree_avx2(const unsigned char *A, int ia, int lda, const unsigned char *B, int jb, int ldb,
                              int K) {
    __m256i acc = _mm256_setzero_si256();
    for (int k = 0; k < K; k += 256)
        xnor_popcount_add_256(load256(row_at(A, ia, lda, k)), load256(row_at(B, jb, ldb, k)), &acc);
    return sum_lanes_int64(acc) - filler_bits(K);
}

QX_TARGET_AVX2 void gemm_nn_bin_mean_transposed_avx2(int M, int N, int K, const unsigned char *A, int lda,
                                                     const unsigned char *B, int ldb, float *C, int ldc,
                                                     const float *mean_arr) {
    // The filler depends on K alone, so one value corrects all four counters of a block.
    const int f = filler_bits(K);
    // Rounded down to even. With M = 5 and N = 3, the blocks cover rows 0..3 and columns 0..1, the
    // loop over d does column 2 of those rows, and the last loop does row 4.
    const int M2 = M / 2 * 2, N2 = N / 2 * 2;
    auto out = [&](int i, int j) -> float & { return C[static_cast<size_t>(i) * ldc + j]; };
    for (int i = 0; i < M2; i += 2) {
        // Two rows of A against two rows of B: each 256-bit load serves two products.
        for (int j = 0; j < N2; j += 2) {
            __m256i c00 = _mm256_setzero_si256(), c01 = c00, c10 = c00, c11 = c00;
            for (int k = 0; k < K; k += 256) {
                const __m256i a0 = load256(row_at(A, i, lda, k)), a1 = load256(row_at(A, i + 1, lda, k));
                const __m256i b0 = load256(row_at(B, j, ldb, k)), b1 = load256(row_at(B, j + 1, ldb, k));
                xnor_popcount_add_256(a0, b0, &c00);
                xnor_popcount_add_256(a0, b1, &c01);
                xnor_popcount_add_256(a1, b0, &c10);
                xnor_popcount_add_256(a1, b1, &c11);
            }
            out(i, j) = bin_mean_value(sum_lanes_int64(c00) - f, K, mean_arr[i]);
            out(i, j + 1) = bin_mean_value(sum_lanes_int64(c01) - f, K, mean_arr[i]);
            out(i + 1, j) = bin_mean_value(sum_lanes_int64(c10) - f, K, mean_arr[i + 1]);
            out(i + 1, j + 1) = bin_mean_value(sum_lanes_int64(c11) - f, K, mean_arr[i + 1]);
        }
        // Finishes the odd last column for both rows of this pair; it does nothing when N is even.
        for (int d = 0; d < 2; ++d)
            for (int j = N2; j < N; ++j)
                out(i + d, j) = bin_mean_value(agree_avx2(A, i + d, lda, B, j, ldb, K), K, mean_arr[i + d]);
    }
    // Runs at most once, for the last row of an odd M, and covers all N columns.
    for (int i = M2; i < M; ++i)
        for (int j = 0; j < N; ++j) out(i, j) = bin_mean_value(agree_avx2(A, i, lda, B, j, ldb, K), K, mean_arr[i]);
}

// ---- packed 32-bit words ----

float packed_term(uint32_t a, uint32_t b, float mean) {
    // Whole words count, with no filler correction: 20 agreeing bits give 2 * 20 - 32 = 8 times
    // the mean, and unused bits that match in both words would count as agreements.
    return static_cast<float>(2 * __builtin_popcount(~(a ^ b)) - 32) * mean;
}

// Per 32-bit lane popcount: byte counts from the nibble table, then summed within each lane.
QX_TARGET_AVX2 __m256i popcount_lanes_32(__m256i v) {
    // The 16 nibble counts appear twice because the byte shuffle looks up within each 128-bit half
    // separately.
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1,
                                           2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0f);
    // There is no 8-bit shift, so the high nibbles are moved with a 16-bit one; the mask then
    // removes the bits that came over from the neighbouring byte.
    const __m256i bytes = _mm256_add_epi8(_mm256_shuffle_epi8(table, _mm256_and_si256(v, low)),
                                          _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(v, 4), low)));
    // Multiplying by 1 is used for its widening pairwise add: bytes of at most 8 become 16-bit
    // sums of at most 16, then 32-bit sums of at most 32, so nothing saturates.
    const __m256i pairs = _mm256_maddubs_epi16(bytes, _mm256_set1_epi8(1));
    return _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
}

// K, lda and ldb count 32-bit words here, not bits. Each word of A is broadcast against a row of
// B, eight outputs at a time, and the products accumulate in C over k.
QX_TARGET_AVX2 void gemm_nn_bin_packed_avx2(int M, int N, int K, const uint32_t *A, int lda, const uint32_t *B,
                                            int ldb, float *C, int ldc, const float *mean_arr) {
    // AVX2 has no bitwise NOT, so a XOR with all ones turns the XOR of the two words into XNOR.
    const __m256i ones = _mm256_set1_epi8(-1);
    const __m256i thirty_two = _mm256_set1_epi32(32);
    for (int i = 0; i < M; ++i) {
        const float mean = mean_arr[i];
        const __m256 mean_v = _mm256_set1_ps(mean);
        float *c_row = C + static_cast<size_t>(i) * ldc;
        for (int k = 0; k < K; ++k) {
            const uint32_t a = A[static_cast<size_t>(i) * lda + k];
            const __m256i a_v = _mm256_set1_epi32(static_cast<int>(a));
            const uint32_t *b_row = B + static_cast<size_t>(k) * ldb;
            int j = 0;
            for (; j + 8 <= N; j += 8) {
                const __m256i b_v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b_row + j));
                const __m256i count = popcount_lanes_32(_mm256_xor_si256(_mm256_xor_si256(a_v, b_v), ones));
                // The integer part of packed_term per lane: 2 * count - 32, between -32 and 32.
                const __m256i signed_sum = _mm256_sub_epi32(_mm256_add_epi32(count, count), thirty_two);
                const __m256 term = _mm256_mul_ps(_mm256_cvtepi32_ps(signed_sum), mean_v);
                _mm256_storeu_ps(c_row + j, _mm256_add_ps(_mm256_loadu_ps(c_row + j), term));
            }
            // The last N % 8 columns, one word at a time, so no load or store passes column N - 1.
            for (; j < N; ++j) c_row[j] += packed_term(a, b_row[j], mean);
        }
    }
}

// ---- sign convolution ----

float flip_by_sign(float x, float weight) {
    // Only the weight's sign bit matters, not its size: a weight of -0.0 flips x and +0.0 keeps
    // it. This differs from floats_to_bits, where either zero becomes a clear bit. memcpy gives
    // access to the bits without breaking aliasing rules.
    uint32_t xb, wb;
    std::memcpy(&xb, &x, 4);
    std::memcpy(&wb, &weight, 4);
    xb ^= wb & 0x80000000u;
    std::memcpy(&x, &xb, 4);
    return x;
}

// Calls f(tap, pixel) for each window position (ky, kx) of output (x, y) that lies inside the w x h input, in
// (ky, kx) order; tap = ky*ksize + kx, pixel = yy*w + xx.
template <typename F>
void for_each_inside_tap(int w, int h, int ksize, int pad, int x, int y, F &&f) {
    // Positions outside the input are skipped and so contribute nothing. With ksize = 3 and pad =
    // 1, output (0, 0) gets taps 4, 5, 7 and 8 out of the nine.
    for (int ky = 0; ky < ksize; ++ky) {
        const int yy = y + ky - pad;
        if (yy < 0 || yy >= h) continue;
        for (int kx = 0; kx < ksize; ++kx) {
            const int xx = x + kx - pad;
            if (xx < 0 || xx >= w) continue;
            f(ky * ksize + kx, static_cast<size_t>(yy) * w + xx);
        }
    }
}

// w and h describe both the input and the output, since the convolutions here compute one output
// per input pixel.
struct ConvGeometry {
    int w, h, ksize, c, pad;
    size_t plane() const { return static_cast<size_t>(w) * h; }
};

// One output of filter f at (x, y): the sum over channels and window in (ch, ky, kx) order.
float sign_sum_plain(const ConvGeometry &g, const float *wf, const float *input, int x, int y) {
    float sum = 0;
    for (int ch = 0; ch < g.c; ++ch) {
        const float *in = input + ch * g.plane();
        const float *wk = wf + ch * g.ksize * g.ksize;
        for_each_inside_tap(g.w, g.h, g.ksize, g.pad, x, y,
                            [&](int tap, size_t pixel) { sum += flip_by_sign(in[pixel], wk[tap]); });
    }
    // Returned unscaled; the caller applies the filter's factor, whereas sign_sum_avx2 applies it
    // itself.
    return sum;
}

// Eight outputs x .. x+7 whose horizontal windows all lie inside the input; same order of additions as the plain
// sum, so the same floats.
QX_TARGET_AVX2 void sign_sum_avx2(const ConvGeometry &g, const float *wf, const float *input, int x, int y,
                                  float scale, float *out) {
    const __m256i sign_mask = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    __m256 sum = _mm256_setzero_ps();
    for (int ch = 0; ch < g.c; ++ch) {
        for (int ky = 0; ky < g.ksize; ++ky) {
            // Only the row needs a test, as the caller has already made sure that all columns are
            // inside.
            const int yy = y + ky - g.pad;
            if (yy < 0 || yy >= g.h) continue;
            // Points at the leftmost input column for output x; x - pad must not be negative.
            const float *row = input + ch * g.plane() + static_cast<size_t>(yy) * g.w + (x - g.pad);
            for (int kx = 0; kx < g.ksize; ++kx) {
                // Keeps just the sign bit of one weight, copied to all lanes, so the XOR below
                // does what flip_by_sign does for eight pixels at once.
                const __m256i wsign = _mm256_and_si256(
                    _mm256_castps_si256(_mm256_set1_ps(wf[(ch * g.ksize + ky) * g.ksize + kx])), sign_mask);
                const __m256 v = _mm256_xor_ps(_mm256_loadu_ps(row + kx), _mm256_castsi256_ps(wsign));
                sum = _mm256_add_ps(sum, v);
            }
        }
    }
    _mm256_storeu_ps(out, _mm256_mul_ps(sum, _mm256_set1_ps(scale)));
}

}  // namespace

// Bit 10, for example, is bit 2 of byte 1.
int get_bit(const unsigned char *src, size_t index) { return (src[index / 8] >> (index % 8)) & 1; }

// Reads and rewrites the whole byte, so two threads must not set bits in the same byte at the same
// time.
void set_bit(unsigned char *dst, size_t index) { dst[index / 8] |= static_cast<unsigned char>(1u << (index % 8)); }

// Clears exactly the bytes that hold n bits, 3 for n = 20, because the plain loop only ORs. The
// spare bits of the last byte end up zero; bytes beyond it are not touched, so any row padding is
// the caller's to clear.
void floats_to_bits(const float *src, unsigned char *dst, size_t n) {
    std::memset(dst, 0, (n + 7) / 8);
    const size_t done = cpu_has_fma_avx2() ? floats_to_bits_avx2(src, dst, n) : 0;
    floats_to_bits_plain(src, dst, done, n);
}

// Reorders planes so that the 32 channels of a group lie side by side for each pixel; packed to
// bits, they form one 32-bit word per pixel, the layout convolution_2d_xnor indexes. c must be a
// multiple of 32, since each group reads 32 channels. With a 2 x 2 plane, channel 33 of pixel 1
// moves from index 133 to 32 * 4 + 32 + 1 = 161.
void interleave_channels_32(const float *src, float *dst, int w, int h, int c) {
    const size_t plane = static_cast<size_t>(w) * h;
    for (int g = 0; g < c; g += 32)
        for (size_t p = 0; p < plane; ++p)
            for (int l = 0; l < 32; ++l) dst[g * plane + p * 32 + l] = src[(g + l) * plane + p];
}

// Works in whole 32 x 32 blocks, so both matrices need storage rounded up to multiples of 32 in
// each direction: n = 40 reads rows 0..63. lda and ldb are in bits and must be whole bytes;
// padding bits of A are carried into B.
void transpose_bits(const unsigned char *A, unsigned char *B, int n, int m, int lda, int ldb) {
    const size_t a_step = static_cast<size_t>(lda) / 8, b_step = static_cast<size_t>(ldb) / 8;  // bytes per row
    uint32_t block[32];
    for (int i = 0; i < n; i += 32) {
        for (int j = 0; j < m; j += 32) {
            const unsigned char *a = A + (static_cast<size_t>(i) * lda + j) / 8;
            // Gathers the same 32 columns from 32 successive rows; the memcpy load allows rows
            // that are not aligned to 4 bytes.
            for (int r = 0; r < 32; ++r) block[r] = load32(a + r * a_step);
            transpose_32x32(block);
            unsigned char *b = B + (static_cast<size_t>(j) * ldb + i) / 8;
            for (int c = 0; c < 32; ++c) store32(b + c * b_step, block[c]);
        }
    }
}

// The two strides have different units: lda counts words, ldb counts bits. With ldb = 256,
// successive rows of B are 8 words apart.
void transpose_words_32(const uint32_t *A, uint32_t *B, int n, int m, int lda, int ldb) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < m; ++j) B[i + static_cast<size_t>(j) * ldb / 32] = A[static_cast<size_t>(i) * lda + j];
}

// Prints the lowest bit first, matching the bit order of the packed arrays: 6 starts with 0110.
void print_bits_32(int value) {
    const auto v = static_cast<uint32_t>(value);
    for (int i = 0; i < 32; ++i) std::putchar((v >> i) & 1 ? '1' : '0');
    std::putchar('\n');
}

void print_bits_64(uint64_t value) {
    for (int i = 0; i < 64; ++i) std::putchar((value >> i) & 1 ? '1' : '0');
    std::putchar('\n');
}

// K, lda and ldb are in bits. The scale factor is ignored and C is overwritten, so a product
// cannot be built up over several calls.
void gemm_nn_bin_mean_transposed(int M, int N, int K, float /*ALPHA*/, const unsigned char *A, int lda,
                                 const unsigned char *B, int ldb, float *C, int ldc, const float *mean_arr) {
    if (cpu_has_fma_avx2())
        gemm_nn_bin_mean_transposed_avx2(M, N, K, A, lda, B, ldb, C, ldc, mean_arr);
    else
        gemm_nn_bin_mean_transposed_plain(M, N, K, A, lda, B, ldb, C, ldc, mean_arr);
}

// A takes one byte per element, nonzero for +1 and zero for -1, while B holds ordinary floats, so
// each product is just an addition or a subtraction of a row of B.
void gemm_bin(int M, int N, int K, float /*ALPHA*/, const char *A, int lda, const float *B, int ldb, float *C,
              int ldc) {
    for (int i = 0; i < M; ++i) {
        float *c_row = C + static_cast<size_t>(i) * ldc;
        for (int k = 0; k < K; ++k) {
            const float *b_row = B + static_cast<size_t>(k) * ldb;
            if (A[static_cast<size_t>(i) * lda + k]) {
                for (int j = 0; j < N; ++j) c_row[j] += b_row[j];
            } else {
                for (int j = 0; j < N; ++j) c_row[j] -= b_row[j];
            }
        }
    }
}

// K, lda and ldb count 32-bit words, and the results are added to what C already holds.
void gemm_nn_bin_packed(int M, int N, int K, float /*ALPHA*/, const uint32_t *A, int lda, const uint32_t *B, int ldb,
                        float *C, int ldc, const float *mean_arr) {
    if (cpu_has_fma_avx2()) {
        gemm_nn_bin_packed_avx2(M, N, K, A, lda, B, ldb, C, ldc, mean_arr);
        return;
    }
    for (int i = 0; i < M; ++i)
        for (int k = 0; k < K; ++k)
            for (int j = 0; j < N; ++j)
                C[static_cast<size_t>(i) * ldc + j] +=
                    packed_term(A[static_cast<size_t>(i) * lda + k], B[static_cast<size_t>(k) * ldb + j], mean_arr[i]);
}

// Here row j of B runs along K. The terms are summed in s before being added to C once, so
// rounding can differ from gemm_nn_bin_packed, which adds each term to C directly.
void gemm_nn_bin_packed_transposed(int M, int N, int K, float /*ALPHA*/, const uint32_t *A, int lda,
                                   const uint32_t *B, int ldb, float *C, int ldc, const float *mean_arr) {
    for (int i = 0; i < M; ++i) {
        for (int j = 0; j < N; ++j) {
            float s = 0;
            for (int k = 0; k < K; ++k)
                s += packed_term(B[static_cast<size_t>(j) * ldb + k], A[static_cast<size_t>(i) * lda + k], mean_arr[i]);
            C[static_cast<size_t>(i) * ldc + j] += s;
        }
    }
}

// The reference with real-valued weights. The stride is ignored: there is one output per input
// pixel, as with stride 1.
void convolution_2d_naive(int w, int h, int ksize, int n, int c, int pad, int /*stride*/, const float *weights,
                          const float *input, float *output) {
    const size_t plane = static_cast<size_t>(w) * h;
    for (int f = 0; f < n; ++f) {
        for (int ch = 0; ch < c; ++ch) {
            const float *wk = weights + (static_cast<size_t>(f) * c + ch) * ksize * ksize;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    float sum = 0;
                    const float *in = input + ch * plane;
                    for_each_inside_tap(w, h, ksize, pad, x, y,
                                        [&](int tap, size_t pixel) { sum += in[pixel] * wk[tap]; });
                    // Adds one channel's share; the full sum is reached only after the loop over
                    // ch.
                    output[f * plane + static_cast<size_t>(y) * w + x] += sum;
                }
            }
        }
    }
}

void convolution_2d_sign_avx(int w, int h, int ksize, int n, int c, int pad, int /*stride*/, const float *weights,
                             const float *input, float *output, const float *mean) {
    const ConvGeometry g{w, h, ksize, c, pad};
    const bool avx2 = cpu_has_fma_avx2();
    for (int f = 0; f < n; ++f) {
        const float *wf = weights + static_cast<size_t>(f) * c * ksize * ksize;
        // The sign of the mean is dropped, so the signs of the result come from the weights and
        // the input alone.
        const float scale = std::fabs(mean[f]);
        float *out = output + f * g.plane();
        for (int y = 0; y < h; ++y) {
            // x advances inside the body by 8 or 1. With w = 16, ksize = 3 and pad = 1, column 0
            // goes the plain way, columns 1..8 form one block, and 9..15 are plain again because a
            // block there would need column 17.
            for (int x = 0; x < w;) {
                // A block of 8 columns goes the vector way only when every column's window is inside horizontally.
                if (avx2 && x - pad >= 0 && x + 7 + ksize - 1 - pad < w) {
                    sign_sum_avx2(g, wf, input, x, y, scale, out + static_cast<size_t>(y) * w + x);
                    x += 8;
                } else {
                    out[static_cast<size_t>(y) * w + x] = sign_sum_plain(g, wf, input, x, y) * scale;
                    x += 1;
                }
            }
        }
    }
}

// Takes one word per pixel and group of 32 channels. c must be a multiple of 32, because the
// division below leaves any remaining channels out of the sum.
void convolution_2d_xnor(const uint32_t *input, const uint32_t *weights, float *output, int w, int h, int c, int n,
                         int ksize, int pad, int weight_stride_bits, const float *mean) {
    const size_t plane = static_cast<size_t>(w) * h;
    const int groups = c / 32;
    for (int f = 0; f < n; ++f) {
        // The stride between filters is given in bits and should be a multiple of 32, so that each
        // filter starts on a word.
        const uint32_t *wf = weights + static_cast<size_t>(f) * weight_stride_bits / 32;
        for (int gr = 0; gr < groups; ++gr) {
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    int sum = 0;
                    const uint32_t *in = input + gr * plane, *wk = wf + gr * ksize * ksize;
                    for_each_inside_tap(w, h, ksize, pad, x, y, [&](int tap, size_t pixel) {
                        // Each tap inside the input adds between -32 and 32 to an integer sum;
                        // taps outside add nothing, rather than counting as -1.
                        sum += 2 * __builtin_popcount(~(wk[tap] ^ in[pixel])) - 32;
                    });
                    // Unlike convolution_2d_sign_avx, the mean keeps its sign here, and each group
                    // adds to the output.
                    output[f * plane + static_cast<size_t>(y) * w + x] += static_cast<float>(sum) * mean[f];
                }
            }
        }
    }
}
