// Kernels written the way the system's GPU modules are, for the tests of both back ends: nvcc compiles them
// for the cuda back end (so that the launch helper and the shim are checked there), g++ for the host one.
#pragma once

#include <cstddef>

// sums[b] = sum of x[512 b .. 512 b + 511] (0 beyond n), by a tree in dynamic shared memory.
void sample_block_sums_gpu(const float *x, int n, float *sums);
// *total += sum of x[0 .. n-1]: warps reduce by butterfly shuffles, lane 0 adds atomically.
void sample_warp_total_gpu(const float *x, int n, float *total);
// x[i] *= s over a two-dimensional grid of cuda_grid_dims(n); NaN and infinite values become 0.
void sample_scale_gpu(float *x, std::size_t n, float s);
// y[i] = x[i] rounded to half precision and back; counts[w] = number of positive x in warp w (by a vote).
void sample_half_and_vote_gpu(const float *x, int n, float *y, int *counts);
// c (8 x 8, row-major) = population counts of (row r of a) XOR (column c of b): a holds 8 rows, b 8 columns,
// each of 128 bits (four words), on one warp's tensor-core tile.
void sample_xor_counts_gpu(const unsigned *a, const unsigned *b, int *c);
