// Half-precision conversions of device arrays.
#pragma once

#include <cstddef>

#include "gpu/gpu.h"

// Each of the n floats rounded to the nearest half (ties to even; beyond the half range: infinity).
void cuda_convert_f32_to_f16(const float *input, size_t n, __half *output);
void cuda_convert_f16_to_f32(const __half *input, size_t n, float *output);
// A new device array of n halves, converted from the device array src when given (then n must be positive).
__half *cuda_make_f16_from_f32_array(const float *src, size_t n);
