// Binarization of a convolution's weights and inputs on the device: the float form of the binary and xnor
// passes (each weight becomes plus or minus the mean absolute weight of its filter; each input its sign).
#pragma once

// binary[i] = +1 when x[i] >= 0, else -1 (zero maps to +1 here, to -1 in binarize_cpu).
void binarize_gpu(const float *x, int n, float *binary);
// What binarize_input computes: for each of size positions, the n values taken i * size apart become plus or
// minus their mean absolute value.
void binarize_input_gpu(const float *input, int n, int size, float *binary);
// What binarize_weights computes: filter f's size weights become +mean when positive, else -mean.
void binarize_weights_gpu(const float *weights, int n, int size, float *binary);
// The same with the filter means kept in mean_arr_gpu (n values), summed by warps; a filter size that is not a
// multiple of 32 falls back to binarize_weights_gpu and leaves mean_arr_gpu as it was.
void fast_binarize_weights_gpu(const float *weights, int n, int size, float *binary, float *mean_arr_gpu);
