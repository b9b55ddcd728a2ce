// The column matrix of a convolution packed for the fused multiply straight from the image, piece by piece as the
// panels and the output rows cut it (the values unroll_row writes for one image and group).
#pragma once

#include <algorithm>
#include <cstring>

// An image of channels planes (height x width, NCHW) seen as the column matrix of a size x size convolution: row
// (c, ky, kx), column oy * out_w + ox holds image[c][oy * stride_y + ky * dilation - pad][ox * stride_x + kx *
// dilation - pad], zero outside the image (pad: the padding times the dilation).
struct ImageColumns {
    const float *image;
    int height, width, size, stride_x, stride_y, dilation, pad, out_w;
};

// Output columns [lo, hi) of a row of out_w whose input column x0 + ox * stride lies inside an image row of `width`.
inline void inside_columns(int x0, int width, int stride, int out_w, int &lo, int &hi) {
    lo = x0 >= 0 ? 0 : (-x0 + stride - 1) / stride;
    hi = x0 >= width ? 0 : (width - 1 - x0) / stride + 1;
    lo = std::min(lo, out_w);
    hi = std::clamp(hi, lo, out_w);
}

// n floats for the fused kernels' panel widths as copies of constant size (which the compiler inlines).
inline void copy_panel_row(float *dst, const float *src, int n) {
    switch (n) {
        case 48: std::memcpy(dst, src, 48 * sizeof(float)); break;
        case 32: std::memcpy(dst, src, 32 * sizeof(float)); break;
        case 24: std::memcpy(dst, src, 24 * sizeof(float)); break;
        case 16: std::memcpy(dst, src, 16 * sizeof(float)); break;
        default: std::memcpy(dst, src, sizeof(float) * n); break;
    }
}

// FusedSource::pack over ctx = const ImageColumns *: rows [k0, k0 + kc), columns [n0, n1) in panels of nr (the
// layout gemm_fused_source documents), zeros in the last panel past n1. Safe on several threads at once.
void pack_image_columns(const void *ctx, int k0, int kc, int n0, int n1, int nr, float *out);
