// Activation functions: scalar forms, host array routines, and the families with a second kept array
// (swish, mish, hard-mish) or that work across channels (the three channel normalisations).
#pragma once

#include "quillax/types.h"

// Name lookup for the cfg option "activation": exact, case-sensitive; an unknown name is reported on
// standard error and yields RELU.
ACTIVATION get_activation(const char *s);
// The short name of a kind; kinds without a name of their own (and anything out of range) give "relu".
const char *get_activation_string(ACTIVATION a);

// Scalar forward of kinds 0..16; 0 for the kinds with dedicated routines (17..22) and anything else.
float activate(float x, ACTIVATION a);
// Scalar derivative at y (the stored output) for kinds 0..16; 0 for 17..19 and unknown values. The channel
// normalisations (20..22) have no per-element derivative: the process ends through the fatal path.
float gradient(float y, ACTIVATION a);

// In place x[i] = activate(x[i], a). The kinds with dedicated routines (17..22) end the process through the
// fatal path instead of silently producing zeros.
void activate_array(float *x, int n, ACTIVATION a);
// delta[i] *= gradient(x[i], a); kinds 17..22 end the process through the fatal path.
void gradient_array(const float *x, int n, ACTIVATION a, float *delta);

// The gradient of a layer's n outputs for every element-wise kind (swish, mish and hard-mish included, which
// read `kept`, the array their forward kept), spread over the threads in fixed chunks: each value exactly as the
// single-thread routine above gives it. The channel normalisations end the process as gradient_array does.
void gradient_array_threaded(ACTIVATION a, const float *x, const float *kept, long n, float *delta);

// Exits through the fatal path when a has a dedicated array routine (17..22), naming the caller; shared by
// the vectorised forward.
void require_elementwise_activation(ACTIVATION a, const char *caller);

// The per-element forms the array routines and the vector paths share.
inline float leaky_activate(float x) { return x > 0 ? x : .1f * x; }
float logistic_activate(float x);

// swish: sigmoid[i] = logistic(x[i]) (not kept where sigmoid is null); output[i] = x[i] * sigmoid[i] (x may be
// output).
void activate_array_swish(const float *x, int n, float *sigmoid, float *output);
// x is the swish output, sigmoid the kept logistic values.
void gradient_array_swish(const float *x, int n, const float *sigmoid, float *delta);
// mish and hard-mish keep a copy of the input in activation_input unless it is null (x may be output).
void activate_array_mish(const float *x, int n, float *activation_input, float *output);
void gradient_array_mish(int n, const float *activation_input, float *delta);
void activate_array_hard_mish(const float *x, int n, float *activation_input, float *output);
void gradient_array_hard_mish(int n, const float *activation_input, float *delta);

// Vector forms for hot loops (the convolution's output tiles): exp, logistic, swish (sigmoid kept when not null)
// and mish (its input kept in activation_input when not null); x may be the output. Each value is within 1e-6
// relative of std::exp, logistic_activate and swish's scalar form. Mish is computed as x n / (n + 2) with
// n = e^x (e^x + 2): within 1e-6 relative of the scalar mish for x >= -1, and below that nearer the exact value
// than the scalar form, whose logarithm of the rounded 1 + e^x loses digits (the two differ there by at most
// |x| 2.5e-7). The same bits on every processor and wherever a value sits in x; infinities and NaN come out as
// the scalar forms give them (a NaN's sign bit may differ between instruction sets: the fused steps propagate a
// NaN operand as each instruction set does).
void exp_array_vector(const float *x, int n, float *out);
void logistic_array_vector(const float *x, int n, float *out);
void swish_array_vector(const float *x, int n, float *sigmoid, float *output);
void mish_array_vector(const float *x, int n, float *activation_input, float *output);

// The four vector routines of this processor's instruction set (the family forced by force_cpu_features at the
// time of the call). A caller that hands them many short segments, as the convolution's epilogue does row by row,
// looks them up once per pass: the look-up costs as much as the mish of a 32-value segment.
struct VectorActivationRoutines {
    void (*exp)(const float *x, int n, float *out);
    void (*logistic)(const float *x, int n, float *out);
    void (*swish)(const float *x, int n, float *sigmoid, float *output);
    void (*mish)(const float *x, int n, float *activation_input, float *output);
};
VectorActivationRoutines vector_activation_routines();

// Channel-wise routines: n floats seen as blocks of `channels` planes of `wh_step` floats; the batch count is
// carried but does not change the result. x may be output.
void activate_array_normalize_channels(const float *x, int n, int batch, int channels, int wh_step, float *output);
void gradient_array_normalize_channels(const float *x, int n, int batch, int channels, int wh_step, float *delta);
void activate_array_normalize_channels_softmax(const float *x, int n, int batch, int channels, int wh_step,
                                               float *output, int use_max_val);
void gradient_array_normalize_channels_softmax(const float *x, int n, int batch, int channels, int wh_step,
                                               float *delta);
