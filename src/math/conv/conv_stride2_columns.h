// The column matrix of a stride-2 convolution packed for the fused multiply straight from the image, one whole
// output row of a column-matrix row at a time: the gather runs over rows of output columns (not over the pieces
// that panel boundaries cut them into), then the panels take the row in copies of their full width.
#pragma once

// An image of `channels` planes (height x width, NCHW) seen as the column matrix of a size x size convolution of
// stride 2 both ways, no dilation: row (c, ky, kx), column oy * out_w + ox holds
// image[c][2 oy + ky - pad][2 ox + kx - pad], zero outside the image.
struct Stride2Columns {
    const float *image;
    int height, width, size, pad, out_h, out_w;
};

// FusedSource::pack over ctx = const Stride2Columns *: rows [k0, k0 + kc), columns [n0, n1) in panels of nr
// (the layout gemm_fused_source documents), zeros in the last panel past n1. Safe on several threads at once.
void pack_stride2_columns(const void *ctx, int k0, int kc, int n0, int n1, int nr, float *out);
