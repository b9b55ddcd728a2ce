// col2im on the host: scatter-add of column entries into their pixels.
#include "col2im.h"

#include <cstring>

#include "im2col.h"

// Adds column entries back into the picture they were taken from, so pixels covered by several
// windows receive the sum. col2im_cpu and col2im_cpu_ext both end in col2im_cpu_ext_add, which
// walks the entries; only col2im_cpu_ext clears the picture first, while the other two add to what
// it already holds.
void col2im_add_pixel(float *im, int height, int width, int /*channels*/, int row, int col, int channel, int pad,
                      float value) {
    // Row and column arrive counted from the padded edge: with pad 1, row 0 becomes -1 and is
    // dropped, and row 1 is the picture's first.
    row -= pad;
    col -= pad;
    if (row < 0 || col < 0 || row >= height || col >= width) return;
    // Pixels lie channel by channel, then row by row: in a 4 wide, 3 high picture, channel 1, row
    // 2, column 1 is 1 + 4 * (2 + 3 * 1) = 21.
    im[col + static_cast<long>(width) * (row + static_cast<long>(height) * channel)] += value;
}

// Entry for entry the extended form with equal axes and no dilation, in the same (row) order.
void col2im_cpu(const float *data_col, int channels, int height, int width, int ksize, int stride, int pad,
                float *data_im) {
    col2im_cpu_ext_add(data_col, channels, height, width, ksize, ksize, pad, pad, stride, stride, 1, 1, data_im);
}

void col2im_cpu_ext_add(const float *data_col, int channels, int height, int width, int kernel_h, int kernel_w,
                        int pad_h, int pad_w, int stride_h, int stride_w, int dilation_h, int dilation_w,
                        float *data_im) {
    for_each_dilated_entry(channels, height, width, kernel_h, kernel_w, pad_h, pad_w, stride_h, stride_w, dilation_h,
                           dilation_w, [&](long col, long im) {
                               // A negative im marks an entry that fell in the padding and has no
                               // pixel.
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
    // Returns before the cast below, which would turn a negative count into a huge size.
    if (count <= 0) return;
    // A float 0 is all zero bits, so memset can write it; other values need the loop.
    if (value == 0) {
        std::memset(array, 0, static_cast<size_t>(count) * sizeof(float));
        return;
    }
    for (int i = 0; i < count; ++i) array[i] = value;
}
