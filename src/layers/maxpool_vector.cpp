// The host max-pool forward at memory speed. Max is exact, so pooling rows first and then columns gives the same
// values as scanning each window; and because a row's maximum keeps the first of its equal values, and the
// column step takes a later row only when its maximum is strictly greater, the argmax is the first of the
// window's equal maxima in (row, column) order, as in the plain scan.
#include "layers/maxpool_vector.h"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <vector>

#include "core/cpu_features.h"
#include "core/lanes.h"
#include "math/lane_masks.h"
#include "math/maxpool_avx2.h"

#define QX_AVX512 __attribute__((target("avx512f")))

namespace {

// One plane's geometry: the window of output (i, j) starts at row i*sy - off and column j*sx - off.
struct Geometry {
    int w, h, out_w, out_h, size, sx, sy, off;
};

// One plane of one image: its input values, the flat index of its first value in the batch's input (the argmax
// counts from there), its output values and argmax indexes (null when not recorded).
struct Plane {
    const float *in;
    int base;
    float *out;
    int *idx;
};

// The plain rule for one candidate.
inline void take(float v, int at, float &best, int &best_at) {
    if (v > best) {
        best = v;
        best_at = at;
    }
}

// One output by the plain scan (the borders, and processors without AVX-512).
void pool_one(const Geometry &g, const Plane &p, int i, int j) {
    float best = -FLT_MAX;
    int best_at = -1;
    for (int n = 0; n < g.size; ++n) {
        const int y = i * g.sy - g.off + n;
        if (y < 0 || y >= g.h) continue;
        for (int m = 0; m < g.size; ++m) {
            const int x = j * g.sx - g.off + m;
            if (x < 0 || x >= g.w) continue;
            take(p.in[y * g.w + x], p.base + y * g.w + x, best, best_at);
        }
    }
    const int o = i * g.out_w + j;
    p.out[o] = best;
    if (p.idx) p.idx[o] = best_at;
}

// ---- 2x2 windows of stride 2 ----

QX_AVX512 inline __m512i lane_steps(int step) {
    return _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                              _mm512_set1_epi32(step));
}

// max(candidate, best) returns best on ties and NaN: the strictly-greater rule.
QX_AVX512 inline void take16(__m512 c, __m512 &best) { best = _mm512_maskz_max_ps(0xffff, c, best); }
QX_AVX512 inline void take16(__m512 c, __m512i at, __m512 &best, __m512i &best_at) {
    const __mmask16 greater = _mm512_cmp_ps_mask(c, best, _CMP_GT_OQ);
    best = _mm512_mask_mov_ps(best, greater, c);
    best_at = _mm512_mask_mov_epi32(best_at, greater, at);
}

// Outputs j .. j+outs-1 (outs <= 16) of one output row from the input columns x .. x+cols-1 (cols <= 32, all
// inside the row) of the window rows (null when outside the input). Columns past cols load as the lowest finite
// float, which never wins.
QX_AVX512 inline __attribute__((always_inline)) void pool2x2_16(const float *const rows[2], const int row_base[2],
                                                                 int x, int cols, int outs, float *out, int *idx) {
    const __m512i even = lane_steps(2), odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
    const __m512 lowest = _mm512_set1_ps(-FLT_MAX);
    const __mmask16 lo = first_lanes(cols), hi = first_lanes(cols - 16);
    __m512 best = lowest;
    __m512i best_at = _mm512_set1_epi32(-1);
    for (int n = 0; n < 2; ++n) {
        if (!rows[n]) continue;
        const __m512 a = _mm512_mask_loadu_ps(lowest, lo, rows[n] + x);
        const __m512 b = cols > 16 ? _mm512_mask_loadu_ps(lowest, hi, rows[n] + x + 16) : lowest;
        const __m512 left = _mm512_maskz_permutex2var_ps(0xffff, a, even, b);
        const __m512 right = _mm512_maskz_permutex2var_ps(0xffff, a, odd, b);
        if (!idx) {
            take16(left, best);
            take16(right, best);
            continue;
        }
        const __m512i at = _mm512_add_epi32(_mm512_set1_epi32(row_base[n] + x), even);
        take16(left, at, best, best_at);
        take16(right, _mm512_add_epi32(at, _mm512_set1_epi32(1)), best, best_at);
    }
    _mm512_mask_storeu_ps(out, first_lanes(outs), best);
    if (idx) _mm512_mask_storeu_epi32(idx, first_lanes(outs), best_at);
}

// The two input rows of output row i (null when outside the input) and the flat index of their first values.
void window_rows(const Geometry &g, const Plane &p, int i, const float *rows[2], int row_base[2]) {
    for (int n = 0; n < 2; ++n) {
        const int y = 2 * i - g.off + n;
        const bool inside = y >= 0 && y < g.h;
        rows[n] = inside ? p.in + y * g.w : nullptr;
        row_base[n] = p.base + y * g.w;
    }
}

// The masked forms: the plain ones trip a false uninitialised-value warning in GCC 12 headers.
QX_AVX512 inline __m512 max16(__m512 a, __m512 b) { return _mm512_maskz_max_ps(0xffff, a, b); }

// The first maxima of the pairs of columns of one row's 32 values a, b: NaN never wins (max returns its second
// operand when either is NaN, and `lowest` is none), and of equal values the even column's stays.
QX_AVX512 inline __attribute__((always_inline)) __m512 pair_maxima(__m512 a, __m512 b, __m512i even, __m512i odd,
                                                                   __m512 lowest) {
    const __m512 left = max16(_mm512_maskz_permutex2var_ps(0xffff, a, even, b), lowest);
    return max16(_mm512_maskz_permutex2var_ps(0xffff, a, odd, b), left);
}

// Output row i of an unpadded plane with both window rows inside the input, without indexes: whole vectors of
// 16 outputs from two whole vectors of each row, the rest under masks. Rows first, then the lower row only where
// strictly greater: the plain scan's first maximum in (row, column) order, signed zeros included.
QX_AVX512 inline __attribute__((always_inline)) void pool2x2_row(const float *r0, const float *r1, int w, int out_w,
                                                                 float *out) {
    // On wide maps the lines 4 KB ahead of the row pair (r1 follows r0) asked for now: the pool reads its input
    // once, from beyond L2 where a layer before has just written it, and waits on those lines otherwise.
    // Interleaved layer by layer in the small detector on one thread: its 104x104 pool 1.2x-1.25x faster (8 input
    // rows ahead: the same); on its 52x52 and 26x26 pools, within L2, the gain was lost in the noise.
    constexpr int kFetchAhead = 1024, kFetchWidth = 64;
    if (w >= kFetchWidth)
        for (int k = 0; k < 2 * w; k += 16)
            _mm_prefetch(reinterpret_cast<const char *>(r0 + kFetchAhead + k), _MM_HINT_T0);
    const __m512i even = lane_steps(2), odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
    const __m512 lowest = _mm512_set1_ps(-FLT_MAX);
    int j = 0;
    for (; 2 * j + 32 <= w && j + 16 <= out_w; j += 16) {
        const int x = 2 * j;
        const __m512 top = pair_maxima(_mm512_loadu_ps(r0 + x), _mm512_loadu_ps(r0 + x + 16), even, odd, lowest);
        const __m512 bottom = pair_maxima(_mm512_loadu_ps(r1 + x), _mm512_loadu_ps(r1 + x + 16), even, odd, lowest);
        _mm512_storeu_ps(out + j, max16(bottom, top));
    }
    if (j >= out_w) return;
    const int x = 2 * j;
    const __mmask16 lo = first_lanes(w - x), hi = first_lanes(w - x - 16);
    const __m512 top = pair_maxima(_mm512_mask_loadu_ps(lowest, lo, r0 + x),
                                   _mm512_mask_loadu_ps(lowest, hi, r0 + x + 16), even, odd, lowest);
    const __m512 bottom = pair_maxima(_mm512_mask_loadu_ps(lowest, lo, r1 + x),
                                      _mm512_mask_loadu_ps(lowest, hi, r1 + x + 16), even, odd, lowest);
    _mm512_mask_storeu_ps(out + j, first_lanes(out_w - j), max16(bottom, top));
}

// A whole plane in one vector routine: the constants of the windows made once rather than once per sixteen
// outputs, and no call per sixteen outputs (a tenth to a quarter of the small detector's 2x2 pools on one thread).
QX_AVX512 void pool2x2_vector_plane(const Geometry &g, const Plane &p) {
    if (g.off == 0 && !p.idx) {
        // Inference on an unpadded plane: every window row lies inside the input but the last one of an odd
        // height, which the general walk takes.
        const int inside = std::min(g.out_h, g.h / 2);
        for (int i = 0; i < inside; ++i) {
            const float *r0 = p.in + static_cast<long>(2 * i) * g.w;
            pool2x2_row(r0, r0 + g.w, g.w, g.out_w, p.out + static_cast<long>(i) * g.out_w);
        }
        for (int i = inside; i < g.out_h; ++i) {
            const float *rows[2];
            int row_base[2];
            window_rows(g, p, i, rows, row_base);
            for (int j = 0; j < g.out_w; j += 16)
                pool2x2_16(rows, row_base, 2 * j, std::min(32, g.w - 2 * j), std::min(16, g.out_w - j),
                           p.out + i * g.out_w + j, nullptr);
        }
        return;
    }
    int first = 0;
    while (first < g.out_w && 2 * first - g.off < 0) ++first;
    for (int i = 0; i < g.out_h; ++i) {
        const float *rows[2];
        int row_base[2];
        window_rows(g, p, i, rows, row_base);
        for (int j = 0; j < first; ++j) pool_one(g, p, i, j);
        float *out = p.out + i * g.out_w;
        int *idx = p.idx ? p.idx + i * g.out_w : nullptr;
        for (int j = first; j < g.out_w; j += 16) {
            const int x = 2 * j - g.off;
            pool2x2_16(rows, row_base, x, std::min(32, g.w - x), std::min(16, g.out_w - j), out + j,
                       idx ? idx + j : nullptr);
        }
    }
}

// ---- separable: the maxima of the window rows, then of the columns ----

// Per thread (grown once, kept): one input row with the lowest finite float on both sides, so that every window
// reads its values without bounds checks (a border value never wins), and each input row's window maxima and
// their input indexes, rows padded to whole vectors.
struct Scratch {
    std::vector<float> row, value;
    std::vector<int> at;
};
thread_local Scratch scratch;

int padded_width(const Geometry &g) { return (g.out_w + 15) / 16 * 16; }

// The row maxima of one row, from its bordered copy (entry k is column k - off), for windows j < count.
void row_maxima_plain(const Geometry &g, const float *row, int first_at, int count, float *value, int *at) {
    for (int j = 0; j < count; ++j) {
        float best = -FLT_MAX;
        int best_at = -1;
        for (int m = 0; m < g.size; ++m) take(row[j * g.sx + m], first_at + j * g.sx + m, best, best_at);
        value[j] = best;
        if (at) at[j] = best_at;
    }
}

#define QX_AVX512_INLINE QX_AVX512 inline __attribute__((always_inline))

QX_AVX512_INLINE void row_maxima_16_body(const Geometry &g, const float *row, int first_at, int count, float *value,
                                         int *at) {
    const __m512i steps = lane_steps(g.sx);
    for (int j = 0; j < count; j += 16) {
        __m512 best = _mm512_set1_ps(-FLT_MAX);
        __m512i best_at = _mm512_set1_epi32(-1);
        for (int m = 0; m < g.size; ++m) {
            const int k = j * g.sx + m;
            // The masked gather: the plain one trips a false uninitialised-value warning in GCC 12 headers.
            const __m512 c = g.sx == 1 ? _mm512_loadu_ps(row + k)
                                       : _mm512_mask_i32gather_ps(_mm512_set1_ps(-FLT_MAX), 0xffff,
                                                                  _mm512_add_epi32(steps, _mm512_set1_epi32(k)), row, 4);
            if (at) take16(c, _mm512_add_epi32(steps, _mm512_set1_epi32(first_at + k)), best, best_at);
            else take16(c, best);
        }
        _mm512_storeu_ps(value + j, best);
        if (at) _mm512_storeu_si512(at + j, best_at);
    }
}

// Output row i from the row maxima of its window rows.
QX_AVX512_INLINE void column_maxima_16_body(const Geometry &g, const Scratch &s, int stride, bool with_at, int i,
                                            float *out, int *idx) {
    for (int j = 0; j < g.out_w; j += 16) {
        __m512 best = _mm512_set1_ps(-FLT_MAX);
        __m512i best_at = _mm512_set1_epi32(-1);
        for (int n = 0; n < g.size; ++n) {
            const int y = i * g.sy - g.off + n;
            if (y < 0 || y >= g.h) continue;
            const std::size_t o = static_cast<std::size_t>(y) * stride + j;
            const __m512 c = _mm512_loadu_ps(s.value.data() + o);
            if (with_at) take16(c, _mm512_loadu_si512(s.at.data() + o), best, best_at);
            else take16(c, best);
        }
        const __mmask16 keep = first_lanes(g.out_w - j);
        _mm512_mask_storeu_ps(out + j, keep, best);
        if (with_at) _mm512_mask_storeu_epi32(idx + j, keep, best_at);
    }
}

void column_maxima_plain(const Geometry &g, const Scratch &s, int stride, bool with_at, int i, float *out, int *idx) {
    for (int j = 0; j < g.out_w; ++j) {
        float best = -FLT_MAX;
        int best_at = -1;
        for (int n = 0; n < g.size; ++n) {
            const int y = i * g.sy - g.off + n;
            if (y < 0 || y >= g.h) continue;
            const std::size_t o = static_cast<std::size_t>(y) * stride + j;
            take(s.value[o], with_at ? s.at[o] : -1, best, best_at);
        }
        out[j] = best;
        if (with_at) idx[j] = best_at;
    }
}

// Input row y with the lowest float on both sides (entry k is column k - off), by whole vectors: the buffer holds
// `length` rounded up to a vector plus the row's reach past it.
QX_AVX512_INLINE void border_row_16(const Geometry &g, const float *row, float *bordered, std::size_t length) {
    const __m512 lowest = _mm512_set1_ps(-FLT_MAX);
    for (std::size_t k = 0; k < length; k += 16) _mm512_storeu_ps(bordered + k, lowest);
    int x = 0;
    for (; x + 16 <= g.w; x += 16) _mm512_storeu_ps(bordered + g.off + x, _mm512_loadu_ps(row + x));
    const __mmask16 rest = first_lanes(g.w - x);
    _mm512_mask_storeu_ps(bordered + g.off + x, rest, _mm512_maskz_loadu_ps(rest, row + x));
}

// A whole plane in one vector routine: the bordered rows made by vector stores rather than value by value, and no
// call per row (about an eighth of the time of a spatial pyramid's pools on 16 x 16 planes).
QX_AVX512 void pool_separable_vector_plane(const Geometry &g, const Plane &p, Scratch &s, int stride,
                                           std::size_t bordered) {
    const bool with_at = p.idx != nullptr;
    for (int y = 0; y < g.h; ++y) {
        border_row_16(g, p.in + y * g.w, s.row.data(), bordered);
        float *value = s.value.data() + static_cast<std::size_t>(y) * stride;
        int *at = with_at ? s.at.data() + static_cast<std::size_t>(y) * stride : nullptr;
        row_maxima_16_body(g, s.row.data(), p.base + y * g.w - g.off, stride, value, at);
    }
    for (int i = 0; i < g.out_h; ++i)
        column_maxima_16_body(g, s, stride, with_at, i, p.out + i * g.out_w, with_at ? p.idx + i * g.out_w : nullptr);
}

void pool_separable(const Geometry &g, const Plane &p, bool vector) {
    Scratch &s = scratch;
    const int stride = padded_width(g);
    const std::size_t maxima = static_cast<std::size_t>(g.h) * stride;
    const std::size_t bordered = static_cast<std::size_t>(stride - 1) * g.sx + g.size;
    const bool with_at = p.idx != nullptr;
    if (s.value.size() < maxima) s.value.resize(maxima);
    if (with_at && s.at.size() < maxima) s.at.resize(maxima);
    // Room for the vector copy: whole vectors of the border and the row's full width past its offset.
    const std::size_t room = std::max(bordered, static_cast<std::size_t>(g.off) + g.w) + 16;
    if (s.row.size() < room) s.row.resize(room);
    if (vector) return pool_separable_vector_plane(g, p, s, stride, bordered);
    if (!with_at && g.sx == 1 && cpu_has_fma_avx2())
        return maxpool_stride1_plane_avx2(p.in, g.w, g.h, g.size, g.sy, g.off, g.out_w, g.out_h, p.out, s.row.data(),
                                          s.value.data(), stride);
    for (int y = 0; y < g.h; ++y) {
        const float *row = p.in + y * g.w;
        for (std::size_t k = 0; k < bordered; ++k) {
            const long x = static_cast<long>(k) - g.off;
            s.row[k] = x >= 0 && x < g.w ? row[x] : -FLT_MAX;
        }
        float *value = s.value.data() + static_cast<std::size_t>(y) * stride;
        int *at = with_at ? s.at.data() + static_cast<std::size_t>(y) * stride : nullptr;
        const int first_at = p.base + y * g.w - g.off;
        row_maxima_plain(g, s.row.data(), first_at, g.out_w, value, at);
    }
    for (int i = 0; i < g.out_h; ++i) {
        float *out = p.out + i * g.out_w;
        int *idx = with_at ? p.idx + i * g.out_w : nullptr;
        column_maxima_plain(g, s, stride, with_at, i, out, idx);
    }
}

}  // namespace

void forward_maxpool_spatial(const layer &l, const float *input) {
    const Geometry g{l.w, l.h, l.out_w, l.out_h, l.size, l.stride_x, l.stride_y, l.pad / 2};
    const bool vector = cpu_has_avx512() != 0;
    const bool two_by_two = g.size == 2 && g.sx == 2 && g.sy == 2;
    const long planes = static_cast<long>(l.batch) * l.c;
    const long in_plane = static_cast<long>(g.w) * g.h, out_plane = static_cast<long>(g.out_w) * g.out_h;
    // Small planes go to the threads in groups, so that handing out an item costs little next to its work.
    const long group = std::max(1L, 8192 / std::max(1L, in_plane));
    for_each_index((planes + group - 1) / group, worth_threads(planes * (in_plane + out_plane)), [&](long item) {
        for (long q = item * group; q < std::min(planes, (item + 1) * group); ++q) {
            const Plane p{input + q * in_plane, static_cast<int>(q * in_plane), l.output + q * out_plane,
                          l.indexes ? l.indexes + q * out_plane : nullptr};
            if (two_by_two && vector) {
                pool2x2_vector_plane(g, p);
            } else if (two_by_two) {
                // With AVX2, the rows of unpadded windows inside the input 8 outputs at a time; the rest by the scan.
                const int inside = g.off == 0 && cpu_has_fma_avx2() ? std::min(g.out_h, g.h / 2) : 0;
                if (inside) maxpool2x2_rows_avx2(p.in, g.w, g.out_w, inside, p.base, p.out, p.idx);
                for (int i = inside; i < g.out_h; ++i)
                    for (int j = 0; j < g.out_w; ++j) pool_one(g, p, i, j);
            } else {
                pool_separable(g, p, vector);
            }
        }
    });
}

void forward_maxpool_depth(const layer &l, const float *input) {
    const long rows = static_cast<long>(l.batch) * l.h;
    for_each_index(rows, worth_threads(rows * l.w * l.c), [&](long r) {
        const int b = static_cast<int>(r / l.h), i = static_cast<int>(r % l.h);
        for (int g = 0; g < l.out_c; ++g)
            for (int j = 0; j < l.w; ++j) {
                const int out_index = j + l.w * (i + l.h * (g + l.out_c * b));
                float best = -FLT_MAX;
                int best_at = -1;
                for (int k = g; k < l.c; k += l.out_c) {
                    const int in_index = j + l.w * (i + l.h * (k + l.c * b));
                    take(input[in_index], in_index, best, best_at);
                }
                l.output[out_index] = best;
                if (l.indexes) l.indexes[out_index] = best_at;
            }
    });
}
