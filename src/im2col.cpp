// im2col on the host, plain and extended (dilated) forms.
#include "im2col.h"

float im2col_get_pixel(const float *im, int height, int width, int /*channels*/, int row, int col, int channel,
                       int pad) {
    row -= pad;
    col -= pad;
    if (row < 0 || col < 0 || row >= height || col >= width) return 0;
    return im[col + static_cast<long>(width) * (row + static_cast<long>(height) * channel)];
}

void im2col_cpu(const float *data_im, int channels, int height, int width, int ksize, int stride, int pad,
                float *data_col) {
    const int height_col = (height + 2 * pad - ksize) / stride + 1;
    const int width_col = (width + 2 * pad - ksize) / stride + 1;
    const int channels_col = channels * ksize * ksize;
    for (int c = 0; c < channels_col; ++c) {
        const int w_offset = c % ksize;
        const int h_offset = (c / ksize) % ksize;
        const int c_im = c / ksize / ksize;
        for (int h = 0; h < height_col; ++h) {
            for (int w = 0; w < width_col; ++w) {
                const int im_row = h_offset + h * stride;
                const int im_col = w_offset + w * stride;
                const long col_index = (static_cast<long>(c) * height_col + h) * width_col + w;
                data_col[col_index] = im2col_get_pixel(data_im, height, width, channels, im_row, im_col, c_im, pad);
            }
        }
    }
}

void im2col_cpu_dilated(const float *data_im, int channels, int height, int width, int kernel_h, int kernel_w,
                        int pad_h, int pad_w, int stride_h, int stride_w, int dilation_h, int dilation_w,
                        float *data_col) {
    for_each_dilated_entry(channels, height, width, kernel_h, kernel_w, pad_h, pad_w, stride_h, stride_w, dilation_h,
                           dilation_w,
                           [&](long col, long im) { data_col[col] = im >= 0 ? data_im[im] : 0.f; });
}
