// Activation functions on device arrays: the GPU twins of src/activations.
//
// The device computes the host formulas except where noted: the REVLEAKY gradient divides by the leaky
// derivative, LHTAN is evaluated in double precision, mish uses a fast exponential form, the channel softmax
// writes 0 for a NaN or infinite result, and the channel gradients are d*y (normalize_channels, y > 0) and
// d*y*(1 - y) (channel softmax, NaN or infinity becoming 0).
#pragma once

#include "quillax/network.h"  // BINARY_ACTIVATION: carried through the paired-half routines without effect

// In place x = activate(x, a). LINEAR does nothing; the kinds with dedicated routines (SWISH .. the channel
// normalisations) end the process through the fatal path.
void activate_array_ongpu(float *x, int n, ACTIVATION a);
// delta *= gradient(x, a). LINEAR does nothing; NORMALIZE_CHANNELS and NORMALIZE_CHANNELS_SOFTMAX end the
// process through the fatal path; NORMALIZE_CHANNELS_SOFTMAX_MAXVAL (and SWISH, MISH, HARD_MISH) have the
// derivative 0 here and zero delta.
void gradient_array_ongpu(const float *x, int n, ACTIVATION a, float *delta);

// The kept-array families; a null sigmoid or activation-input array is not written.
void activate_array_swish_ongpu(const float *x, int n, float *output_sigmoid_gpu, float *output_gpu);
void activate_array_mish_ongpu(const float *x, int n, float *activation_input_gpu, float *output_gpu);
void activate_array_hard_mish_ongpu(const float *x, int n, float *activation_input_gpu, float *output_gpu);
void gradient_array_swish_ongpu(const float *x, int n, const float *sigmoid_gpu, float *delta);
void gradient_array_mish_ongpu(int n, const float *activation_input_gpu, float *delta);
void gradient_array_hard_mish_ongpu(int n, const float *activation_input_gpu, float *delta);

// Channel-wise routines over n / channels positions (x may be output).
void activate_array_normalize_channels_ongpu(const float *x, int n, int batch, int channels, int wh_step,
                                             float *output_gpu);
void gradient_array_normalize_channels_ongpu(const float *output_gpu, int n, int batch, int channels, int wh_step,
                                             float *delta_gpu);
void activate_array_normalize_channels_softmax_ongpu(const float *x, int n, int batch, int channels, int wh_step,
                                                     float *output_gpu, int use_max_val);
void gradient_array_normalize_channels_softmax_ongpu(const float *output_gpu, int n, int batch, int channels,
                                                     int wh_step, float *delta_gpu);

// Paired halves: y[i] = x[i] * x[i + size/2] for i < n/2; the gradient writes dx[i] = x[i + size/2] * dy[i]
// and dx[i + size/2] = x[i] * dy[i].
void binary_activate_array_gpu(const float *x, int n, int size, BINARY_ACTIVATION a, float *y);
void binary_gradient_array_gpu(const float *x, const float *dy, int n, int size, BINARY_ACTIVATION a, float *dx);
