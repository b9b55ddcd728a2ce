// im2col on the GPU: one thread per (channel, output row, output column), looping over the grid.
#include "math/im2col_kernels.h"

#include "math/im2col.h"
#include "math/device_util.cuh"
#include "gpu/quil_cuda.h"

using qx_device::first_index;
using qx_device::grid_step;

namespace {

// Writes the kernel_h x kernel_w entries of output position `index` (channel, row, column), each entry of the
// same kernel offset `row_step` apart, starting at column-matrix position `col`.
__device__ inline void gather_field(const float *data_im, int height, int width, int kernel_h, int kernel_w,
                                    int pad_h, int pad_w, int stride_h, int stride_w, int dilation_h, int dilation_w,
                                    int height_col, int width_col, int index, float *data_col, int col0,
                                    int row_step) {
    const int w_out = index % width_col;
    const int h_index = index / width_col;
    const int h_out = h_index % height_col;
    const int channel_in = h_index / height_col;
    const int h_in = h_out * stride_h - pad_h;
    const int w_in = w_out * stride_w - pad_w;
    int col = col0;
    for (int i = 0; i < kernel_h; ++i) {
        for (int j = 0; j < kernel_w; ++j) {
            const int h = h_in + i * dilation_h;
            const int w = w_in + j * dilation_w;
            data_col[col] = (h >= 0 && w >= 0 && h < height && w < width)
                                ? data_im[(channel_in * height + h) * width + w]
                                : 0.f;
            col += row_step;
        }
    }
}
}  // namespace

__global__ void im2col_gpu_kernel(const int n, const float *data_im, const int height, const int width,
                                  const int ksize, const int pad, const int stride, const int height_col,
                                  const int width_col, float *data_col) {
    for (int index = first_index(); index < n; index += grid_step()) {
        const int channel_in = index / width_col / height_col;
        const int col0 = (channel_in * ksize * ksize * height_col + index / width_col % height_col) * width_col +
                         index % width_col;
        gather_field(data_im, height, width, ksize, ksize, pad, pad, stride, stride, 1, 1, height_col, width_col,
                     index, data_col, col0, height_col * width_col);
    }
}

__global__ void im2col_gpu_kernel_ext(const int n, const float *data_im, const int height, const int width,
                                      const int kernel_h, const int kernel_w, const int pad_h, const int pad_w,
                                      const int stride_h, const int stride_w, const int dilation_h,
                                      const int dilation_w, const int height_col, const int width_col,
                                      float *data_col) {
    for (int index = first_index(); index < n; index += grid_step()) {
        const int channel_in = index / width_col / height_col;
        const int col0 = (channel_in * kernel_h * kernel_w * height_col + index / width_col % height_col) *
                             width_col +
                         index % width_col;
        gather_field(data_im, height, width, kernel_h, kernel_w, pad_h, pad_w, stride_h, stride_w, dilation_h,
                     dilation_w, height_col, width_col, index, data_col, col0, height_col * width_col);
    }
}

__global__ void im2col_align_gpu_kernel(const int n, const float *data_im, const int height, const int width,
                                        const int ksize, const int pad, const int stride, const int height_col,
                                        const int width_col, float *data_col, const int bit_align) {
    for (int index = first_index(); index < n; index += grid_step()) {
        const int channel_in = index / width_col / height_col;
        const int col0 = channel_in * ksize * ksize * bit_align + (index / width_col % height_col) * width_col +
                         index % width_col;
        gather_field(data_im, height, width, ksize, ksize, pad, pad, stride, stride, 1, 1, height_col, width_col,
                     index, data_col, col0, bit_align);
    }
}

int blocks_of_512(int n) { return (n + 511) / 512; }

void im2col_ongpu(const float *im, int channels, int height, int width, int ksize, int stride, int pad,
                  float *data_col) {
    const int height_col = (height + 2 * pad - ksize) / stride + 1;
    const int width_col = (width + 2 * pad - ksize) / stride + 1;
    const int num_kernels = channels * height_col * width_col;
    if (num_kernels <= 0) return;
    launch_kernel(im2col_gpu_kernel, dim3(blocks_of_512(num_kernels)), BLOCK, 0, get_cuda_stream(), num_kernels, im,
                  height, width, ksize, pad, stride, height_col, width_col, data_col);
    CHECK_LAUNCH();
}

void im2col_gpu_ext(const float *data_im, int channels, int height, int width, int kernel_h, int kernel_w,
                    int pad_h, int pad_w, int stride_h, int stride_w, int dilation_h, int dilation_w,
                    float *data_col) {
    const int height_col = im2col_out_size(height, kernel_h, pad_h, stride_h, dilation_h);
    const int width_col = im2col_out_size(width, kernel_w, pad_w, stride_w, dilation_w);
    const int num_kernels = channels * height_col * width_col;
    if (num_kernels <= 0) return;
    launch_kernel(im2col_gpu_kernel_ext, dim3(blocks_of_512(num_kernels)), BLOCK, 0, get_cuda_stream(), num_kernels,
                  data_im, height, width, kernel_h, kernel_w, pad_h, pad_w, stride_h, stride_w, dilation_h,
                  dilation_w, height_col, width_col, data_col);
    CHECK_LAUNCH();
}

void im2col_align_ongpu(const float *im, int channels, int height, int width, int ksize, int stride, int pad,
                        float *data_col, int bit_align) {
    const int height_col = (height + 2 * pad - ksize) / stride + 1;
    const int width_col = (width + 2 * pad - ksize) / stride + 1;
    const int num_kernels = channels * height_col * width_col;
    if (num_kernels <= 0) return;
    launch_kernel(im2col_align_gpu_kernel, dim3(blocks_of_512(num_kernels)), BLOCK, 0, get_cuda_stream(),
                  num_kernels, im, height, width, ksize, pad, stride, height_col, width_col, data_col, bit_align);
    CHECK_LAUNCH();
}
