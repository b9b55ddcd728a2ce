// im2col on the host: every receptive field of a planar image laid out as one column of a matrix, so that a
// convolution becomes a matrix product.
#pragma once

// Pixel (row - pad, col - pad) of the given channel, 0 outside the image.
float im2col_get_pixel(const float *im, int height, int width, int channels, int row, int col, int channel, int pad);

// 1 exactly when 0 <= a < b (one unsigned comparison).
inline int is_index_in_range(int a, int b) { return static_cast<unsigned>(a) < static_cast<unsigned>(b); }

// Square kernel, one stride and pad: channels*ksize*ksize rows of height_col*width_col entries, with
// height_col = (height + 2*pad - ksize)/stride + 1 (width likewise).
void im2col_cpu(const float *data_im, int channels, int height, int width, int ksize, int stride, int pad,
                float *data_col);

// Separate kernel sizes, pads, strides and dilations per axis; the column matrix is written sequentially.
void im2col_cpu_dilated(const float *data_im, int channels, int height, int width, int kernel_h, int kernel_w,
                        int pad_h, int pad_w, int stride_h, int stride_w, int dilation_h, int dilation_w,
                        float *data_col);
inline void im2col_cpu_ext(const float *data_im, int channels, int height, int width, int kernel_h, int kernel_w,
                           int pad_h, int pad_w, int stride_h, int stride_w, int dilation_h, int dilation_w,
                           float *data_col) {
    im2col_cpu_dilated(data_im, channels, height, width, kernel_h, kernel_w, pad_h, pad_w, stride_h, stride_w,
                       dilation_h, dilation_w, data_col);
}

// Output size of one axis of the extended form.
inline int im2col_out_size(int size, int kernel, int pad, int stride, int dilation) {
    return (size + 2 * pad - (dilation * (kernel - 1) + 1)) / stride + 1;
}

// Walks the extended column matrix in storage order and calls f(column index, image index), the image index being
// -1 for an entry that falls outside the image. Shared by im2col and its adjoint so both visit the same pixels.
template <typename F>
void for_each_dilated_entry(int channels, int height, int width, int kernel_h, int kernel_w, int pad_h, int pad_w,
                            int stride_h, int stride_w, int dilation_h, int dilation_w, F &&f) {
    const int height_col = im2col_out_size(height, kernel_h, pad_h, stride_h, dilation_h);
    const int width_col = im2col_out_size(width, kernel_w, pad_w, stride_w, dilation_w);
    const long channel_size = static_cast<long>(height) * width;
    long col = 0;
    for (int ch = 0; ch < channels; ++ch) {
        const long offset = ch * channel_size;
        for (int i = 0; i < kernel_h; ++i) {
            for (int j = 0; j < kernel_w; ++j) {
                int input_row = i * dilation_h - pad_h;
                for (int oh = 0; oh < height_col; ++oh, input_row += stride_h) {
                    if (!is_index_in_range(input_row, height)) {
                        for (int ow = 0; ow < width_col; ++ow) f(col++, -1L);
                        continue;
                    }
                    int input_col = j * dilation_w - pad_w;
                    for (int ow = 0; ow < width_col; ++ow, input_col += stride_w)
                        f(col++, is_index_in_range(input_col, width) ? offset + static_cast<long>(input_row) * width +
                                                                           input_col
                                                                     : -1L);
                }
            }
        }
    }
}
