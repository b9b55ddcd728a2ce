// GPU weight updates and kernel transforms of the convolutional layer's training: the Adam step, the limit on
// updates relative to the weights, gradient centralization, the geometric transforms of kernels (smooth and
// exact rotations, stretches, sways, mirrors), group averaging and the signed power transform. Twins of
// math/weight_updates.h, on device arrays, launched on the current stream and checked as every wrapper is.
//
// The staged transforms refuse (fatal, with a message) a kernel count below their stage count, and a count
// that is not a whole number of stages except for the stretch (its extra kernels take the scale argument);
// the group routines refuse a size that is not a multiple of the groups. The filter count n of the
// transforms is not used.
#pragma once

void adam_gpu(int n, float *x, float *m, float *v, float B1, float B2, float rate, float eps, int t);
// One Adam step of w with the accumulated gradient d: m = B1*m + (1-B1)*(d - decay*batch*w), v likewise with
// the square, w += rate * mhat / (sqrt(vhat) + eps); d is cleared.
void adam_update_gpu(float *w, float *d, float *m, float *v, float B1, float B2, float eps, float decay, float rate,
                     int n, int batch, int t);
void constrain_weight_updates_ongpu(int n, float coef, const float *weights, float *weight_updates);
void gradient_centralization_gpu(int w, int h, int c, int f, float *weights);
void smooth_rotate_weights_gpu(const float *src, float *dst, int nweights, int n, int size, int angle, int reverse);
void rotate_weights_gpu(const float *src, float *dst, int nweights, int n, int size, int reverse);
void stretch_weights_gpu(const float *src, float *dst, int nweights, int n, int size, float scale, int reverse);
void sway_and_flip_weights_gpu(const float *src, float *dst, int nweights, int n, int size, int angle, int reverse);
void stretch_sway_flip_weights_gpu(const float *src, float *dst, int nweights, int n, int size, int angle,
                                   int reverse);
void reduce_and_expand_array_gpu(const float *src, float *dst, int size, int groups);
void expand_array_gpu(const float *src, float *dst, int size, int groups);
void mult_inverse_array_gpu(const float *src, float *dst, int size, float power, float divider, float clip,
                            float abs_add);
