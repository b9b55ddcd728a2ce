// The direct convolution's row buffer: how one call lays out the input rows of a block of output rows (column
// blocks of whole vectors, each input row split into its stride's phases) and how a stride-1 row is filled.
#pragma once

#include "math/conv/conv_direct.h"

// The sizes of one call's buffers: per input row and phase, q floats (output columns rounded up to whole
// column blocks, plus the taps' reach).
struct DirectLayout {
    int vectors, span, xblocks, q;
    int tail_vectors;  // the row's last column block: as wide as the others, or only as many vectors as it needs
    int vectors_of(int xb) const { return xb + 1 == xblocks ? tail_vectors : vectors; }
    long rows_in(int out_rows, const DirectConvShape &s) const { return (long)(out_rows - 1) * s.stride + s.size; }
    long floats(int out_rows, const DirectConvShape &s) const {
        return (long)s.channels * rows_in(out_rows, s) * s.stride * q;
    }
};

// tail: the widest blocks and a last one of only the vectors it needs (kernels reading the weights in place, whose
// blocks of filters may differ from one column block to the next); else blocks of one width (the widest, unless a
// narrower one wastes clearly fewer lanes on the row's last block).
DirectLayout direct_layout_for(const DirectConvShape &s, int lanes, bool tail = false);

// Input row iy of a stride-1 call: dst[j] = input column j - pad for j in [0, q), zero outside the image (stride-2
// calls copy both phases of a row in one pass, conv_stride2_copy.h).
void direct_fill_row(const DirectConvShape &s, const float *plane, int iy, int q, float *dst);
