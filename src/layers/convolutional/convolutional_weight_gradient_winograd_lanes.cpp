// The Winograd weight gradient (convolutional_weight_gradient_winograd.cpp) with 16 channels, or 16 filters, in the
// lanes of each vector: every block's 16 transformed values are written block by block, a channel's (or filter's)
// values next to each other (plane t holds block after block, each a row of every channel), so that each plane's
// products are a multiply of two row-major matrices read as they lie: per block, vectors of 16 channels times a
// filter's value broadcast. Nothing is packed. The layout with one channel per item wrote rows of a few blocks
// into 16 planes and had the multiply pack both sides for a depth of only a run's blocks, which cost as much as
// the products themselves.
//
// The transforms are the same arithmetic as the other layout's, so the transformed values are the same bits; each
// product is one chain of multiply-adds over the blocks in order, run after run, whatever the thread count.
#include "layers/convolutional/convolutional_weight_gradient_winograd_lanes.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/cpu_features.h"
#include "core/parallel.h"

#define QX_KERNEL_TARGET __attribute__((target("avx512f")))
#include "math/transpose16_avx512.h"

namespace {

constexpr int kPlanes = 16;
// Blocks of a run (whole images): the run's transformed planes stay in the caches for its products.
constexpr long kRunTiles = 128;
// A product item's register tile: kFilters filters by kVectors vectors of 16 channels.
constexpr int kFilters = 6, kVectors = 4;
// Transform items a thread should have at least, in each run.
constexpr long kItemsPerThread = 4;
// A block's row of channels (or filters) a vector longer than their count: rows a power of two apart put one
// product item's reads into a few cache sets only.
constexpr int kRowPad = 16;

struct Dims {
    int c, m, h, w, tiles_x, tiles_y;
    long per_image, tiles;  // blocks per image and per run
    long u_plane, v_plane;  // floats from one transformed plane to the next
    int u_row, v_row;       // floats from one block's row of channels (or of filters) to the next
};

// Row `row` of 16 planes (`plane` floats apart) as `width` pixels of 16 lanes from pixel `lead` on: pixel lead + x
// holds column x of every plane; the pixels before and past the row are zeros.
QX_KERNEL_TARGET void row_to_lanes(const float *row, size_t plane, int w, int lead, int width, float *dst) {
    const __m512 zero = _mm512_setzero_ps();
    for (int p = 0; p < lead; ++p) _mm512_storeu_ps(dst + (size_t)p * 16, zero);
    int x = 0;
    for (; x + 16 <= w; x += 16) {
        __m512 r[16];
        for (int j = 0; j < 16; ++j) r[j] = _mm512_loadu_ps(row + j * plane + x);
        transpose16(r);
        for (int q = 0; q < 16; ++q) _mm512_storeu_ps(dst + (size_t)(lead + x + q) * 16, r[q]);
    }
    for (; x < w; ++x) {
        alignas(64) float v[16];
        for (int j = 0; j < 16; ++j) v[j] = row[j * plane + x];
        _mm512_storeu_ps(dst + (size_t)(lead + x) * 16, _mm512_load_ps(v));
    }
    for (int p = lead + w; p < width; ++p) _mm512_storeu_ps(dst + (size_t)p * 16, zero);
}

float *line_aligned(float *p) { return p + (64 - (reinterpret_cast<uintptr_t>(p) & 63)) / 4 % 16; }

QX_KERNEL_TARGET inline __m512 negated(__m512 a) {
    return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(a), _mm512_set1_epi32((int)0x80000000u)));
}

// Block row ty of 16 channels of one image (`image` at the first of them): the 4x4 input blocks from row 2ty - 1
// and column -1 (zeros outside), each transformed into 16 vectors, plane (4p + q) for the column transform p of
// the row transforms q, stored at u + plane * u_plane + block * u_row. `rows` holds 4 * (2 tiles_x + 2) * 16
// floats.
QX_KERNEL_TARGET void input_blocks(const Dims &d, const float *image, int ty, float *u, float *rows) {
    const int width = 2 * d.tiles_x + 2;
    const size_t plane = (size_t)d.h * d.w;
    for (int i = 0; i < 4; ++i) {
        const int y = 2 * ty - 1 + i;
        float *r = rows + (size_t)i * width * 16;
        if (y < 0 || y >= d.h) std::fill(r, r + (size_t)width * 16, 0.f);
        else row_to_lanes(image + (size_t)y * d.w, plane, d.w, 1, width, r);
    }
    for (int tx = 0; tx < d.tiles_x; ++tx) {
        __m512 a[4][4];
        for (int i = 0; i < 4; ++i) {
            const float *p = rows + ((size_t)i * width + 2 * tx) * 16;
            const __m512 d0 = _mm512_loadu_ps(p), d1 = _mm512_loadu_ps(p + 16);
            const __m512 d2 = _mm512_loadu_ps(p + 32), d3 = _mm512_loadu_ps(p + 48);
            a[i][0] = _mm512_sub_ps(d0, d2);
            a[i][1] = _mm512_add_ps(d1, d2);
            a[i][2] = _mm512_sub_ps(d2, d1);
            a[i][3] = _mm512_sub_ps(d1, d3);
        }
        float *dst = u + (size_t)tx * d.u_row;
        for (int q = 0; q < 4; ++q) {
            _mm512_storeu_ps(dst + (0 * 4 + q) * d.u_plane, _mm512_sub_ps(a[0][q], a[2][q]));
            _mm512_storeu_ps(dst + (1 * 4 + q) * d.u_plane, _mm512_add_ps(a[1][q], a[2][q]));
            _mm512_storeu_ps(dst + (2 * 4 + q) * d.u_plane, _mm512_sub_ps(a[2][q], a[1][q]));
            _mm512_storeu_ps(dst + (3 * 4 + q) * d.u_plane, _mm512_sub_ps(a[1][q], a[3][q]));
        }
    }
}

// Block row ty of 16 filters' delta of one image: the 2x2 blocks from row 2ty (zeros past the map's odd edge), each
// transformed into 16 vectors, stored at v + plane * v_plane + block * v_row. `rows` holds 2 * 2 tiles_x * 16
// floats.
QX_KERNEL_TARGET void delta_blocks(const Dims &d, const float *delta, int ty, float *v, float *rows) {
    const int width = 2 * d.tiles_x;
    const size_t plane = (size_t)d.h * d.w;
    for (int i = 0; i < 2; ++i) {
        const int y = 2 * ty + i;
        float *r = rows + (size_t)i * width * 16;
        if (y >= d.h) std::fill(r, r + (size_t)width * 16, 0.f);
        else row_to_lanes(delta + (size_t)y * d.w, plane, d.w, 0, width, r);
    }
    const __m512 half = _mm512_set1_ps(0.5f);
    for (int tx = 0; tx < d.tiles_x; ++tx) {
        __m512 g[2][4];
        for (int i = 0; i < 2; ++i) {
            const float *p = rows + ((size_t)i * width + 2 * tx) * 16;
            const __m512 e0 = _mm512_loadu_ps(p), e1 = _mm512_loadu_ps(p + 16);
            g[i][0] = e0;
            g[i][1] = _mm512_mul_ps(half, _mm512_add_ps(e0, e1));
            g[i][2] = _mm512_mul_ps(half, _mm512_sub_ps(e0, e1));
            g[i][3] = negated(e1);
        }
        float *dst = v + (size_t)tx * d.v_row;
        for (int q = 0; q < 4; ++q) {
            _mm512_storeu_ps(dst + (0 * 4 + q) * d.v_plane, g[0][q]);
            _mm512_storeu_ps(dst + (1 * 4 + q) * d.v_plane, _mm512_mul_ps(half, _mm512_add_ps(g[0][q], g[1][q])));
            _mm512_storeu_ps(dst + (2 * 4 + q) * d.v_plane, _mm512_mul_ps(half, _mm512_sub_ps(g[0][q], g[1][q])));
            _mm512_storeu_ps(dst + (3 * 4 + q) * d.v_plane, negated(g[1][q]));
        }
    }
}

// p (F filters by V vectors of channels, rows pc apart) = its value (or zero when starting) plus the sum over the
// run's blocks, in order, of filter values (v, rows m apart) times channel values (u, rows c apart).
template <int F, int V>
QX_KERNEL_TARGET void products(const float *v, int m, const float *u, int c, long tiles, float *p, int pc, bool add) {
    __m512 acc[F][V];
    for (int i = 0; i < F; ++i)
        for (int j = 0; j < V; ++j)
            acc[i][j] = add ? _mm512_loadu_ps(p + (size_t)i * pc + 16 * j) : _mm512_setzero_ps();
    for (long t = 0; t < tiles; ++t) {
        __m512 b[V];
        for (int j = 0; j < V; ++j) b[j] = _mm512_loadu_ps(u + (size_t)t * c + 16 * j);
        for (int i = 0; i < F; ++i) {
            const __m512 a = _mm512_set1_ps(v[(size_t)t * m + i]);
            for (int j = 0; j < V; ++j) acc[i][j] = _mm512_fmadd_ps(a, b[j], acc[i][j]);
        }
    }
    for (int i = 0; i < F; ++i)
        for (int j = 0; j < V; ++j) _mm512_storeu_ps(p + (size_t)i * pc + 16 * j, acc[i][j]);
}

using Products = void (*)(const float *, int, const float *, int, long, float *, int, bool);

template <int V, int... F>
constexpr std::array<Products, sizeof...(F)> row_of(std::integer_sequence<int, F...>) {
    return {products<F + 1, V>...};
}

// kTable[v - 1][f - 1]: f filters by v vectors of channels.
template <int... V>
constexpr std::array<std::array<Products, kFilters>, sizeof...(V)> table_of(std::integer_sequence<int, V...>) {
    return {row_of<V + 1>(std::make_integer_sequence<int, kFilters>{})...};
}

constexpr auto kTable = table_of(std::make_integer_sequence<int, kVectors>{});

Products products_for(int filters, int vectors) { return kTable[vectors - 1][filters - 1]; }

}  // namespace

bool weight_gradient_winograd_lanes_applies(const layer &l) {
    // At batch 8 (bench_conv_weight_gradient, train_step_time): 1.3x-1.55x faster on one thread than a channel at a
    // time; on eight threads even for 128 channels of 128 filters at 26x26 and 256 of 256 at 13x13. With more
    // channels than filters, up to twice as many (192 into 128 at 26x26, 256 into 128 at 13x13 and 26x26, 384 into
    // 256 at 13x13): 1.3x-2x faster on one thread and on eight (best of alternating runs).
    return l.c % 16 == 0 && l.n % 16 == 0 && l.c <= 2 * l.n && cpu_has_avx512();
}

void weight_gradient_winograd_lanes(const layer &l, const float *input, float *p) {
    Dims d{l.c, l.n, l.h, l.w, (l.w + 1) / 2, (l.h + 1) / 2, 0, 0, 0, 0, l.c + kRowPad, l.n + kRowPad};
    d.per_image = (long)d.tiles_x * d.tiles_y;
    const long run = std::clamp((kRunTiles + d.per_image - 1) / d.per_image, 1L, (long)l.batch);
    d.tiles = d.per_image * run;
    d.u_plane = skewed_plane(d.tiles * d.u_row);
    d.v_plane = skewed_plane(d.tiles * d.v_row);
    // The calling thread's arrays, grown to the largest layer once; the workers get them by pointer.
    static thread_local std::vector<float> inputs, deltas;
    // Aligned to whole cache lines: every block's 16 channels of a plane are then one line, and the items that
    // write neighbouring blocks of channels (on other threads) share none.
    if (inputs.size() < (size_t)kPlanes * d.u_plane + 16) inputs.resize((size_t)kPlanes * d.u_plane + 16);
    if (deltas.size() < (size_t)kPlanes * d.v_plane + 16) deltas.resize((size_t)kPlanes * d.v_plane + 16);
    float *u = line_aligned(inputs.data()), *v = line_aligned(deltas.data());
    const size_t map = (size_t)d.h * d.w;
    const int channel_blocks = d.c / 16, filter_blocks = d.m / 16;
    const int column_blocks = (d.c / 16 + kVectors - 1) / kVectors;

    for (long b0 = 0; b0 < l.batch; b0 += run) {
        const long images = std::min(run, (long)l.batch - b0);
        // Items of a band of block rows of 16 channels (or filters) of one image: the input's, then the delta's.
        // The bands are cut only to give every thread a few items (the transforms do not depend on the cut).
        const long per_band = channel_blocks + filter_blocks;
        const int bands = (int)std::clamp((kItemsPerThread * parallel_threads() + images * per_band - 1) /
                                              (images * per_band),
                                          1L, (long)d.tiles_y);
        parallel_for(images * bands * per_band, [&](long i) {
            static thread_local std::vector<float> rows;
            const size_t need = 4 * (size_t)(2 * d.tiles_x + 2) * 16;
            if (rows.size() < need) rows.resize(need);
            const long b = i / (bands * per_band);
            const int band = (int)(i / per_band % bands), k = (int)(i % per_band);
            for (int ty = d.tiles_y * band / bands; ty < d.tiles_y * (band + 1) / bands; ++ty) {
                const long block = b * d.per_image + (long)ty * d.tiles_x;
                if (k < channel_blocks)
                    input_blocks(d, input + ((b0 + b) * d.c + 16L * k) * map, ty, u + block * d.u_row + 16 * k,
                                 rows.data());
                else
                    delta_blocks(d, l.delta + ((b0 + b) * d.m + 16L * (k - channel_blocks)) * map, ty,
                                 v + block * d.v_row + 16 * (k - channel_blocks), rows.data());
            }
        });
        // Items of a plane and a block of channels, each taking every block of filters in turn: one item reads
        // the same channels' values for all of them from its core's own caches. (An item per block of filters
        // too measured 1.3x slower on eight threads: the items of one block of channels, on different cores, each
        // brought its values over.)
        const long tiles = images * d.per_image;
        parallel_for((long)kPlanes * column_blocks, [&](long i) {
            const long t = i / column_blocks;
            const int c0 = (int)(i % column_blocks) * kVectors * 16, vectors = std::min(kVectors, (d.c - c0) / 16);
            for (int f0 = 0; f0 < d.m; f0 += kFilters)
                products_for(std::min(kFilters, d.m - f0), vectors)(v + t * d.v_plane + f0, d.v_row,
                                                                    u + t * d.u_plane + c0, d.u_row, tiles,
                                                                    p + (t * d.m + f0) * d.c + c0, d.c, b0 > 0);
        });
    }
}
