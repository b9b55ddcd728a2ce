// Kernels of the layer-structure module that no wrapper launches, for callers that launch them themselves
// (through launch_kernel). Included by .cu modules and by host-back-end tests only.
#pragma once

#include "gpu/gpu.h"

// count = batch * minw * minh * minc threads; out at the output-side index = in there + add at the input side.
__global__ void input_shortcut_kernel(const float *in, int count, int minw, int minh, int minc, int stride, int sample,
                                      int batch, int w1, int h1, int c1, const float *add, int w2, int h2, int c2,
                                      float *out);
