// col2im on the GPU: one thread per image element gathers the column entries that came from it.
#include "math/col2im_kernels.h"

#include "math/im2col.h"
#include "math/im2col_kernels.h"
#include "math/device_util.cuh"
#include "gpu/quil_cuda.h"

using qx_device::first_index;
using qx_device::grid_step;

namespace {

// Sum of the extended column matrix's entries that came from image element `index`.
__device__ inline float gather_pixel(const float *data_col, int height, int width, int kernel_h, int kernel_w,
                                     int pad_h, int pad_w, int stride_h, int stride_w, int dilation_h,
                                     int dilation_w, int height_col, int width_col, int index) {
    const int w_im = index % width + pad_w;
    const int h_im = (index / width) % height + pad_h;
    const int c_im = index / (width * height);
    const int kernel_extent_w = (kernel_w - 1) * dilation_w + 1;
    const int kernel_extent_h = (kernel_h - 1) * dilation_h + 1;
    const int w_col_start = (w_im < kernel_extent_w) ? 0 : (w_im - kernel_extent_w) / stride_w + 1;
    const int w_col_end = min(w_im / stride_w + 1, width_col);
    const int h_col_start = (h_im < kernel_extent_h) ? 0 : (h_im - kernel_extent_h) / stride_h + 1;
    const int h_col_end = min(h_im / stride_h + 1, height_col);
    float val = 0;
    for (int h_col = h_col_start; h_col < h_col_end; ++h_col) {
        for (int w_col = w_col_start; w_col < w_col_end; ++w_col) {
            int h_k = h_im - h_col * stride_h;
            int w_k = w_im - w_col * stride_w;
            if (h_k % dilation_h == 0 && w_k % dilation_w == 0) {
                h_k /= dilation_h;
                w_k /= dilation_w;
                const int data_col_index =
                    (((c_im * kernel_h + h_k) * kernel_w + w_k) * height_col + h_col) * width_col + w_col;
                val += data_col[data_col_index];
            }
        }
    }
    return val;
}
}  // namespace

__global__ void col2im_gpu_kernel(const int n, const float *data_col, const int height, const int width,
                                  const int ksize, const int pad, const int stride, const int height_col,
                                  const int width_col, float *data_im) {
    for (int index = first_index(); index < n; index += grid_step()) {
        const int w = index % width + pad;
        const int h = (index / width) % height + pad;
        const int c = index / (width * height);
        const int w_col_start = (w < ksize) ? 0 : (w - ksize) / stride + 1;
        const int w_col_end = min(w / stride + 1, width_col);
        const int h_col_start = (h < ksize) ? 0 : (h - ksize) / stride + 1;
        const int h_col_end = min(h / stride + 1, height_col);
        const int offset = (c * ksize * ksize + h * ksize + w) * height_col * width_col;
        const int coeff_h_col = (1 - stride * ksize * height_col) * width_col;
        const int coeff_w_col = 1 - stride * height_col * width_col;
        float val = 0;
        for (int h_col = h_col_start; h_col < h_col_end; ++h_col)
            for (int w_col = w_col_start; w_col < w_col_end; ++w_col)
                val += data_col[offset + h_col * coeff_h_col + w_col * coeff_w_col];
        data_im[index] += val;
    }
}

__global__ void col2im_gpu_kernel_ext(const int n, const float *data_col, const int height, const int width,
                                      const int channels, const int kernel_h, const int kernel_w, const int pad_h,
                                      const int pad_w, const int stride_h, const int stride_w, const int dilation_h,
                                      const int dilation_w, const int height_col, const int width_col,
                                      float *data_im) {
    (void)channels;
    for (int index = first_index(); index < n; index += grid_step())
        data_im[index] = gather_pixel(data_col, height, width, kernel_h, kernel_w, pad_h, pad_w, stride_h, stride_w,
                                      dilation_h, dilation_w, height_col, width_col, index);
}

__global__ void col2im_gpu_kernel_ext_add(const int n, const float *data_col, const int height, const int width,
                                          const int channels, const int kernel_h, const int kernel_w,
                                          const int pad_h, const int pad_w, const int stride_h, const int stride_w,
                                          const int dilation_h, const int dilation_w, const int height_col,
                                          const int width_col, float *data_im) {
    (void)channels;
    for (int index = first_index(); index < n; index += grid_step())
        data_im[index] += gather_pixel(data_col, height, width, kernel_h, kernel_w, pad_h, pad_w, stride_h,
                                       stride_w, dilation_h, dilation_w, height_col, width_col, index);
}

void col2im_ongpu(const float *data_col, int channels, int height, int width, int ksize, int stride, int pad,
                  float *data_im) {
    const int height_col = (height + 2 * pad - ksize) / stride + 1;
    const int width_col = (width + 2 * pad - ksize) / stride + 1;
    const int num_kernels = channels * height * width;
    if (num_kernels <= 0) return;
    launch_kernel(col2im_gpu_kernel, dim3(blocks_of_512(num_kernels)), BLOCK, 0, get_cuda_stream(), num_kernels,
                  data_col, height, width, ksize, pad, stride, height_col, width_col, data_im);
    CHECK_LAUNCH();
}

void col2im_gpu_ext(const float *data_col, int channels, int height, int width, int kernel_h, int kernel_w,
                    int pad_h, int pad_w, int stride_h, int stride_w, int dilation_h, int dilation_w,
                    float *data_im) {
    const int num_kernels = channels * height * width;
    if (num_kernels <= 0) return;
    launch_kernel(col2im_gpu_kernel_ext, dim3(blocks_of_512(num_kernels)), BLOCK, 0, get_cuda_stream(), num_kernels,
                  data_col, height, width, channels, kernel_h, kernel_w, pad_h, pad_w, stride_h, stride_w,
                  dilation_h, dilation_w, im2col_out_size(height, kernel_h, pad_h, stride_h, dilation_h),
                  im2col_out_size(width, kernel_w, pad_w, stride_w, dilation_w), data_im);
    CHECK_LAUNCH();
}

void col2im_gpu_ext_add(const float *data_col, int channels, int height, int width, int kernel_h, int kernel_w,
                        int pad_h, int pad_w, int stride_h, int stride_w, int dilation_h, int dilation_w,
                        float *data_im) {
    const int num_kernels = channels * height * width;
    if (num_kernels <= 0) return;
    launch_kernel(col2im_gpu_kernel_ext_add, dim3(blocks_of_512(num_kernels)), BLOCK, 0, get_cuda_stream(),
                  num_kernels, data_col, height, width, channels, kernel_h, kernel_w, pad_h, pad_w, stride_h,
                  stride_w, dilation_h, dilation_w, im2col_out_size(height, kernel_h, pad_h, stride_h, dilation_h),
                  im2col_out_size(width, kernel_w, pad_w, stride_w, dilation_w), data_im);
    CHECK_LAUNCH();
}
