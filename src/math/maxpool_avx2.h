// Max-pool planes in AVX2 registers (8 lanes), for processors without AVX-512: the same values (and argmax
// indexes) as the plain window scan, which takes a candidate only when it is strictly greater than the best so
// far, in (window row, window column) order. _mm256_max_ps(c, best) returns best on ties, signed zeros and NaN,
// which is that rule. Before them a processor without AVX-512 pooled by the plain scan: the small detector's three
// 2x2 pools took 6.9 ms of its 26 ms inference pass on one thread of an AMD EPYC (Zen 3), 0.46 ms on these; the
// large detector's spatial pyramid 10.4 -> 1.7 ms (a machine loaded up to 40 over 8 cores).
#pragma once

// Output rows 0 .. rows-1 of 2x2 windows at stride 2 that start at the input's first row and column (no padding
// before the input), each with both window rows inside the input (2 * rows <= the input's height). `in`: the
// plane's w columns a row; `out`: out_w outputs a row (windows past the last column take the one column left);
// `idx` (null when not recorded): the flat index of each output's first maximum, counting from `base`.
void maxpool2x2_rows_avx2(const float *in, int w, int out_w, int rows, int base, float *out, int *idx);

// A whole plane of size x size windows at column stride 1 and row stride sy, windows starting `off` rows and
// columns before the input, without argmax indexes: each input row's window maxima first, then each output row's
// maximum of its window rows' maxima, as the separable plain walk does. `row`: room for the input row with the
// lowest float on both sides (off + w + stride + size floats); `maxima`: h rows of `stride` floats (a multiple of
// 8, at least out_w).
void maxpool_stride1_plane_avx2(const float *in, int w, int h, int size, int sy, int off, int out_w, int out_h,
                                float *out, float *row, float *maxima, int stride);
