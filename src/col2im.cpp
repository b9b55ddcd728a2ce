// col2im on the host: scatter-add of column entries into their pixels.
#include "col2im.h"

#include <cstring>

#include "im2col.h"

void col2im_add_pixel(float *im, int height, int width, int /*channels*/, int row, int col, int channel, int pad,
                      float value) {
    row -= pad;
    col -= pad;
    if (row < 0 || col < 0 || row >= height || col >= width) return;
    im[col + static_cast<long>(width) * (row + static_cast<long>(height) * channel)] += value;
}

void col2im_cpu(const float *data_col, int channels, int height, int width, int ksize, int stride, int pad,
                float *data_im) {
    const int height_col = (height + 2 * pad - ksize) / stride + 1;
    const int width_col = (width + 2 * pad - ksize) / stride + 1;
    const int channels_col = channels * ksize * ksize;
    for (int c = 0; c < channels_col; ++c) {
        const int w_offset = c % ksize;
        const int h_offset = (c / ksize) % ksize;
        const int c_im = c / ksize / ksize;
        for (int h = 0; h < height_col; ++h) {
            for (int w = 0; w < width_col; ++w) {
                const long col_index = (static_cast<long>(c) * height_col + h) * width_col + w;
                col2im_add_pixel(data_im, height, width, channels, h_offset + h * stride, w_offset + w * stride, c_im,
                                 pad, data_col[col_index]);
            }
        }
    }
}

void col2im_cpu_ext_add(const float *data_col, int channels, int height, int width, int kernel_h, int kernel_w,
                        int pad_h, int pad_w, int stride_h, int stride_w, int dilation_h, int dilation_w,
                        float *data_im) {
    for_each_dilated_entry(channels, height, width, kernel_h, kernel_w, pad_h, pad_w, stride_h, stride_w, dilation_h,
                           dilation_w, [&](long col, long im) {
                               if (im >= 0) data_im[im] += data_col[col];
                           });
}

void col2im_cpu_ext(const float *data_col, int channels, int height, int width, int kernel_h, int kernel_w,
                    int pad_h, int pad_w, int stride_h, int stride_w, int dilation_h, int dilation_w, float *data_im) {
    col2im_fill(channels * height * width, 0, data_im);
    col2im_cpu_ext_add(data_col, channels, height, width, kernel_h, kernel_w, pad_h, pad_w, stride_h, stride_w,
                       dilation_h, dilation_w, data_im);
}

void col2im_fill(int count, float value, float *array) {
    if (count <= 0) return;
    if (value == 0) {
        std::memset(array, 0, static_cast<size_t>(count) * sizeof(float));
        return;
    }
    for (int i = 0; i < count; ++i) array[i] = value;
}
