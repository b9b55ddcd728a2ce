// col2im on the host: scatter-add of column entries into their pixels.
#include "math/col2im.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "core/lanes.h"
#include "math/im2col.h"

void col2im_add_pixel(float *im, int height, int width, int /*channels*/, int row, int col, int channel, int pad,
                      float value) {
    const long at = padded_pixel_offset(height, width, row, col, channel, pad);
    if (at >= 0) im[at] += value;
}

// Entry for entry the extended form with equal axes and no dilation, in the same (row) order.
void col2im_cpu(const float *data_col, int channels, int height, int width, int ksize, int stride, int pad,
                float *data_im) {
    col2im_cpu_ext_add(data_col, channels, height, width, ksize, ksize, pad, pad, stride, stride, 1, 1, data_im);
}

namespace {

// dst[k] += src[k], lane-wise single additions: the same sums as one at a time.
void add_row(float *__restrict dst, const float *__restrict src, long n) {
    long k = 0;
    for (; k + 4 <= n; k += 4) _mm_storeu_ps(dst + k, _mm_add_ps(_mm_loadu_ps(dst + k), _mm_loadu_ps(src + k)));
    for (; k < n; ++k) dst[k] += src[k];
}

// dst[k * stride] += src[k]. Stride 2 adds 4 entries into the even floats of 8 and stores the odd ones back as they
// were (same thread, same image row); the vector step stops while its last float dst[2k + 7] would pass the last
// target dst[2(n - 1)].
void add_row_strided(float *__restrict dst, const float *__restrict src, int n, int stride) {
    int k = 0;
    if (stride == 2) {
        for (; k + 5 <= n; k += 4) {
            const __m128 a = _mm_loadu_ps(dst + 2 * k), b = _mm_loadu_ps(dst + 2 * k + 4);
            const __m128 even = _mm_add_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), _mm_loadu_ps(src + k));
            const __m128 odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
            _mm_storeu_ps(dst + 2 * k, _mm_unpacklo_ps(even, odd));
            _mm_storeu_ps(dst + 2 * k + 4, _mm_unpackhi_ps(even, odd));
        }
    }
    for (; k < n; ++k) dst[static_cast<long>(k) * stride] += src[k];
}

}  // namespace

namespace {

// The three runs into a row: added into what it holds, or, with kStore, into zeros (the same sums as clearing the
// row first, without reading it).
template <bool kStore>
void three_tap_stride2_row(float *dst, int width, const float *left, const float *middle, const float *right,
                           int out_w) {
    // Output column j reaches input columns 2j - 1 (left), 2j (middle) and 2j + 1 (right), inside the row only.
    const int left_end = std::min(out_w, width / 2 + 1), middle_end = std::min(out_w, (width - 1) / 2 + 1);
    const int right_end = width < 2 ? 0 : std::min(out_w, (width - 2) / 2 + 1);
    // Even column 2j: middle[j]; odd column 2j + 1: left[j + 1], then right[j] (the order of the three runs).
    // Four pairs of columns a step while every run has its four values.
    int j = 0;
    for (; j + 4 < left_end && j + 4 <= middle_end && j + 4 <= right_end; j += 4) {
        const __m128 a = kStore ? _mm_setzero_ps() : _mm_loadu_ps(dst + 2 * j);
        const __m128 b = kStore ? _mm_setzero_ps() : _mm_loadu_ps(dst + 2 * j + 4);
        const __m128 even = _mm_add_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), _mm_loadu_ps(middle + j));
        const __m128 odd = _mm_add_ps(_mm_add_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)),
                                                 _mm_loadu_ps(left + j + 1)),
                                      _mm_loadu_ps(right + j));
        _mm_storeu_ps(dst + 2 * j, _mm_unpacklo_ps(even, odd));
        _mm_storeu_ps(dst + 2 * j + 4, _mm_unpackhi_ps(even, odd));
    }
    for (; 2 * j < width; ++j) {
        if (kStore) dst[2 * j] = 0.f;
        if (j < middle_end) dst[2 * j] += middle[j];
        if (2 * j + 1 < width) {
            if (kStore) dst[2 * j + 1] = 0.f;
            if (j + 1 < left_end) dst[2 * j + 1] += left[j + 1];
            if (j < right_end) dst[2 * j + 1] += right[j];
        }
    }
}

}  // namespace

void col2im_add_3x3_stride2_row(float *dst, int width, const float *left, const float *middle, const float *right,
                                int out_w) {
    three_tap_stride2_row<false>(dst, width, left, middle, right, out_w);
}

void col2im_store_3x3_stride2_row(float *dst, int width, const float *left, const float *middle, const float *right,
                                  int out_w) {
    three_tap_stride2_row<true>(dst, width, left, middle, right, out_w);
}

void col2im_add_run(float *dst, const float *src, int n, int stride) {
    if (n <= 0) return;
    if (stride == 1) add_row(dst, src, n);
    else add_row_strided(dst, src, n, stride);
}

// Block by block, only the inside rectangle is added. Within a block every entry has a pixel of its own, so the
// sums into each pixel keep the column-matrix order.
void col2im_cpu_ext_add(const float *data_col, int channels, int height, int width, int kernel_h, int kernel_w,
                        int pad_h, int pad_w, int stride_h, int stride_w, int dilation_h, int dilation_w,
                        float *data_im) {
    for_each_dilated_block(channels, height, width, kernel_h, kernel_w, pad_h, pad_w, stride_h, stride_w, dilation_h,
                           dilation_w, [&](const DilatedBlock &b) {
                               const long wc = b.width_col;
                               if (b.row_lo == b.row_hi) return;
                               if (b.contiguous()) {
                                   add_row(data_im + b.im, data_col + b.col + b.row_lo * wc, (b.row_hi - b.row_lo) * wc);
                                   return;
                               }
                               const int n = b.hi - b.lo;
                               for (int r = b.row_lo; r < b.row_hi; ++r) {
                                   const float *src = data_col + b.col + r * wc + b.lo;
                                   float *dst = data_im + b.im + (r - b.row_lo) * b.im_row_step +
                                                static_cast<long>(b.lo) * stride_w;
                                   if (stride_w == 1)
                                       add_row(dst, src, n);
                                   else
                                       add_row_strided(dst, src, n, stride_w);
                               }
                           });
}

void col2im_cpu_ext_add_threaded(const float *data_col, int channels, int height, int width, int kernel_h,
                                 int kernel_w, int pad_h, int pad_w, int stride_h, int stride_w, int dilation_h,
                                 int dilation_w, float *data_im) {
    const int out_h = im2col_out_size(height, kernel_h, pad_h, stride_h, dilation_h);
    const int out_w = im2col_out_size(width, kernel_w, pad_w, stride_w, dilation_w);
    const long rows = (long)kernel_h * kernel_w * out_h * out_w;  // column-matrix floats of one channel
    const long plane = (long)height * width;
    for_each_index(channels, channels > 1 && worth_threads(rows * channels), [&](long ch) {
        col2im_cpu_ext_add(data_col + ch * rows, 1, height, width, kernel_h, kernel_w, pad_h, pad_w, stride_h,
                           stride_w, dilation_h, dilation_w, data_im + ch * plane);
    });
}

void col2im_cpu_ext(const float *data_col, int channels, int height, int width, int kernel_h, int kernel_w,
                    int pad_h, int pad_w, int stride_h, int stride_w, int dilation_h, int dilation_w, float *data_im) {
    col2im_fill(channels * height * width, 0, data_im);
    col2im_cpu_ext_add(data_col, channels, height, width, kernel_h, kernel_w, pad_h, pad_w, stride_h, stride_w,
                       dilation_h, dilation_w, data_im);
}

void col2im_fill(int count, float value, float *array) {
    if (count <= 0) return;
    if (value == 0) {
        std::memset(array, 0, static_cast<size_t>(count) * sizeof(float));
        return;
    }
    for (int i = 0; i < count; ++i) array[i] = value;
}
