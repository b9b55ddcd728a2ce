// GPU vector math: the twins of the strided and element-wise routines of src/blas, losses, masking, clamping,
// running averages, copies, numeric-health checks and the fused sums of the recurrent layers; the
// normalization, statistics and bias routines are declared in norm_kernels.h (included here).
//
// Arrays are device arrays (or pinned mapped host arrays). Every wrapper launches on the calling thread's
// current device stream and checks the launch with its own location; because the check waits for the device,
// the work is done when the wrapper returns. A count of 0 launches nothing.
#pragma once

#include <cstddef>

#include "math/norm_kernels.h"
#include "quillax/types.h"

// Twins of src/blas: each computes what the CPU routine of the same stem computes over n elements.
// Offset forms address element i as array[offset + i * stride].
void axpy_ongpu(int N, float ALPHA, const float *X, int INCX, float *Y, int INCY);
void axpy_ongpu_offset(int N, float ALPHA, const float *X, int OFFX, int INCX, float *Y, int OFFY, int INCY);
void copy_ongpu(int N, const float *X, int INCX, float *Y, int INCY);
void copy_ongpu_offset(int N, const float *X, int OFFX, int INCX, float *Y, int OFFY, int INCY);
void scal_ongpu(int N, float ALPHA, float *X, int INCX);
void scal_add_ongpu(int N, float ALPHA, float BETA, float *X, int INCX);
// Element by element, so a fill with -0.0 stores -0.0 (the CPU's contiguous zero fill stores +0.0).
void fill_ongpu(int N, float ALPHA, float *X, int INCX);
void const_ongpu(int N, float ALPHA, float *X, int INCX);
void mul_ongpu(int N, const float *X, int INCX, float *Y, int INCY);
// The power is taken in single precision (the CPU takes it in double).
void pow_ongpu(int N, float ALPHA, const float *X, int INCX, float *Y, int INCY);
void constrain_ongpu(int N, float ALPHA, float *X, int INCX);
void mult_add_into_gpu(int num, const float *a, const float *b, float *c);
void l2_gpu(int n, const float *pred, const float *truth, float *delta, float *error);
void smooth_l1_gpu(int n, const float *pred, const float *truth, float *delta, float *error);
void softmax_x_ent_gpu(int n, const float *pred, const float *truth, float *delta, float *error);
// c = s*a + (1 - s)*b; an absent b counts as 0.
void weighted_sum_gpu(const float *a, const float *b, const float *s, int num, float *c);
// Adds the gradients of weighted_sum_gpu; an absent da or db is skipped, an absent b counts as 0.
void weighted_delta_gpu(const float *a, const float *b, const float *s, float *da, float *db, float *ds, int num,
                        const float *dc);
// NaN or infinite x[i] becomes 1 / (i + 1).
void fix_nan_and_inf(float *input, std::size_t size);

// GPU-only routines.
void simple_copy_ongpu(int size, const float *src, float *dst);
// Asynchronous copy of `size` bytes on the current stream, direction taken from the two addresses.
void memcpy_ongpu(void *dst, const void *src, std::size_t size);
// Zeroes the elements whose square is below ALPHA squared.
void supp_ongpu(int N, float ALPHA, float *X, int INCX);
// x[i] = mask_num where mask[i] == mask_num.
void mask_ongpu(int N, float *X, float mask_num, const float *mask);
// x[i] = val where mask[i] == mask_num.
void mask_gpu_new_api(int N, float *X, float mask_num, const float *mask, float val);
void constrain_min_max_ongpu(int N, float MIN, float MAX, float *X, int INCX);
// avg = avg*(1 - alpha) + src*alpha, then src = avg.
void mean_array_gpu(float *src, int size, float alpha, float *avg);
// NaN and infinite elements become 0.
void reset_nan_and_inf(float *input, std::size_t size);
// 1 when any element is NaN or infinite, else 0.
int is_nan_or_inf(const float *input, std::size_t size);
// Prints " i: %d - one = %f, two = %f, diff = %f %% \n" for every position that differs by more than 10 %.
void compare_2_arrays_gpu(const float *one, const float *two, int size);
// dst = act(a1 + a2 + a3), absent arrays skipped; only LOGISTIC, LINEAR, TANH and LEAKY (others are fatal).
void add_3_arrays_activate(const float *a1, const float *a2, const float *a3, std::size_t size, ACTIVATION a,
                           float *dst);
// dst = a1*a2 + b1*b2.
void sum_of_mults_gpu(const float *a1, const float *a2, const float *b1, const float *b2, std::size_t size,
                      float *dst);
// dst = act(a1) * a2; only LINEAR, TANH and LEAKY (others are fatal).
void activat_and_mult(const float *a1, const float *a2, std::size_t size, ACTIVATION a, float *dst);
