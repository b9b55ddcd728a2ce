// im2col on the host, plain and extended (dilated) forms.
#include "im2col.h"

float im2col_get_pixel(const float *im, int height, int width, int /*channels*/, int row, int col, int channel,
                       int pad) {
    row -= pad;
    col -= pad;
    if (row < 0 || col < 0 || row >= height || col >= width) return 0;
    return im[col + static_cast<long>(width) * (row + static_cast<long>(height) * channel)];
}

// The plain form is the extended one with equal axes and no dilation: the same layout, entry for entry.
void im2col_cpu(const float *data_im, int channels, int height, int width, int ksize, int stride, int pad,
                float *data_col) {
    im2col_cpu_dilated(data_im, channels, height, width, ksize, ksize, pad, pad, stride, stride, 1, 1, data_col);
}

void im2col_cpu_dilated(const float *data_im, int channels, int height, int width, int kernel_h, int kernel_w,
                        int pad_h, int pad_w, int stride_h, int stride_w, int dilation_h, int dilation_w,
                        float *data_col) {
    for_each_dilated_entry(channels, height, width, kernel_h, kernel_w, pad_h, pad_w, stride_h, stride_w, dilation_h,
                           dilation_w,
                           [&](long col, long im) { data_col[col] = im >= 0 ? data_im[im] : 0.f; });
}
