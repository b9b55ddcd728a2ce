// Plain single-threaded loops over float arrays: strided BLAS-1 operations, per-filter statistics, losses,
// softmax, feature-map re-layouts, gated mixing and similarity. These are also the reference twins of the GPU
// routines, so the order and precision of every accumulation is part of their contract.
//
// Strided vectors are (array, stride): element i is array[i * stride]. Feature maps are planar per batch:
// element (b, c, y, x) of B maps with C channels, H rows and W columns is at x + W*(y + H*(c + C*b)).
#pragma once

#include <cstdint>

// Strided element-wise operations.
void axpy_cpu(int n, float alpha, const float *x, int incx, float *y, int incy);
void copy_cpu(int n, const float *x, int incx, float *y, int incy);
void scal_cpu(int n, float alpha, float *x, int incx);
void scal_add_cpu(int n, float alpha, float beta, float *x, int incx);
// Contiguous zero fills are one memory clear, so -0.0 stores +0.0; const_cpu stores the value as given.
void fill_cpu(int n, float alpha, float *x, int incx);
void const_cpu(int n, float alpha, float *x, int incx);
void mul_cpu(int n, const float *x, int incx, float *y, int incy);
void pow_cpu(int n, float alpha, const float *x, int incx, float *y, int incy);
float dot_cpu(int n, const float *x, int incx, const float *y, int incy);
void constrain_cpu(int n, float alpha, float *x);
void mult_add_into_cpu(int n, const float *x, const float *y, float *z);
// NaN or infinite x[i] becomes 1 / (i + 1).
void fix_nan_and_inf_cpu(float *x, uint64_t n);

// One momentum step of n parameters: params += rate * updates, then updates *= momentum.
void momentum_step_cpu(int n, float rate, float momentum, float *updates, float *params);
// The same after adding the weight decay -decay * params into the updates.
void decayed_momentum_step_cpu(int n, float decay, float rate, float momentum, float *updates, float *params);

// Per-filter statistics over a batch of feature maps.
void mean_cpu(const float *x, int batch, int filters, int spatial, float *mean);
void variance_cpu(const float *x, const float *mean, int batch, int filters, int spatial, float *variance);
void normalize_cpu(float *x, const float *mean, const float *variance, int batch, int filters, int spatial);

// Per-channel bias and scale over batch·n planes of size values: output[(b·n + f)·size + i] += biases[f]
// (add_bias) or *= scales[f] (scale_bias); backward_bias adds each plane's sum of delta into bias_updates[f].
void add_bias(float *output, const float *biases, int batch, int n, int size);
void scale_bias(float *output, const float *scales, int batch, int n, int size);
void backward_bias(float *bias_updates, const float *delta, int batch, int n, int size);

// Losses: d = truth - pred; delta and error written per element.
void l2_cpu(int n, const float *pred, const float *truth, float *delta, float *error);
void l1_cpu(int n, const float *pred, const float *truth, float *delta, float *error);
void smooth_l1_cpu(int n, const float *pred, const float *truth, float *delta, float *error);
void logistic_x_ent_cpu(int n, const float *pred, const float *truth, float *delta, float *error);
void softmax_x_ent_cpu(int n, const float *pred, const float *truth, float *delta, float *error);

// Softmax with temperature of n strided values (input and output may be the same array).
void softmax(const float *input, int n, float temp, float *output, int stride);
void softmax_cpu(const float *input, int n, int batch, int batch_offset, int groups, int group_offset, int stride,
                 float temp, float *output);

// Re-layouts and mixing.
// Space-to-depth; c must be a multiple of stride * stride (checked, fatal otherwise).
void reorg_cpu(const float *x, int w, int h, int c, int batch, int stride, int forward, float *out);
// In-place transpose of each batch item between (layers x size) and (size x layers) order.
void flatten(float *x, int size, int layers, int batch, int forward);
// In-place transpose of a row-major rows x cols matrix (element (i, j) moves to i + rows*j).
void transpose_matrix(float *a, int rows, int cols);
void upsample_cpu(float *in, int w, int h, int c, int batch, int stride, int forward, float scale, float *out);
// Adds `add` (w1 x h1 x c1) into `out` (w2 x h2 x c2) by striding or repeating; the ratios must agree.
void shortcut_cpu(int batch, int w1, int h1, int c1, const float *add, int w2, int h2, int c2, float *out);
// c = s*a + (1 - s)*b; an absent b counts as 0.
void weighted_sum_cpu(const float *a, const float *b, const float *s, int n, float *c);
// Adds the gradients of weighted_sum_cpu; an absent da or db is skipped, an absent b counts as 0.
void weighted_delta_cpu(const float *a, const float *b, const float *s, float *da, float *db, float *ds, int n,
                        const float *dc);
void interleave_cpu(int nx, const float *x, int ny, const float *y, int rows, float *out);
void deinterleave_add_cpu(int nx, float *x, int ny, float *y, int rows, const float *out);
void get_embedding(const float *src, int w, int h, int c, int embedding_size, int cur_w, int cur_h, int cur_n,
                   int cur_b, float *dst);

// Similarity.
float cosine_similarity(const float *a, const float *b, int n);
float vector_length(const float *a, int n);
float relu_scalar(float v);
