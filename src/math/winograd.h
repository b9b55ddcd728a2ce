// Winograd F(2x2, 3x3) for 3x3 convolutions with stride 1 and padding 1 (the output has the input's size): each
// 2x2 block of the output comes from a 4x4 block of the input with 16 multiplies per channel pair instead of 36.
// The filters and the input blocks are transformed into 16 planes, each plane is one fused multiply (M x C by
// C x tiles), and the 16 products are transformed back into the output, where the epilogue (scale, bias,
// activation) is applied. Every step has a fixed order of operations, so the result is the same on every thread
// count; it is within rounding of the direct convolution (the transforms only add, subtract and halve).
#pragma once

#include "math/gemm_fused.h"

// Whether the transforms cost less than the multiplies they save for M filters over C channels of H x W.
bool winograd_f2_pays(int M, int C, int H, int W);

// out (M planes of H x W) = the 3x3, stride-1, pad-1 convolution of in (C planes of H x W) with weights (M
// filters of C planes of 3x3), then the epilogue (null: none). Working arrays are the calling thread's own and
// are kept for the next call.
void winograd_f2_convolve(const float *weights, int M, int C, int H, int W, const float *in, float *out,
                          const FusedEpilogue *epilogue);
