// The stride-2 direct convolution's copy of its input rows: one pass over an image row writes both of its column
// phases (even and odd columns, zero past the borders), reading each row once and contiguously.
#pragma once

// even[j] = row[2 j - pad], odd[j] = row[2 j + 1 - pad] for j in [0, q), zero where the column lies outside
// [0, width). `ahead` (floats, 0 for none): the same row `ahead` floats further on is asked into the cache as
// this one is read (the next planes' rows, so that their first lines are on the way before they are copied).
using SplitStride2Row = void (*)(const float *row, int width, int pad, int q, float *even, float *odd, long ahead);
void split_stride2_row_plain(const float *row, int width, int pad, int q, float *even, float *odd, long ahead);
void split_stride2_row_avx512(const float *row, int width, int pad, int q, float *even, float *odd, long ahead);
void split_stride2_row_avx2(const float *row, int width, int pad, int q, float *even, float *odd, long ahead);
// The routine of this processor.
SplitStride2Row split_stride2_row_routine();

// dst[t] = src[2 t] for t in [0, n), reading nothing past src[2 (n - 1)]: the AVX2 form of gather_stride2 (the
// multiply's stride-2 gather, math/gemm_fused.h).
void gather_stride2_avx2(float *dst, const float *src, int n);
