// col2im on the host: the adjoint of im2col, scattering column entries back into the pixels they came from.
#pragma once

#include "math/im2col.h"

// Adds value into pixel (row - pad, col - pad) of the channel when it lies inside the image.
void col2im_add_pixel(float *im, int height, int width, int channels, int row, int col, int channel, int pad,
                      float value);

// Adds every entry of the plain column matrix into its pixel; the image is not cleared first.
void col2im_cpu(const float *data_col, int channels, int height, int width, int ksize, int stride, int pad,
                float *data_im);

// Extended form: clears the image (channels*height*width floats), then adds every entry of the extended column
// matrix into its pixel, so the image holds only the gathered sums.
void col2im_cpu_ext(const float *data_col, int channels, int height, int width, int kernel_h, int kernel_w,
                    int pad_h, int pad_w, int stride_h, int stride_w, int dilation_h, int dilation_w, float *data_im);

// The same gather without clearing: adds into what the image holds. The convolution backward uses this form on
// the previous layer's gradient, which may already hold contributions from other consumers (shortcut, route).
void col2im_cpu_ext_add(const float *data_col, int channels, int height, int width, int kernel_h, int kernel_w,
                        int pad_h, int pad_w, int stride_h, int stride_w, int dilation_h, int dilation_w,
                        float *data_im);

// dst[k * stride] += src[k] for k < n, each a single addition (the sums col2im makes, vectorized for strides 1
// and 2).
void col2im_add_run(float *dst, const float *src, int n, int stride);
// The three runs of a 3x3 stride-2 pad-1 kernel row into one input row of `width` pixels in one pass: the column
// gradient rows of its left, middle and right taps over out_w output columns, each pixel given its sums in the
// order of three col2im_add_run calls (left, middle, right), so the same bits.
void col2im_add_3x3_stride2_row(float *dst, int width, const float *left, const float *middle, const float *right,
                                int out_w);
// The same into a row of zeros, stored over whatever the row held: every pixel of the row is written.
void col2im_store_3x3_stride2_row(float *dst, int width, const float *left, const float *middle, const float *right,
                                  int out_w);

// col2im_cpu_ext_add with the channels spread over the threads: a channel's rows of the column matrix feed only
// its own plane, so every pixel receives the same sums in the same order as on one thread.
void col2im_cpu_ext_add_threaded(const float *data_col, int channels, int height, int width, int kernel_h,
                                 int kernel_w, int pad_h, int pad_w, int stride_h, int stride_w, int dilation_h,
                                 int dilation_w, float *data_im);

// Sets count floats to value.
void col2im_fill(int count, float value, float *array);

// 1 exactly when 0 <= a < b.
inline int index_in_bounds(int a, int b) { return is_index_in_range(a, b); }
