// Weight updates and kernel transforms on the host: the plain twins of the GPU routines of
// math/update_kernels.h (same arguments, host arrays), with the same arithmetic and the same refusals.
#pragma once

// x[i] += rate * mhat / (sqrt(vhat) + eps), mhat = m / (1 - B1^t), vhat = v / (1 - B2^t) (single precision).
void adam_cpu(int n, float *x, const float *m, const float *v, float B1, float B2, float rate, float eps, int t);
// An update larger in magnitude than |weight * coef| is cut to that size, its sign kept.
void constrain_weight_updates_cpu(int n, float coef, const float *weights, float *weight_updates);
// Subtracts from each of the f filters of w * h * c weights its mean; nothing when w * h * c is not a multiple
// of 32. The filter's total is summed as the GPU's warps sum it (32 lanes, then a butterfly), so the twins agree.
void gradient_centralization_cpu(int w, int h, int c, int f, float *weights);
void smooth_rotate_weights_cpu(const float *src, float *dst, int nweights, int n, int size, int angle, int reverse);
void rotate_weights_cpu(const float *src, float *dst, int nweights, int n, int size, int reverse);
void stretch_weights_cpu(const float *src, float *dst, int nweights, int n, int size, float scale, int reverse);
void sway_and_flip_weights_cpu(const float *src, float *dst, int nweights, int n, int size, int angle, int reverse);
void stretch_sway_flip_weights_cpu(const float *src, float *dst, int nweights, int n, int size, int angle,
                                   int reverse);
// With m = size / groups: dst[i + g*m] = (sum over g' of src[i + g'*m]) / groups for every g (size a multiple of
// groups, else fatal).
void reduce_and_expand_array_cpu(const float *src, float *dst, int size, int groups);
// dst[i + g*m] = src[i] for every g.
void expand_array_cpu(const float *src, float *dst, int size, int groups);
// dst = sign(src) * min(clip, (|src| * 10 + abs_add)^power / divider) (clip 0: no limit); NaN or infinity gives 0.
void mult_inverse_array_cpu(const float *src, float *dst, int size, float power, float divider, float clip,
                            float abs_add);

// Checks shared by both twins (fatal with a message naming the routine): the staged transforms need at least
// one kernel per stage and, except the stretch (whose extra kernels take the scale), a whole number per stage.
void check_weight_transform(const char *routine, int nweights, int size, int stages, bool remainder_allowed);
void check_groups(const char *routine, int size, int groups);
