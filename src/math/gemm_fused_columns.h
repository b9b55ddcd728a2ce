// The fused multiply's walk over the columns of C and its entry behind the public calls (internal to
// src/math/gemm_fused*.cpp): gemm_fused.cpp tiles and runs a product, gemm_fused_stream.cpp decides where a kMish
// epilogue's kept copy goes past the caches and cuts the columns for it.
#pragma once

#include "math/gemm_fused.h"

namespace fused_internal {

// A row-major B (row stride ldb).
struct Matrix {
    const float *B;
    long ldb;
};

// C's columns [0, N) as given: B from `B` (packed per tile), or read in place from `in_place`; `matrix` (may be
// null) is B itself when it is one: its tiles' last round cut for matrix products on several threads
// (fused_tile_order); kept_a: A packed (null: in place).
void fused_columns(int M, int N, int K, const float *A, int lda, const FusedSource &B, const Matrix *in_place,
                   const Matrix *matrix, float *C, int ldc, bool accumulate, const FusedEpilogue *epilogue,
                   const FusedPackedA *kept_a);

// What every public call runs: fused_columns, once or, to stream a kMish epilogue's kept copy, over two column
// ranges (the same bits).
void fused_product(int M, int N, int K, const float *A, int lda, const FusedSource &B, const Matrix *in_place,
                   const Matrix *matrix, float *C, int ldc, bool accumulate, const FusedEpilogue *epilogue,
                   const FusedPackedA *kept_a = nullptr);

FusedKernelInfo kernel_info(FusedKernel family);

}  // namespace fused_internal
