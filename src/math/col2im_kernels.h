// col2im on the GPU: the adjoint of im2col. Each image element gathers the sum of the column entries that came
// from it, so no two threads write the same pixel. Launches go to the calling thread's current stream.
#pragma once

// Adds the gathered sums into the image (as col2im_cpu).
void col2im_ongpu(const float *data_col, int channels, int height, int width, int ksize, int stride, int pad,
                  float *data_im);
// Extended form with dilations; the image is overwritten with the gathered sums (as col2im_cpu_ext).
void col2im_gpu_ext(const float *data_col, int channels, int height, int width, int kernel_h, int kernel_w,
                    int pad_h, int pad_w, int stride_h, int stride_w, int dilation_h, int dilation_w,
                    float *data_im);
// The same gather adding into what the image holds (as col2im_cpu_ext_add): the convolution backward uses it
// on the previous layer's gradient, which may already hold contributions of other consumers.
void col2im_gpu_ext_add(const float *data_col, int channels, int height, int width, int kernel_h, int kernel_w,
                        int pad_h, int pad_w, int stride_h, int stride_w, int dilation_h, int dilation_w,
                        float *data_im);
