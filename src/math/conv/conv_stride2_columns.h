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
    // Optional (3x3 pad 1 only): the image's planes split by row and column parity, from stride2_phase_planes;
    // the packing then copies runs of them instead of gathering every other float.
    const float *phases = nullptr;
};

// Whether the convolution packs these columns from phase planes: 3x3 taps with padding 1, on a processor without
// AVX-512 (whose panels take the gather into the panels instead).
bool stride2_phases_apply(const Stride2Columns &s);
// Floats of the phase planes of `channels` planes (the room stride2_phase_planes writes).
long stride2_phase_floats(const Stride2Columns &s, int channels);
// The image's `channels` planes split into their four parities: plane (c, py, px) holds (out_h + 1) rows of
// (out_w + 1) floats, element (i, j) at (i + 1) * (out_w + 1) + j + 1 being image[c][2i + py][2j + px] for i, j
// from -1 on, zero outside the image. So the column-matrix row of tap (c, ky, kx) at output row oy is a run of
// out_w consecutive floats of one of them. The split reads every input row once, contiguously.
void stride2_phase_planes(const Stride2Columns &s, int channels, float *out);

// FusedSource::pack over ctx = const Stride2Columns *: rows [k0, k0 + kc), columns [n0, n1) in panels of nr
// (the layout gemm_fused_source documents), zeros in the last panel past n1. Safe on several threads at once.
void pack_stride2_columns(const void *ctx, int k0, int kc, int n0, int n1, int nr, float *out);
