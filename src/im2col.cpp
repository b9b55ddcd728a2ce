// im2col on the host, plain and extended (dilated) forms.
#include "im2col.h"

#include <algorithm>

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

// Whole row segments: zero the out-of-image head and tail, copy (stride 1) or gather the middle.
void im2col_cpu_dilated(const float *data_im, int channels, int height, int width, int kernel_h, int kernel_w,
                        int pad_h, int pad_w, int stride_h, int stride_w, int dilation_h, int dilation_w,
                        float *data_col) {
    const int width_col = im2col_out_size(width, kernel_w, pad_w, stride_w, dilation_w);
    for_each_dilated_segment(channels, height, width, kernel_h, kernel_w, pad_h, pad_w, stride_h, stride_w,
                             dilation_h, dilation_w, [&](const DilatedSegment &seg) {
                                 float *dst = data_col + seg.col;
                                 std::fill(dst, dst + seg.lo, 0.f);
                                 if (seg.hi > seg.lo) {
                                     const float *src = data_im + seg.im + static_cast<long>(seg.lo) * stride_w;
                                     const int n = seg.hi - seg.lo;
                                     if (stride_w == 1)
                                         std::copy(src, src + n, dst + seg.lo);
                                     else
                                         for (int k = 0; k < n; ++k) dst[seg.lo + k] = src[static_cast<long>(k) * stride_w];
                                 }
                                 std::fill(dst + seg.hi, dst + width_col, 0.f);
                             });
}
