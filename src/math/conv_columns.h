// The column matrix of a convolution packed for the fused multiply straight from the image, piece by piece as the
// panels and the output rows cut it (the values unroll_row writes for one image and group).
#pragma once

// An image of channels planes (height x width, NCHW) seen as the column matrix of a size x size convolution: row
// (c, ky, kx), column oy * out_w + ox holds image[c][oy * stride_y + ky * dilation - pad][ox * stride_x + kx *
// dilation - pad], zero outside the image (pad: the padding times the dilation).
struct ImageColumns {
    const float *image;
    int height, width, size, stride_x, stride_y, dilation, pad, out_w;
};

// FusedSource::pack over ctx = const ImageColumns *: rows [k0, k0 + kc), columns [n0, n1) in panels of nr (the
// layout gemm_fused_source documents), zeros in the last panel past n1. Safe on several threads at once.
void pack_image_columns(const void *ctx, int k0, int kc, int n0, int n1, int nr, float *out);

// Benchmarks and tests: on (the default), pack_image_columns follows each piece's panel as it goes and copies each
// run of whole panel rows an image row fills in one call; off, it divides each piece's offset by the panel width and
// copies panel by panel. The same bits.
void set_conv_columns_running_panels(bool enabled);
