// Bit-packed (XNOR) routines on the GPU.
#include "math/xnor_kernels.h"

#include <cstdio>

#include "math/bit_reverse.cuh"
#include "math/device_util.cuh"

using qx_device::thread_index;

namespace {

// Transposes 32 x 32 bits in place: bit i of word j becomes bit j of word i (bits least significant first).
// Five swap rounds give the transpose in most-significant-first order; exchanging word r with word 31 - r,
// both bit-reversed, turns it into the least-significant-first one.
__device__ inline void transpose32(uint32_t *w) {
    const uint32_t masks[5] = {0x0000FFFFu, 0x00FF00FFu, 0x0F0F0F0Fu, 0x33333333u, 0x55555555u};
    int round = 0;
    for (int d = 16; d > 0; d /= 2, ++round)
        for (int k = 0; k < 32; ++k) {
            if (k & d) continue;
            const uint32_t t = (w[k] ^ (w[k + d] >> d)) & masks[round];
            w[k] ^= t;
            w[k + d] ^= t << d;
        }
    for (int r = 0; r < 16; ++r) {
        const uint32_t a = __brev(w[r]);
        w[r] = __brev(w[31 - r]);
        w[31 - r] = a;
    }
}

void refuse(const char *routine, const char *why, int a, int b) {
    char message[256];
    std::snprintf(message, sizeof message, "%s: %s (%d, %d)", routine, why, a, b);
    fatal_error(message, QX_FILE, routine, __LINE__);
}

}  // namespace

// Block b packs src[32768 b ...]: every warp votes 32 values at a time into shared words.
__global__ void float_to_bit_gpu_kernel(const float *src, unsigned char *dst, std::size_t size) {
    QX_SHARED(uint32_t, words, 1024);
    const unsigned t = threadIdx.x;
    const std::size_t base = static_cast<std::size_t>(blockIdx.x) * 32768;
    for (int r = 0; r < 32; ++r) {
        const std::size_t i = base + t + 1024 * static_cast<unsigned>(r);
        const float v = i < size ? src[i] : 0.f;
        const uint32_t vote = __ballot_sync(0xffffffffu, v > 0);
        if (t % 32 == 0) words[32 * r + t / 32] = vote;
    }
    __syncthreads();
    reinterpret_cast<uint32_t *>(dst)[static_cast<std::size_t>(blockIdx.x) * 1024 + t] = words[t];
}

// Each thread moves one 32 x 32 bit block through its own 32 shared words.
__global__ void transpose_bin_gpu_kernel_32(const uint32_t *A, uint32_t *B, int n, int m, int lda, int ldb) {
    QX_SHARED(uint32_t, blocks, 256 * 32);
    const std::size_t t = thread_index();
    const std::size_t i = (32 * t) % static_cast<std::size_t>(n), j = 32 * ((32 * t) / static_cast<std::size_t>(n));
    if (j >= static_cast<std::size_t>(m)) return;
    uint32_t *w = blocks + 32 * threadIdx.x;
    for (int k = 0; k < 32; ++k) w[k] = A[((i + k) * lda + j) / 32];
    transpose32(w);
    for (int k = 0; k < 32; ++k) B[((j + k) * ldb + i) / 32] = w[k];
}

__global__ void transpose_uint32_kernel(const uint32_t *src, uint32_t *dst, int src_h, int src_w, int src_align,
                                        int dst_align) {
    const std::size_t t = thread_index();
    const std::size_t i = t % src_h, j = t / src_h;
    if (j < static_cast<std::size_t>(src_w)) dst[j * dst_align / 32 + i] = src[i * src_align + j];
}

// Through a shared tile of 32 x 33 words (the extra column keeps a warp's column reads on distinct banks).
__global__ void transpose_uint32_kernel_2(const uint32_t *src, uint32_t *dst, int src_h, int src_w, int src_align,
                                          int dst_align) {
    QX_SHARED(uint32_t, tile, 32 * 33);
    const int tiles_per_row = (src_w + 32 - src_w % 32) / 32;
    const int col = static_cast<int>(blockIdx.x) % tiles_per_row, row = static_cast<int>(blockIdx.x) / tiles_per_row;
    const int x = static_cast<int>(threadIdx.x % 32), y = static_cast<int>((threadIdx.x / 32) % 32);
    const int i = 32 * row + y, j = 32 * col + x;
    tile[33 * x + y] = i < src_h && j < src_w ? src[static_cast<std::size_t>(i) * src_align + j] : 0u;
    __syncthreads();
    if (32 * row + x < src_h && 32 * col + y < src_w)
        dst[static_cast<std::size_t>(32 * col + y) * (dst_align / 32) + 32 * row + x] = tile[33 * y + x];
}

// Direct stride-1 convolution keeping the input's width and height; taps outside the image are skipped.
__global__ void convolve_gpu_kernel(const float *input, const float *weights, float *output, int in_w, int in_h,
                                    int in_c, int n, int size, int pad) {
    const std::size_t t = thread_index();
    const std::size_t plane = static_cast<std::size_t>(in_w) * in_h;
    const int f = static_cast<int>(t / plane), y = static_cast<int>((t / in_w) % in_h), x = static_cast<int>(t % in_w);
    if (f >= n) return;
    float sum = 0;
    for (int ch = 0; ch < in_c; ++ch)
        for (int i = 0; i < size; ++i)
            for (int j = 0; j < size; ++j) {
                const int iy = y + i - pad, ix = x + j - pad;
                if (iy < 0 || iy >= in_h || ix < 0 || ix >= in_w) continue;
                sum += input[ch * plane + static_cast<std::size_t>(iy) * in_w + ix] *
                       weights[((static_cast<std::size_t>(f) * in_c + ch) * size + i) * size + j];
            }
    output[f * plane + static_cast<std::size_t>(y) * in_w + x] = sum;
}

__global__ void repack_input_kernel_bin(const float *input, uint32_t *output, int w, int h, int c) {
    const std::size_t t = thread_index();
    const int g = static_cast<int>(t / 32), lane = static_cast<int>(t % 32);
    const int plane = w * h;
    const int q = (plane + 32 - plane % 32) / 32;
    const int p0 = 32 * (g % q), c0 = 32 * (g / q);
    if (c0 >= c) return;
    const bool inside = p0 + lane < plane;
    uint32_t word = 0;
    for (int b = 0; b < 32; ++b) {
        const float v = inside ? input[static_cast<std::size_t>(c0 + b) * plane + p0 + lane] : 0.f;
        const uint32_t vote = __ballot_sync(0xffffffffu, v > 0);
        word |= ((vote >> lane) & 1u) << b;
    }
    if (inside) output[static_cast<std::size_t>(c0) * plane / 32 + p0 + lane] = word;
}

// Warp-sized runs: the 32 threads of a run take 32 consecutive channels of one pixel.
__global__ void repack_input_kernel(const float *input, float *output, int w, int h, int c) {
    const std::size_t t = thread_index();
    const std::size_t plane = static_cast<std::size_t>(w) * h;
    const std::size_t base = 32 * (t / 32), lane = t % 32;
    const std::size_t p = base / c, first = base % c;
    if (p < plane) output[first * plane + 32 * p + lane] = input[(first + lane) * plane + p];
}

__device__ inline int bit_at(const unsigned char *bits, std::size_t i) { return bits[i / 8] >> (i % 8) & 1; }

__global__ void convolve_bin_gpu_kernel(const unsigned char *input, const unsigned char *weights, float *output,
                                        int in_w, int in_h, int in_c, int n, int size, int pad, int new_lda,
                                        const float *mean) {
    const std::size_t t = thread_index();
    const std::size_t plane = static_cast<std::size_t>(in_w) * in_h;
    const int f = static_cast<int>(t / plane), y = static_cast<int>((t / in_w) % in_h), x = static_cast<int>(t % in_w);
    if (f >= n) return;
    int taps = 0, good = 0;
    for (int ch = 0; ch < in_c; ++ch)
        for (int i = 0; i < size; ++i)
            for (int j = 0; j < size; ++j) {
                const int iy = y + i - pad, ix = x + j - pad;
                if (iy < 0 || iy >= in_h || ix < 0 || ix >= in_w) continue;
                ++taps;
                const std::size_t tap = (static_cast<std::size_t>(ch) * size + i) * size + j;
                const int w_bit = bit_at(weights, static_cast<std::size_t>(f) * new_lda + tap);
                const int i_bit = bit_at(input, ch * plane + static_cast<std::size_t>(iy) * in_w + ix);
                good += w_bit == i_bit;
            }
    const float value = static_cast<float>(2 * good - taps) * mean[f];
    atomicAdd(&output[f * plane + static_cast<std::size_t>(y) * in_w + x], value);
}

// Thread t stands for row r = t of the column matrix (channel t / ksize², kernel row and column after it); a
// warp packs the rows of its 32 lanes one after the other, 32 positions per vote, every lane reading the entry
// of its own position. Threads past the last row only vote.
__global__ void im2col_align_bin_gpu_kernel(const float *im, int channels, int height, int width, int ksize,
                                            int stride, int pad, int height_col, int width_col, uint32_t *data_col,
                                            int bit_align) {
    const std::size_t t = thread_index();
    const int lane = static_cast<int>(threadIdx.x % 32);
    const std::size_t warp_first = t - lane;
    const int rows = channels * ksize * ksize, positions = height_col * width_col;
    for (int s = 0; s < positions; s += 32) {
        const int position = s + lane;
        const int h = position / width_col, w = position % width_col;
        for (int l = 0; l < 32; ++l) {
            const std::size_t r = warp_first + l;
            const bool row_exists = r < static_cast<std::size_t>(rows);
            float v = 0.f;
            if (row_exists && position < positions) {
                const int ch = static_cast<int>(r) / (ksize * ksize), tap = static_cast<int>(r) % (ksize * ksize);
                const int y = h * stride - pad + tap / ksize, x = w * stride - pad + tap % ksize;
                if (y >= 0 && y < height && x >= 0 && x < width)
                    v = im[(static_cast<std::size_t>(ch) * height + y) * width + x];
            }
            const uint32_t word = __ballot_sync(0xffffffffu, v > 0);
            if (lane == 0 && row_exists) data_col[(r * bit_align + s) / 32] = word;
        }
    }
}

__global__ void fill_int8_gpu_kernel(unsigned char *dst, unsigned char value, std::size_t size) {
    const std::size_t i = thread_index();
    if (i < size) dst[i] = value;
}

// Each warp computes an 8 x 16 tile of C from two 8 x 8 tensor-core products per 128 bits of K.
__global__ void gemm_nn_custom_bin_mean_transposed_tensor_kernel(int M, int N, int K, const unsigned char *A, int lda,
                                                                 const unsigned char *B, int ldb, float *C, int ldc,
                                                                 const float *mean, const float *bias, int leaky,
                                                                 const float *shortcut_in, float *shortcut_out) {
    using namespace nvcuda;
    QX_SHARED(int, tiles, 16 * 128);
    const std::size_t v = thread_index() / 32;
    const int lane = static_cast<int>(threadIdx.x % 32);
    const int column_tiles = (N + 16 - N % 16) / 16;
    int i = 8 * static_cast<int>(v / column_tiles), j = 16 * static_cast<int>(v % column_tiles);
    if (i >= M) return;
    if (j + 16 > N) j = N - 16;
    if (i + 8 > M) i = M - 8;
    wmma::fragment<wmma::matrix_a, 8, 8, 128, wmma::experimental::precision::b1, wmma::row_major> a;
    wmma::fragment<wmma::matrix_b, 8, 8, 128, wmma::experimental::precision::b1, wmma::col_major> b0, b1;
    wmma::fragment<wmma::accumulator, 8, 8, 128, int> c0, c1;
    wmma::fill_fragment(c0, 0);
    wmma::fill_fragment(c1, 0);
    for (int k = 0; k < K; k += 128) {
        wmma::load_matrix_sync(a, A + (static_cast<std::size_t>(i) * lda + k) / 8, lda);
        wmma::load_matrix_sync(b0, B + (static_cast<std::size_t>(j) * ldb + k) / 8, ldb);
        wmma::load_matrix_sync(b1, B + (static_cast<std::size_t>(j + 8) * ldb + k) / 8, ldb);
        wmma::bmma_sync(c0, a, b0, c0, wmma::experimental::bmmaBitOpXOR, wmma::experimental::bmmaAccumulateOpPOPC);
        wmma::bmma_sync(c1, a, b1, c1, wmma::experimental::bmmaBitOpXOR, wmma::experimental::bmmaAccumulateOpPOPC);
    }
    int *mine = tiles + 128 * (threadIdx.x / 32);
    wmma::store_matrix_sync(mine, c0, 8, wmma::mem_row_major);
    wmma::store_matrix_sync(mine + 64, c1, 8, wmma::mem_row_major);
    __syncwarp();
    const int pad = K % 128 == 0 ? 0 : 128 - K % 128;
    const int col = lane % 8;
    for (int half = 0; half < 2; ++half)
        for (int row = lane / 8; row < 8; row += 4) {
            const int count = mine[64 * half + 8 * row + col];
            float value = static_cast<float>(2 * (count - pad) - K) * mean[i + row] + bias[i + row];
            if (leaky && value < 0) value *= 0.1f;
            const std::size_t at = static_cast<std::size_t>(i + row) * ldc + j + 8 * half + col;
            C[at] = value;
            if (shortcut_out) shortcut_out[at] = shortcut_in[at] + value;
        }
}

void float_to_bit_gpu(const float *src, unsigned char *dst, std::size_t size) {
    if (size == 0) return;
    const unsigned blocks = static_cast<unsigned>((size + 32767) / 32768);
    launch_kernel(float_to_bit_gpu_kernel, dim3(blocks), dim3(1024), 0, get_cuda_stream(), src, dst, size);
    CHECK_LAUNCH();
}

void transpose_bin_gpu(const unsigned char *A, unsigned char *B, int n, int m, int lda, int ldb, int block_size) {
    (void)block_size;
    if (n % 32 || m % 32) refuse("transpose_bin_gpu", "the matrix is not made of whole 32 x 32 bit blocks", n, m);
    if (lda % 32 || ldb % 32) refuse("transpose_bin_gpu", "row lengths are not whole 32-bit words", lda, ldb);
    if (n <= 0 || m <= 0) return;
    const std::size_t threads = static_cast<std::size_t>(n) * m / 1024 + 1;
    launch_kernel(transpose_bin_gpu_kernel_32, dim3(static_cast<unsigned>(threads / 256 + 1)), dim3(256), 0,
                  get_cuda_stream(), reinterpret_cast<const uint32_t *>(A), reinterpret_cast<uint32_t *>(B), n, m, lda,
                  ldb);
    CHECK_LAUNCH();
}

void transpose_uint32_gpu(const uint32_t *src, uint32_t *dst, int src_h, int src_w, int src_align, int dst_align) {
    const std::size_t size = static_cast<std::size_t>(src_h) * src_w;
    if (size == 0) return;
    launch_kernel(transpose_uint32_kernel, dim3(static_cast<unsigned>(size / 512 + 1)), dim3(512), 0, get_cuda_stream(),
                  src, dst, src_h, src_w, src_align, dst_align);
    CHECK_LAUNCH();
}

void transpose_uint32_gpu_2(const uint32_t *src, uint32_t *dst, int src_h, int src_w, int src_align, int dst_align) {
    if (src_h <= 0 || src_w <= 0) return;
    const int w32 = src_w - src_w % 32 + 32, h32 = src_h - src_h % 32 + 32;
    launch_kernel(transpose_uint32_kernel_2, dim3(static_cast<unsigned>(w32 / 32 * (h32 / 32))), dim3(1024), 0,
                  get_cuda_stream(), src, dst, src_h, src_w, src_align, dst_align);
    CHECK_LAUNCH();
}

void convolve_gpu(const float *input, const float *weights, float *output, int in_w, int in_h, int in_c, int n, int size,
                  int pad) {
    const std::size_t threads = static_cast<std::size_t>(in_w) * in_h * n;
    if (threads == 0) return;
    launch_kernel(convolve_gpu_kernel, dim3(static_cast<unsigned>(threads / 512 + 1)), dim3(512), 0, get_cuda_stream(),
                  input, weights, output, in_w, in_h, in_c, n, size, pad);
    CHECK_LAUNCH();
}

void repack_input_gpu_bin(const float *input, uint32_t *output, int w, int h, int c) {
    if (c % 32 != 0) refuse("repack_input_gpu_bin", "channels are not a multiple of 32", c, 32);
    const int plane = w * h;
    if (plane <= 0 || c <= 0) return;
    // One warp for each 32 pixels (q per plane) of each 32 channels: q * c threads.
    const int q = (plane + 32 - plane % 32) / 32;
    launch_kernel(repack_input_kernel_bin, dim3(static_cast<unsigned>(cuda_block_count(q * c, 512))), dim3(512), 0,
                  get_cuda_stream(), input, output, w, h, c);
    CHECK_LAUNCH();
}

void repack_input_gpu(const float *input, float *output, int w, int h, int c) {
    if (c % 32 != 0) refuse("repack_input_gpu", "channels are not a multiple of 32", c, 32);
    const std::size_t size = static_cast<std::size_t>(w) * h * c;
    if (size == 0) return;
    launch_kernel(repack_input_kernel, dim3(static_cast<unsigned>(size / 512 + 1)), dim3(512), 0, get_cuda_stream(),
                  input, output, w, h, c);
    CHECK_LAUNCH();
}

void repack_input_gpu_2(const float *input, float *output, int w, int h, int c) {
    repack_input_gpu(input, output, w, h, c);
}

void convolve_bin_gpu(const unsigned char *input, const unsigned char *weights, float *output, int in_w, int in_h,
                      int in_c, int n, int size, int pad, int new_lda, const float *mean) {
    const std::size_t threads = static_cast<std::size_t>(in_w) * in_h * n;
    if (threads == 0) return;
    launch_kernel(convolve_bin_gpu_kernel, dim3(static_cast<unsigned>(threads / 512 + 1)), dim3(512), 0,
                  get_cuda_stream(), input, weights, output, in_w, in_h, in_c, n, size, pad, new_lda, mean);
    CHECK_LAUNCH();
}

bool xnor_gpu_bit_path_fits(int channels, int filters, int out_positions, int dilation) {
    return channels > 0 && channels % 32 == 0 && filters >= 8 && out_positions >= 16 && dilation == 1;
}

void im2col_align_bin_ongpu(const float *im, int channels, int height, int width, int ksize, int stride, int pad,
                            unsigned char *data_col, int bit_align) {
    const int height_col = (height + 2 * pad - ksize) / stride + 1;
    const int width_col = (width + 2 * pad - ksize) / stride + 1;
    const int positions = height_col * width_col;
    if (bit_align % 32 || bit_align < positions)
        refuse("im2col_align_bin_ongpu", "rows must be whole words holding every position", bit_align, positions);
    const int rows = channels * ksize * ksize;
    if (rows <= 0 || positions <= 0) return;
    launch_kernel(im2col_align_bin_gpu_kernel, dim3(static_cast<unsigned>(rows / 512 + 1)), dim3(512), 0,
                  get_cuda_stream(), im, channels, height, width, ksize, stride, pad, height_col, width_col,
                  reinterpret_cast<uint32_t *>(data_col), bit_align);
    CHECK_LAUNCH();
}

void fill_int8_gpu(unsigned char *dst, unsigned char value, std::size_t size) {
    if (size == 0) return;
    launch_kernel(fill_int8_gpu_kernel, dim3(static_cast<unsigned>(size / 512 + 1)), dim3(512), 0, get_cuda_stream(),
                  dst, value, size);
    CHECK_LAUNCH();
}

void gemm_nn_custom_bin_mean_transposed_gpu(int M, int N, int K, const unsigned char *A, int lda,
                                            const unsigned char *B, int ldb, float *C, int ldc, const float *mean,
                                            const float *bias, int leaky_activation, const float *shortcut_in_gpu,
                                            float *shortcut_out_gpu) {
    const char *routine = "gemm_nn_custom_bin_mean_transposed_gpu";
    if (M < 8 || N < 16) refuse(routine, "the tiles need at least 8 rows of A and 16 of B", M, N);
    const int padded = (K + 127) / 128 * 128;
    if (lda % 128 || ldb % 128 || lda < padded || ldb < padded)
        refuse(routine, "rows must be whole 128-bit steps holding K", lda, ldb);
    const int M8 = M - M % 8 + 8, N16 = N - N % 16 + 16;
    launch_kernel(gemm_nn_custom_bin_mean_transposed_tensor_kernel,
                  dim3(static_cast<unsigned>(cuda_block_count(32 * (M8 / 8) * (N16 / 16), 512))), dim3(512), 0,
                  get_cuda_stream(), M, N, K, A, lda, B, ldb, C, ldc, mean, bias, leaky_activation, shortcut_in_gpu,
                  shortcut_out_gpu);
    CHECK_LAUNCH();
}
