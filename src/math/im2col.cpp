// im2col on the host, plain and extended (dilated) forms.
#include "math/im2col.h"

#include <immintrin.h>

#include <cstring>

float im2col_get_pixel(const float *im, int height, int width, int /*channels*/, int row, int col, int channel,
                       int pad) {
    const long at = padded_pixel_offset(height, width, row, col, channel, pad);
    return at < 0 ? 0 : im[at];
}

// The plain form is the extended one with equal axes and no dilation: the same layout, entry for entry.
void im2col_cpu(const float *data_im, int channels, int height, int width, int ksize, int stride, int pad,
                float *data_col) {
    im2col_cpu_dilated(data_im, channels, height, width, ksize, ksize, pad, pad, stride, stride, 1, 1, data_col);
}

namespace {

// Rows of a small feature map are a few dozen floats: a library call per row costs more than the copy, so short
// rows go through 4-float moves (SSE2 is part of the x86-64 base) and only long ones through memcpy/memset.
constexpr int kShortRow = 64;

void zero_row(float *dst, long n) {
    if (n >= kShortRow) {
        std::memset(dst, 0, static_cast<size_t>(n) * sizeof(float));
        return;
    }
    long k = 0;
    for (; k + 4 <= n; k += 4) _mm_storeu_ps(dst + k, _mm_setzero_ps());
    for (; k < n; ++k) dst[k] = 0.f;
}

void copy_row(float *dst, const float *src, long n) {
    if (n >= kShortRow) {
        std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(float));
        return;
    }
    long k = 0;
    for (; k + 4 <= n; k += 4) _mm_storeu_ps(dst + k, _mm_loadu_ps(src + k));
    for (; k < n; ++k) dst[k] = src[k];
}

// dst[k] = src[k * stride]. Stride 2 takes the even floats of 8 loaded ones; the vector step stops while its
// last load (src[2k + 7]) would pass the last sampled float src[2(n - 1)].
void gather_row(float *dst, const float *src, int n, int stride) {
    int k = 0;
    if (stride == 2) {
        for (; k + 5 <= n; k += 4) {
            const __m128 a = _mm_loadu_ps(src + 2 * k), b = _mm_loadu_ps(src + 2 * k + 4);
            _mm_storeu_ps(dst + k, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        }
    }
    for (; k < n; ++k) dst[k] = src[static_cast<long>(k) * stride];
}

}  // namespace

// Block by block: the outside head (rows above the image and the first inside row's left part), then per inside row
// the copied (stride 1) or gathered middle and the outside gap up to the next row's middle, then the outside tail.
// Runs of whole image rows go as one copy.
void im2col_cpu_dilated(const float *data_im, int channels, int height, int width, int kernel_h, int kernel_w,
                        int pad_h, int pad_w, int stride_h, int stride_w, int dilation_h, int dilation_w,
                        float *data_col) {
    for_each_dilated_block(channels, height, width, kernel_h, kernel_w, pad_h, pad_w, stride_h, stride_w, dilation_h,
                           dilation_w, [&](const DilatedBlock &b) {
                               const long wc = b.width_col;
                               float *dst = data_col + b.col;
                               if (b.row_lo == b.row_hi) {
                                   zero_row(dst, b.height_col * wc);
                                   return;
                               }
                               zero_row(dst, b.row_lo * wc + b.lo);
                               if (b.contiguous()) {
                                   copy_row(dst + b.row_lo * wc, data_im + b.im, (b.row_hi - b.row_lo) * wc);
                               } else {
                                   const int n = b.hi - b.lo;
                                   for (int r = b.row_lo; r < b.row_hi; ++r) {
                                       float *d = dst + r * wc;
                                       const float *src = data_im + b.im + (r - b.row_lo) * b.im_row_step +
                                                          static_cast<long>(b.lo) * stride_w;
                                       if (stride_w == 1)
                                           copy_row(d + b.lo, src, n);
                                       else
                                           gather_row(d + b.lo, src, n, stride_w);
                                       if (r + 1 < b.row_hi) zero_row(d + b.hi, wc - b.hi + b.lo);
                                   }
                               }
                               zero_row(dst + (b.row_hi - 1) * wc + b.hi, (b.height_col - b.row_hi + 1) * wc - b.hi);
                           });
}
