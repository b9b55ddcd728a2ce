// im2col on the GPU: every receptive field of a planar image laid out as one column of a matrix, the same
// layout as the host forms of src/im2col (plain, extended with dilations, and aligned rows for the
// bit-packed path). Every launch goes to the calling thread's current stream, so the extended form also
// takes part in stream capture.
#pragma once

// (n + 511) / 512 in int arithmetic: the block count of the im2col and col2im launches.
int blocks_of_512(int n);

// Square kernel, one stride and pad; same values as im2col_cpu.
void im2col_ongpu(const float *im, int channels, int height, int width, int ksize, int stride, int pad,
                  float *data_col);
// Separate kernel sizes, pads, strides and dilations per axis; same values as im2col_cpu_dilated.
void im2col_gpu_ext(const float *data_im, int channels, int height, int width, int kernel_h, int kernel_w,
                    int pad_h, int pad_w, int stride_h, int stride_w, int dilation_h, int dilation_w,
                    float *data_col);
// The plain form with every row bit_align entries long (entries past height_col * width_col are not written).
void im2col_align_ongpu(const float *im, int channels, int height, int width, int ksize, int stride, int pad,
                        float *data_col, int bit_align);
