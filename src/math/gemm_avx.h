// Vector fast paths for host inference: activation, max-pool and im2col (plus the im2col layouts of the bit-packed
// convolution). Each gives exactly the values of the plain rule it stands in for, falls back to that rule where its
// shape or processor condition does not hold, and reads and writes nothing outside its arrays.
#pragma once

#include "quillax/types.h"

// In place, the values of activate_array: nothing for LINEAR, LEAKY vectorised with FMA and AVX2, every other
// element-wise kind through activate. The kinds with dedicated routines (17..22) end through the fatal path.
void activate_array_cpu_avx(float *x, int n, ACTIVATION a);

// Max-pool forward with equal strides over batch images of c channels (input w x h, output out_w x out_h); the window
// of output (i, j) starts at row i*stride - pad/2 and column j*stride - pad/2. Positions outside the input never
// win (and are never read). Outputs done 8 (stride 1) or 4 (size 2, stride 2) at a time with AVX write no index;
// the others write their argmax input index when indexes is not null.
void forward_maxpool_layer_avx(const float *src, float *dst, int *indexes, int size, int w, int h, int out_w,
                               int out_h, int c, int pad, int stride, int batch);

// im2col_cpu's result; vectorised when stride 1, pad 1 and ksize 3 keep the output size ("same-size 3x3") and the
// processor has FMA and AVX2.
void im2col_cpu_avx(const float *data_im, int channels, int height, int width, int ksize, int stride, int pad,
                    float *data_col);
// The same entries with each row bit_align floats long: entry (r, h, w) at r*bit_align + h*width_col + w; the
// rest of each row is not written. Any shape (plain loop off the fast path).
void im2col_cpu_avx_aligned(const float *data_im, int channels, int height, int width, int ksize, int stride, int pad,
                            float *data_col, int bit_align);
// Sets bit r*bit_align + h*width_col + w of data_col where the entry is > 0; never clears a bit (the caller clears
// the destination) and touches only bytes that hold bits of the matrix. Any shape (plain loop off the fast path).
void im2col_cpu_avx_bits(const float *data_im, int channels, int height, int width, int ksize, int stride, int pad,
                         unsigned char *data_col, int bit_align);
// Entry (r, h, w) stored at (h*width_col + w)*ldb_align + r.
void im2col_cpu_avx_transposed(const float *data_im, int channels, int height, int width, int ksize, int stride,
                               int pad, float *data_col, int ldb_align);
