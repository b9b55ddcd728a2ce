// Vector fast paths for activation, max-pool and im2col, each with its plain fallback.
#include "math/gemm_avx.h"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cstddef>

#include "math/activations.h"
#include "core/cpu_features.h"
#include "core/parallel.h"
#include "math/gemm_bits.h"
#include "math/im2col.h"

namespace {

// ---- activation ----

QX_TARGET_AVX2 int leaky_avx2(float *x, int n) {
    const __m256 slope = _mm256_set1_ps(0.1f);
    int i = 0;
    for (; i < n - 8; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        // Lanes whose sign bit is set take the product (so -0.0 stays -0.0), the others keep their value.
        _mm256_storeu_ps(x + i, _mm256_blendv_ps(v, _mm256_mul_ps(v, slope), v));
    }
    return i;
}

// ---- max-pool ----

struct PoolGeometry {
    int size, w, h, stride, w_offset, h_offset;
    bool row_inside(int y) const { return y >= 0 && y < h; }
    bool columns_inside(int first, int last) const { return first >= 0 && last < w; }
};

// Stage 3: one output, scanning the window in (row, column) order; the strictly greater value wins, so the first
// of equal values (and never a NaN) is kept.
void maxpool_one(const PoolGeometry &g, const float *src, size_t plane_offset, int i, int j, float *out, int *index) {
    float max = -FLT_MAX;
    int max_i = -1;
    for (int n = 0; n < g.size; ++n) {
        const int y = g.h_offset + i * g.stride + n;
        if (!g.row_inside(y)) continue;
        for (int m = 0; m < g.size; ++m) {
            const int x = g.w_offset + j * g.stride + m;
            if (x < 0 || x >= g.w) continue;
            const size_t at = plane_offset + static_cast<size_t>(y) * g.w + x;
            if (src[at] > max) {
                max = src[at];
                max_i = static_cast<int>(at);
            }
        }
    }
    *out = max;
    if (index) *index = max_i;
}

// Stage 1 (stride 1): outputs j .. j+7, whose window columns are all inside the input. max(v, current) keeps the
// current value on ties and NaN, which is the strictly-greater rule of stage 3.
__attribute__((target("avx"))) void maxpool_8(const PoolGeometry &g, const float *plane, int i, int j, float *out) {
    __m256 max = _mm256_set1_ps(-FLT_MAX);
    for (int n = 0; n < g.size; ++n) {
        const int y = g.h_offset + i + n;
        if (!g.row_inside(y)) continue;
        const float *row = plane + static_cast<size_t>(y) * g.w + g.w_offset + j;
        for (int m = 0; m < g.size; ++m) max = _mm256_max_ps(_mm256_loadu_ps(row + m), max);
    }
    _mm256_storeu_ps(out, max);
}

// Stage 2 (size 2, stride 2): outputs j .. j+3 from 8 input columns per window row, even then odd columns.
__attribute__((target("avx"))) void maxpool_4(const PoolGeometry &g, const float *plane, int i, int j, float *out) {
    __m128 max = _mm_set1_ps(-FLT_MAX);
    for (int n = 0; n < 2; ++n) {
        const int y = g.h_offset + i * 2 + n;
        if (!g.row_inside(y)) continue;
        const __m256 v = _mm256_loadu_ps(plane + static_cast<size_t>(y) * g.w + g.w_offset + 2 * j);
        const __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
        max = _mm_max_ps(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)), max);
        max = _mm_max_ps(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)), max);
    }
    _mm_storeu_ps(out, max);
}

// Stage 1 (size 2, stride 2, AVX-512): outputs j .. j+7 from 16 input columns per window row, even then odd
// columns, in the order of stage 2 so that the values are the same.
__attribute__((target("avx512f"))) void maxpool_8x2(const PoolGeometry &g, const float *plane, int i, int j,
                                                    float *out) {
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 0, 0, 0, 0, 0, 0, 0, 0);
    __m512 max = _mm512_set1_ps(-FLT_MAX);
    for (int n = 0; n < 2; ++n) {
        const int y = g.h_offset + i * 2 + n;
        if (!g.row_inside(y)) continue;
        const __m512 v = _mm512_loadu_ps(plane + static_cast<size_t>(y) * g.w + g.w_offset + 2 * j);
        // The zero-masked forms: the plain ones trip a false uninitialised-value warning in GCC 12 headers.
        max = _mm512_maskz_max_ps(0xffff, _mm512_maskz_permutexvar_ps(0xffff, even, v), max);
        max = _mm512_maskz_max_ps(0xffff, _mm512_maskz_permutexvar_ps(0xffff, odd, v), max);
    }
    _mm512_mask_storeu_ps(out, 0x00ff, max);
}

// ---- im2col ----

bool same_size_3x3(int height, int width, int ksize, int stride, int pad) {
    const int height_col = (height + 2 * pad - ksize) / stride + 1;
    const int width_col = (width + 2 * pad - ksize) / stride + 1;
    return height_col == height && width_col == width && stride == 1 && pad == 1;
}

struct ColRow {
    int w_off, h_off, c_im;
    explicit ColRow(int r, int ksize) : w_off(r % ksize), h_off((r / ksize) % ksize), c_im(r / ksize / ksize) {}
};

// The plain rule: f(r, h, w, entry) for every entry of the column matrix.
template <typename F>
void for_each_entry(const float *im, int channels, int height, int width, int ksize, int stride, int pad, F &&f) {
    const int height_col = (height + 2 * pad - ksize) / stride + 1;
    const int width_col = (width + 2 * pad - ksize) / stride + 1;
    for (int r = 0; r < channels * ksize * ksize; ++r) {
        const ColRow cr(r, ksize);
        for (int h = 0; h < height_col; ++h)
            for (int w = 0; w < width_col; ++w)
                f(r, h, w,
                  im2col_get_pixel(im, height, width, channels, cr.h_off + h * stride, cr.w_off + w * stride, cr.c_im,
                                   pad));
    }
}

// Same-size 3x3 border entries (first and last column, first and last row), bounds-tested: f(r, h, w, entry).
template <typename F>
void for_each_border_entry(const float *im, int channels, int height, int width, F &&f) {
    auto entry = [&](int r, const ColRow &cr, int h, int w) {
        f(r, h, w, im2col_get_pixel(im, height, width, channels, cr.h_off + h, cr.w_off + w, cr.c_im, 1));
    };
    for (int r = 0; r < channels * 9; ++r) {
        const ColRow cr(r, 3);
        for (int h = 0; h < height; ++h) {
            entry(r, cr, h, 0);
            entry(r, cr, h, width - 1);
        }
        for (int w = 0; w < width; ++w) {
            entry(r, cr, 0, w);
            entry(r, cr, height - 1, w);
        }
    }
}

// Interior entry (r, h, w) of the same-size 3x3 layout is src_row(r, h)[w]: always inside the image.
const float *interior_row(const float *im, int height, int width, const ColRow &cr, int h) {
    return im + (static_cast<size_t>(cr.c_im) * height + h + cr.h_off - 1) * width + (cr.w_off - 1);
}

QX_TARGET_AVX2 void interior_floats_avx2(const float *im, int channels, int height, int width, float *dst,
                                         size_t row_width) {
    for (int r = 0; r < channels * 9; ++r) {
        const ColRow cr(r, 3);
        for (int h = 1; h < height - 1; ++h) {
            const float *src = interior_row(im, height, width, cr, h);
            float *d = dst + r * row_width + static_cast<size_t>(h) * width;
            int w = 1;
            for (; w < width - 1 - 8; w += 8) _mm256_storeu_ps(d + w, _mm256_loadu_ps(src + w));
            for (; w < width - 1; ++w) d[w] = src[w];
        }
    }
}

// ORs 8 bits into the bit array at bit index `at`, byte by byte: only the one or two bytes that hold those 8 bits
// are touched.
void or_8_bits(unsigned char *dst, size_t at, unsigned mask) {
    const size_t byte = at / 8;
    const unsigned shift = at % 8;
    dst[byte] |= static_cast<unsigned char>(mask << shift);
    if (shift) dst[byte + 1] |= static_cast<unsigned char>(mask >> (8 - shift));
}

QX_TARGET_AVX2 void interior_bits_avx2(const float *im, int channels, int height, int width, unsigned char *dst,
                                       size_t bit_align) {
    const __m256 zero = _mm256_setzero_ps();
    for (int r = 0; r < channels * 9; ++r) {
        const ColRow cr(r, 3);
        for (int h = 1; h < height - 1; ++h) {
            const float *src = interior_row(im, height, width, cr, h);
            const size_t base = r * bit_align + static_cast<size_t>(h) * width;
            int w = 1;
            for (; w < width - 1 - 8; w += 8) {
                const __m256 gt = _mm256_cmp_ps(_mm256_loadu_ps(src + w), zero, _CMP_GT_OQ);
                or_8_bits(dst, base + w, static_cast<unsigned>(_mm256_movemask_ps(gt)));
            }
            for (; w < width - 1; ++w)
                if (src[w] > 0) set_bit(dst, base + w);
        }
    }
}

void interior_transposed(const float *im, int channels, int height, int width, float *dst, size_t ldb_align) {
    for (int r = 0; r < channels * 9; ++r) {
        const ColRow cr(r, 3);
        for (int h = 1; h < height - 1; ++h) {
            const float *src = interior_row(im, height, width, cr, h);
            for (int w = 1; w < width - 1; ++w) dst[(static_cast<size_t>(h) * width + w) * ldb_align + r] = src[w];
        }
    }
}

// The column layouts share one plan: the plain rule unless the image is same-size 3x3 (and, where the interior is
// vector code, the processor has AVX2 and FMA); then the interior without bounds tests and the border with them.
template <typename Store, typename Interior>
void im2col_layout(const float *data_im, int channels, int height, int width, int ksize, int stride, int pad,
                   bool needs_avx2, Store store, Interior interior) {
    if (!same_size_3x3(height, width, ksize, stride, pad) || (needs_avx2 && !cpu_has_fma_avx2())) {
        for_each_entry(data_im, channels, height, width, ksize, stride, pad, store);
        return;
    }
    interior();
    for_each_border_entry(data_im, channels, height, width, store);
}

}  // namespace

void activate_array_cpu_avx(float *x, int n, ACTIVATION a) {
    require_elementwise_activation(a, "activate_array_cpu_avx");
    if (a == LINEAR) return;
    if (a == LEAKY) {
        // The vector loop stops while 8 or fewer remain: those go one at a time.
        int i = cpu_has_fma_avx2() ? leaky_avx2(x, n) : 0;
        for (; i < n; ++i) x[i] = leaky_activate(x[i]);
        return;
    }
    for (int i = 0; i < n; ++i) x[i] = activate(x[i], a);
}

void forward_maxpool_layer_avx(const float *src, float *dst, int *indexes, int size, int w, int h, int out_w,
                               int out_h, int c, int pad, int stride, int batch) {
    const PoolGeometry g{size, w, h, stride, -pad / 2, -pad / 2};
    const bool avx = cpu_has_avx();
    const bool eight_wide = avx && stride == 1;
    const bool four_wide = avx && !eight_wide && size == 2 && stride == 2;
    const bool eight_by_two = four_wide && cpu_has_avx512();
    // Planes are independent: spread them over the threads when the output is large enough to pay for it.
    const long planes = static_cast<long>(c) * batch;
    const long min_planes = std::max(2L, (1L << 15) / std::max(1L, static_cast<long>(out_w) * out_h));
    parallel_for(
        planes,
        [&](long p) {
            const int b = static_cast<int>(p / c), k = static_cast<int>(p % c);
            const size_t plane_offset = static_cast<size_t>(k + c * b) * w * h;
            for (int i = 0; i < out_h; ++i) {
                const size_t out_row = static_cast<size_t>(out_w) * (i + static_cast<size_t>(out_h) * (k + c * b));
                for (int j = 0; j < out_w;) {
                    // A vector step only where every column it loads lies inside the input.
                    const int first = g.w_offset + j * stride;
                    if (eight_wide && j + 8 <= out_w && g.columns_inside(first, first + 7 + size - 1)) {
                        maxpool_8(g, src + plane_offset, i, j, dst + out_row + j);
                        j += 8;
                    } else if (eight_by_two && j + 8 <= out_w && g.columns_inside(first, first + 15)) {
                        maxpool_8x2(g, src + plane_offset, i, j, dst + out_row + j);
                        j += 8;
                    } else if (four_wide && j + 4 <= out_w && g.columns_inside(first, first + 7)) {
                        maxpool_4(g, src + plane_offset, i, j, dst + out_row + j);
                        j += 4;
                    } else {
                        maxpool_one(g, src, plane_offset, i, j, dst + out_row + j,
                                    indexes ? indexes + out_row + j : nullptr);
                        j += 1;
                    }
                }
            }
        },
        min_planes);
}

void im2col_cpu_avx(const float *data_im, int channels, int height, int width, int ksize, int stride, int pad,
                    float *data_col) {
    if (!same_size_3x3(height, width, ksize, stride, pad) || !cpu_has_fma_avx2()) {
        im2col_cpu(data_im, channels, height, width, ksize, stride, pad, data_col);
        return;
    }
    im2col_cpu_avx_aligned(data_im, channels, height, width, ksize, stride, pad, data_col, height * width);
}

void im2col_cpu_avx_aligned(const float *data_im, int channels, int height, int width, int ksize, int stride, int pad,
                            float *data_col, int bit_align) {
    const int width_col = (width + 2 * pad - ksize) / stride + 1;
    auto store = [&](int r, int h, int w, float v) {
        data_col[static_cast<size_t>(r) * bit_align + static_cast<size_t>(h) * width_col + w] = v;
    };
    im2col_layout(data_im, channels, height, width, ksize, stride, pad, true, store, [&] {
        interior_floats_avx2(data_im, channels, height, width, data_col, static_cast<size_t>(bit_align));
    });
}

void im2col_cpu_avx_bits(const float *data_im, int channels, int height, int width, int ksize, int stride, int pad,
                         unsigned char *data_col, int bit_align) {
    const int width_col = (width + 2 * pad - ksize) / stride + 1;
    auto store = [&](int r, int h, int w, float v) {
        if (v > 0) set_bit(data_col, static_cast<size_t>(r) * bit_align + static_cast<size_t>(h) * width_col + w);
    };
    im2col_layout(data_im, channels, height, width, ksize, stride, pad, true, store, [&] {
        interior_bits_avx2(data_im, channels, height, width, data_col, static_cast<size_t>(bit_align));
    });
}

void im2col_cpu_avx_transposed(const float *data_im, int channels, int height, int width, int ksize, int stride,
                               int pad, float *data_col, int ldb_align) {
    const int width_col = (width + 2 * pad - ksize) / stride + 1;
    auto store = [&](int r, int h, int w, float v) {
        data_col[(static_cast<size_t>(h) * width_col + w) * ldb_align + r] = v;
    };
    im2col_layout(data_im, channels, height, width, ksize, stride, pad, false, store, [&] {
        interior_transposed(data_im, channels, height, width, data_col, static_cast<size_t>(ldb_align));
    });
}
