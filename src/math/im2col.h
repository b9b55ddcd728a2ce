// im2col on the host: every receptive field of a planar image laid out as one column of a matrix, so that a
// convolution becomes a matrix product.
#pragma once

#include <algorithm>

// Pixel (row - pad, col - pad) of the given channel, 0 outside the image.
float im2col_get_pixel(const float *im, int height, int width, int channels, int row, int col, int channel, int pad);

// 1 exactly when 0 <= a < b (one unsigned comparison).
inline int is_index_in_range(int a, int b) { return static_cast<unsigned>(a) < static_cast<unsigned>(b); }

// Offset of pixel (row - pad, col - pad) of the channel in a planar height x width image; -1 outside the image.
inline long padded_pixel_offset(int height, int width, int row, int col, int channel, int pad) {
    row -= pad;
    col -= pad;
    if (row < 0 || col < 0 || row >= height || col >= width) return -1;
    return col + static_cast<long>(width) * (row + static_cast<long>(height) * channel);
}

// Square kernel, one stride and pad: channels*ksize*ksize rows of height_col*width_col entries, with
// height_col = (height + 2*pad - ksize)/stride + 1 (width likewise).
void im2col_cpu(const float *data_im, int channels, int height, int width, int ksize, int stride, int pad,
                float *data_col);

// Separate kernel sizes, pads, strides and dilations per axis; the column matrix is written sequentially.
void im2col_cpu_dilated(const float *data_im, int channels, int height, int width, int kernel_h, int kernel_w,
                        int pad_h, int pad_w, int stride_h, int stride_w, int dilation_h, int dilation_w,
                        float *data_col);

// Output size of one axis of the extended form.
inline int im2col_out_size(int size, int kernel, int pad, int stride, int dilation) {
    return (size + 2 * pad - (dilation * (kernel - 1) + 1)) / stride + 1;
}

// First output index in [0, count) whose sample first + index*stride is at or above lower (count when none).
inline int first_index_at_or_above(long first, int stride, long lower, int count) {
    if (first >= lower) return 0;
    const long n = (lower - first + stride - 1) / stride;
    return n < count ? static_cast<int>(n) : count;
}

// The height_col x width_col entries of one (channel, kernel row, kernel column) of the extended column matrix,
// from column-matrix index `col`, row after row. Only output rows [row_lo, row_hi) and columns [lo, hi) sample the
// image; every other entry falls outside it and holds 0. Entry (oh, ow) of that inner rectangle samples image index
// im + (oh - row_lo)*im_row_step + ow*stride_w. A block without any inside entry has row_lo == row_hi.
struct DilatedBlock {
    long col, im, im_row_step;
    int height_col, width_col, stride_w;
    int row_lo, row_hi, lo, hi;
    // Inside rows are whole image rows laid end to end: the inner rectangle is one contiguous run in both arrays.
    bool contiguous() const {
        return lo == 0 && hi == width_col && stride_w == 1 && im_row_step == width_col;
    }
};

// Walks the extended column matrix in storage order, one block at a time, and calls f(block). Shared by im2col and
// its adjoint so both visit the same pixels in the same order. Strides and dilations are at least 1.
template <typename F>
void for_each_dilated_block(int channels, int height, int width, int kernel_h, int kernel_w, int pad_h, int pad_w,
                            int stride_h, int stride_w, int dilation_h, int dilation_w, F &&f) {
    const int height_col = im2col_out_size(height, kernel_h, pad_h, stride_h, dilation_h);
    const int width_col = im2col_out_size(width, kernel_w, pad_w, stride_w, dilation_w);
    if (height_col <= 0 || width_col <= 0) return;
    const long channel_size = static_cast<long>(height) * width;
    const long block_size = static_cast<long>(height_col) * width_col;
    long col = 0;
    for (int ch = 0; ch < channels; ++ch) {
        for (int i = 0; i < kernel_h; ++i) {
            const long first_row = static_cast<long>(i) * dilation_h - pad_h;
            const int row_lo = first_index_at_or_above(first_row, stride_h, 0, height_col);
            const int row_hi = std::max(row_lo, first_index_at_or_above(first_row, stride_h, height, height_col));
            for (int j = 0; j < kernel_w; ++j, col += block_size) {
                const long first_col = static_cast<long>(j) * dilation_w - pad_w;
                const int lo = first_index_at_or_above(first_col, stride_w, 0, width_col);
                const int hi = std::max(lo, first_index_at_or_above(first_col, stride_w, width, width_col));
                const bool inside = row_lo < row_hi && lo < hi;
                const long im = ch * channel_size + (first_row + static_cast<long>(row_lo) * stride_h) * width +
                                first_col;
                f(DilatedBlock{col, im, static_cast<long>(stride_h) * width, height_col, width_col, stride_w,
                               inside ? row_lo : 0, inside ? row_hi : 0, lo, hi});
            }
        }
    }
}
