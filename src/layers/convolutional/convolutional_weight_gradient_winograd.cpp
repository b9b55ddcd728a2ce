// The weight gradient of 3x3 stride-1 layers as Winograd's F(3x3, 2x2): the transposed form of the F(2x2, 3x3)
// forward transforms. Along one axis, a delta pair e0, e1 and the four inputs d0..d3 it reaches give the three
// taps w_k = e0 d_k + e1 d_(k+1) from four products of
//   input:  d0 - d2,  d1 + d2,  d2 - d1,  d1 - d3
//   delta:  e0,  (e0 + e1) / 2,  (e0 - e1) / 2,  -e1
// as  w0 = m0 + m1 + m2,  w1 = m1 - m2,  w2 = m1 + m2 + m3;  the same along the other axis makes 16 products.
#include "layers/convolutional/convolutional_weight_gradient_winograd.h"

#include "layers/convolutional/convolutional_weight_gradient_winograd_lanes.h"
#include "layers/convolutional/convolutional_weight_gradient_packed.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "core/cpu_features.h"
#include "core/parallel.h"
#include "math/gemm_fused.h"

namespace {

constexpr int kPlanes = 16;
constexpr long kChunkTiles = 128;
// The transformed planes of a run are kept to this many floats (32 MB) when runs grow past kChunkTiles blocks.
constexpr double kRunPlaneFloats = 8.0 * (1 << 20);
constexpr int kRows = 64;
constexpr long kRunPlanes = 8;

struct Shape {
    int batch, c, m, h, w;
    int tiles_x, tiles_y;
    long per_image, tiles;  // blocks per image and in the whole batch
    long in_plane, delta_plane;  // floats from one transformed plane to the next
};

// Element-wise steps of the transforms over whole rows of blocks (inlined into each processor's version).
__attribute__((always_inline)) inline void diff(float *__restrict d, const float *__restrict a,
                                                const float *__restrict b, int n) {
    for (int i = 0; i < n; ++i) d[i] = a[i] - b[i];
}
__attribute__((always_inline)) inline void sum(float *__restrict d, const float *__restrict a,
                                               const float *__restrict b, int n) {
    for (int i = 0; i < n; ++i) d[i] = a[i] + b[i];
}
__attribute__((always_inline)) inline void half_sum(float *__restrict d, const float *__restrict a,
                                                    const float *__restrict b, int n) {
    for (int i = 0; i < n; ++i) d[i] = 0.5f * (a[i] + b[i]);
}
__attribute__((always_inline)) inline void half_diff(float *__restrict d, const float *__restrict a,
                                                     const float *__restrict b, int n) {
    for (int i = 0; i < n; ++i) d[i] = 0.5f * (a[i] - b[i]);
}
__attribute__((always_inline)) inline void negate(float *__restrict d, const float *__restrict a, int n) {
    for (int i = 0; i < n; ++i) d[i] = -a[i];
}

// Rows of a map split into their even and odd columns, zeros past the width: even[k] = row[2k], odd[k] =
// row[2k + 1] for k < count, so that the blocks' transforms read whole vectors of blocks at once.
void split_row(const float *row, int w, int count, float *__restrict even, float *__restrict odd) {
    for (int k = 0; k < count; ++k) {
        even[k] = 2 * k < w ? row[2 * k] : 0.f;
        odd[k] = 2 * k + 1 < w ? row[2 * k + 1] : 0.f;
    }
}

// The 16 transformed values of every 4x4 input block of channel `ch` of image b: plane t, channel ch, block
// (b, ty, tx) at out[(t * C + ch) * tiles + b * per_image + ty * tiles_x + tx]. Rows and columns outside the
// image are zeros (the padding). `scratch` holds 8 * (tiles_x + 1) + 16 * tiles_x floats.
QX_TARGET_CLONES void transform_input(const Shape &s, const float *plane, long ch, long b, float *out, float *scratch) {
    const int width = s.tiles_x + 1, n = s.tiles_x;
    // Row i of a block row: input row 2ty - 1 + i from column -1, as even[i] (columns -1, 1, 3, ...) and odd[i]
    // (columns 0, 2, 4, ...): block tx reads even[tx], odd[tx], even[tx + 1], odd[tx + 1].
    float *even[4], *odd[4];
    for (int i = 0; i < 4; ++i) {
        even[i] = scratch + 2 * i * width;
        odd[i] = even[i] + width;
    }
    const long stride = s.in_plane;
    float *across = scratch + 8 * width;  // 16 rows of n: row transform q of input row i at (4i + q) n
    for (int ty = 0; ty < s.tiles_y; ++ty) {
        for (int i = 0; i < 4; ++i) {
            const int y = 2 * ty - 1 + i;
            if (y < 0 || y >= s.h) {
                std::fill(even[i], even[i] + width, 0.f);
                std::fill(odd[i], odd[i] + width, 0.f);
                continue;
            }
            const float *r = plane + (long)y * s.w;
            even[i][0] = 0.f;
            // Columns 2k - 1 and 2k.
            for (int k = 0; k < width; ++k) {
                if (k > 0) even[i][k] = 2 * k - 1 < s.w ? r[2 * k - 1] : 0.f;
                odd[i][k] = 2 * k < s.w ? r[2 * k] : 0.f;
            }
        }
        float *dst = out + ch * s.tiles + b * s.per_image + (long)ty * s.tiles_x;
        // Along the row first (whole rows of blocks at a time, for the vector units), then down the column.
        for (int i = 0; i < 4; ++i) {
            float *a = across + 4 * i * n;
            diff(a, even[i], even[i] + 1, n);
            sum(a + n, odd[i], even[i] + 1, n);
            diff(a + 2 * n, even[i] + 1, odd[i], n);
            diff(a + 3 * n, odd[i], odd[i] + 1, n);
        }
        for (int q = 0; q < 4; ++q) {
            const float *a0 = across + q * n, *a1 = a0 + 4 * n, *a2 = a1 + 4 * n, *a3 = a2 + 4 * n;
            diff(dst + (0 * 4 + q) * stride, a0, a2, n);
            sum(dst + (1 * 4 + q) * stride, a1, a2, n);
            diff(dst + (2 * 4 + q) * stride, a2, a1, n);
            diff(dst + (3 * 4 + q) * stride, a1, a3, n);
        }
    }
}

// The 16 transformed values of every 2x2 block of filter f's delta in image b, laid out as transform_input's
// (filters in place of channels). Rows and columns past the map's odd edge are zeros. `scratch` holds
// 12 * tiles_x floats.
QX_TARGET_CLONES void transform_delta(const Shape &s, const float *plane, long f, long b, float *out, float *scratch) {
    const long stride = s.delta_plane;
    const int n = s.tiles_x;
    float *x0 = scratch, *x1 = x0 + n, *y0 = x1 + n, *y1 = y0 + n;
    float *across = y1 + n;  // 8 rows of n: row transform q of delta row i at (4i + q) n
    for (int ty = 0; ty < s.tiles_y; ++ty) {
        const int y = 2 * ty;
        split_row(plane + (long)y * s.w, s.w, n, x0, x1);
        if (y + 1 < s.h) {
            split_row(plane + (long)(y + 1) * s.w, s.w, n, y0, y1);
        } else {
            std::fill(y0, y0 + n, 0.f);
            std::fill(y1, y1 + n, 0.f);
        }
        float *dst = out + f * s.tiles + b * s.per_image + (long)ty * s.tiles_x;
        const float *rows[2][2] = {{x0, x1}, {y0, y1}};
        for (int i = 0; i < 2; ++i) {
            float *g = across + 4 * i * n;
            std::copy(rows[i][0], rows[i][0] + n, g);
            half_sum(g + n, rows[i][0], rows[i][1], n);
            half_diff(g + 2 * n, rows[i][0], rows[i][1], n);
            negate(g + 3 * n, rows[i][1], n);
        }
        for (int q = 0; q < 4; ++q) {
            const float *g0 = across + q * n, *g1 = g0 + 4 * n;
            std::copy(g0, g0 + n, dst + (0 * 4 + q) * stride);
            half_sum(dst + (1 * 4 + q) * stride, g0, g1, n);
            half_diff(dst + (2 * 4 + q) * stride, g0, g1, n);
            negate(dst + (3 * 4 + q) * stride, g1, n);
        }
    }
}

}  // namespace

namespace {

// Images a run of the transforms and products takes. Each run reads and writes the 16 planes of products (m x c)
// once, and on several threads is two rounds of the threads; larger runs spend less on both but their transformed
// planes leave the caches. Runs of kChunkTiles blocks on one thread unless the products are 4 MB or more; else
// runs as large as kRunPlaneFloats of transformed planes allows. Whole images always; the cut does not change the
// bits (each product is one chain over the blocks in order). On an AMD EPYC (Zen 3, AVX2), the layers' backward
// (median of 5-6 alternating runs) against runs of kChunkTiles: on eight threads 128 -> 256 on 13x13 at batch 8
// 0.92-0.93, 256 -> 256 on 13x13 at batch 16 0.85-0.91, 256 -> 512 0.89, 128 -> 128 and 192 -> 128 on 26x26 0.91,
// 64 -> 64 on 52x52 level; on one thread 256 -> 256 0.93, 256 -> 512 0.90, but 128 -> 256 level and 128 -> 128
// and 192 -> 128 on 26x26 1.03-1.05 for two images a run against one.
long run_images(const layer &l, long per_image, int threads) {
    constexpr double kLargeProducts = 65536;  // m x c
    if (threads <= 1 && (double)l.n * l.c < kLargeProducts)
        return std::clamp((kChunkTiles + per_image - 1) / per_image, 1L, (long)l.batch);
    const double most = std::max<double>(kChunkTiles, kRunPlaneFloats / (kPlanes * (double)(l.c + l.n)));
    return std::clamp((long)(most / (double)per_image), 1L, (long)l.batch);
}

// p (16 planes of m x c products) = each plane's transformed delta times transformed input over the batch, with a
// channel (or filter) an item: the transforms write each channel's blocks as rows of its planes, and the multiply
// packs both sides plane by plane.
void products_by_channel(const layer &l, const float *input, float *p, const WinogradSideItems *side) {
    Shape s{l.batch, l.c, l.n, l.h, l.w, (l.w + 1) / 2, (l.h + 1) / 2, 0, 0, 0, 0};
    s.per_image = (long)s.tiles_x * s.tiles_y;
    // Runs of whole images at a time, so that their transformed planes stay in the caches between the transforms
    // and the multiplies (the whole batch's measured slower on the larger maps, written out to memory and read
    // back).
    const long chunk = run_images(l, s.per_image, parallel_threads());
    s.tiles = s.per_image * chunk;
    s.in_plane = skewed_plane((long)s.c * s.tiles);
    s.delta_plane = skewed_plane((long)s.m * s.tiles);
    // The calling thread's arrays, grown to the largest layer once; the workers get them by pointer.
    static thread_local std::vector<float> inputs, deltas;
    const size_t in_size = (size_t)kPlanes * s.in_plane, delta_size = (size_t)kPlanes * s.delta_plane;
    if (inputs.size() < in_size) inputs.resize(in_size);
    if (deltas.size() < delta_size) deltas.resize(delta_size);
    float *u = inputs.data(), *v = deltas.data();
    const long map = (long)s.h * s.w;

    for (long b0 = 0; b0 < s.batch; b0 += chunk) {
        const long images = std::min(chunk, (long)s.batch - b0);
        // Both transforms in one round of the threads (on eight threads 5-12 % faster than a round each on the
        // 26x26 layers): the input's channels, then the delta's filters.
        auto input_item = [&](long i) {
            static thread_local std::vector<float> rows;
            const size_t need = 8 * (size_t)(s.tiles_x + 1) + 16 * (size_t)s.tiles_x;
            if (rows.size() < need) rows.resize(need);
            const long b = i / s.c, ch = i % s.c;
            transform_input(s, input + ((b0 + b) * s.c + ch) * map, ch, b, u, rows.data());
        };
        auto delta_item = [&](long i) {
            static thread_local std::vector<float> rows;
            if (rows.size() < 12 * (size_t)s.tiles_x) rows.resize(12 * (size_t)s.tiles_x);
            const long b = i / s.m, f = i % s.m;
            transform_delta(s, l.delta + ((b0 + b) * s.m + f) * map, f, b, v, rows.data());
        };
        // Items of kRunPlanes channels (or filters) of every image of the run: each writes whole stretches of its
        // planes, where an item per channel and image wrote rows of a few blocks beside other threads' rows in the
        // same cache lines, and a round took thousands of items of a microsecond or two. On the benchmark
        // detector's training step at batch 8 on eight threads the backward measured 1-2 ms faster.
        const long in_runs = (s.c + kRunPlanes - 1) / kRunPlanes;
        const long delta_runs = (s.m + kRunPlanes - 1) / kRunPlanes;
        auto transform_item = [&](long r) {
            const bool in = r < in_runs;
            const long first = (in ? r : r - in_runs) * kRunPlanes;
            const long last = std::min(first + kRunPlanes, (long)(in ? s.c : s.m));
            for (long q = first; q < last; ++q)
                for (long b = 0; b < images; ++b)
                    if (in) input_item(b * s.c + q);
                    else delta_item(b * s.m + q);
        };
        // Each plane's sums: products (m x c) (+)= delta planes (m x blocks) times input planes transposed, run
        // after run. Items of a plane and a block of filters; the multiply inside runs on its item's thread, each
        // element a chain over the blocks in order, run after run, so the cut does not change the bits.
        const int blocks = (s.m + kRows - 1) / kRows, depth = (int)(images * s.per_image);
        auto product_item = [&](long i) {
            const long t = i / blocks;
            const int f0 = (int)(i % blocks) * kRows, rows = std::min(kRows, s.m - f0);
            gemm_fused_bt(rows, s.c, depth, v + t * s.delta_plane + f0 * s.tiles, (int)s.tiles,
                          u + t * s.in_plane, (int)s.tiles, p + (t * s.m + f0) * s.c, s.c, b0 > 0);
        };
        const long transforms = in_runs + delta_runs, products = (long)kPlanes * blocks;
        if (side && images == s.batch && parallel_threads() > 1) {
            // One loop: the transforms, the caller's items, then the multiplies, each waiting for every transform.
            std::atomic<long> transformed{0};
            parallel_for(transforms + side->count + products, [&](long i) {
                if (i < transforms) {
                    transform_item(i);
                    parallel_done(transformed);
                } else if (i < transforms + side->count) {
                    side->item(i - transforms);
                } else {
                    parallel_wait(transformed, transforms);
                    product_item(i - transforms - side->count);
                }
            });
            continue;
        }
        if (side && b0 == 0) parallel_for(side->count, side->item);
        parallel_for(transforms, transform_item);
        parallel_for(products, product_item);
    }
}

}  // namespace

double weight_gradient_winograd_scratch_floats(const layer &l, int threads) {
    const double tiles_x = (l.w + 1) / 2, per_image = tiles_x * ((l.h + 1) / 2);
    const double tiles = static_cast<double>(run_images(l, (long)per_image, threads)) * per_image + per_image;
    // The 16 planes of products, the transformed planes of a run of images (by channel or in lanes: both kept),
    // and each thread's rows of one transform.
    const double planes = 2.0 * kPlanes * (static_cast<double>(l.c) + l.n) * (tiles + 64);
    return static_cast<double>(kPlanes) * l.n * l.c + planes + std::max(threads, 1) * (40 * tiles_x + 64);
}

const float *weight_gradient_winograd_products(const layer &l, const float *input, const WinogradSideItems *side) {
    static thread_local std::vector<float> products;
    const size_t product_size = (size_t)kPlanes * l.n * l.c;
    if (products.size() < product_size) products.resize(product_size);
    float *p = products.data();
    // The lanes lay out transformed values of their own.
    if (weight_gradient_winograd_lanes_applies(l)) {
        if (side) parallel_for(side->count, side->item);
        weight_gradient_winograd_lanes(l, input, p);
    } else {
        products_by_channel(l, input, p, side);
    }
    return p;
}

// Back to 3x3 taps, added into the gradient.
void weight_gradient_winograd_filter(const layer &l, const float *p, long f) {
    const long plane = (long)l.n * l.c;
    for (int ch = 0; ch < l.c; ++ch) {
        const long at = f * l.c + ch;
        float h[3][4];
        for (int q = 0; q < 4; ++q) {
            const float m0 = p[(0 * 4 + q) * plane + at], m1 = p[(1 * 4 + q) * plane + at];
            const float m2 = p[(2 * 4 + q) * plane + at], m3 = p[(3 * 4 + q) * plane + at];
            h[0][q] = m0 + m1 + m2;
            h[1][q] = m1 - m2;
            h[2][q] = m1 + m2 + m3;
        }
        float *w = l.weight_updates + at * 9;
        for (int ky = 0; ky < 3; ++ky) {
            w[ky * 3 + 0] += h[ky][0] + h[ky][1] + h[ky][2];
            w[ky * 3 + 1] += h[ky][1] - h[ky][2];
            w[ky * 3 + 2] += h[ky][1] + h[ky][2] + h[ky][3];
        }
    }
}

void weight_gradient_winograd(const layer &l, const float *input) {
    const float *p = weight_gradient_winograd_products(l, input);
    parallel_for(l.n, [&](long f) { weight_gradient_winograd_filter(l, p, f); });
}
