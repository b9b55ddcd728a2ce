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
// Filters a product item takes: the multiply packs the item's input plane (its right side) once per item. On an
// AMD EPYC (Zen 3, AVX2), medians of 6-14 alternating runs of the backward against 64: on eight threads 128 -> 256
// on 13x13 0.955-0.977 (128: 0.955-0.977), 192 -> 128 and 128 -> 128 on 26x26 0.94 and 0.95, 256 -> 512 on 13x13
// 0.946, 256 -> 256 at batch 16 0.936, 64 -> 64 on 52x52 level; on four threads 0.949; on one 0.965-0.969.
constexpr int kRows = 256;
constexpr long kRunPlanes = 8;

struct Shape {
    int batch, c, m, h, w;
    int tiles_x, tiles_y;
    long per_image, tiles;  // blocks per image and in a run of images
    long in_plane, delta_plane;  // floats from one transformed plane to the next
};

// Element-wise steps of the input transform along a row of blocks (inlined into each processor's version).
__attribute__((always_inline)) inline void diff(float *__restrict d, const float *__restrict a,
                                                const float *__restrict b, int n) {
    for (int i = 0; i < n; ++i) d[i] = a[i] - b[i];
}
__attribute__((always_inline)) inline void sum(float *__restrict d, const float *__restrict a,
                                               const float *__restrict b, int n) {
    for (int i = 0; i < n; ++i) d[i] = a[i] + b[i];
}

// Rows of a map split into their even and odd columns, zeros past the width: even[k] = row[2k], odd[k] =
// row[2k + 1] for k < count, so that the blocks' transforms read whole vectors of blocks at once.
void split_row(const float *row, int w, int count, float *__restrict even, float *__restrict odd) {
    for (int k = 0; k < count; ++k) {
        even[k] = 2 * k < w ? row[2 * k] : 0.f;
        odd[k] = 2 * k + 1 < w ? row[2 * k + 1] : 0.f;
    }
}

// The transforms take a channel (or filter) of every image of a run and go through its blocks in groups of whole
// block rows of about kGatherBlocks blocks: each group's rows are first gathered (and transformed along the row)
// into arrays of the group's blocks, then transformed down the column in vector loops over the whole group. Block
// rows of a small map are only a few blocks (7 on 13x13), too short for the vector units on their own. On an AMD
// EPYC (Zen 3, AVX2), medians of 5-10 alternating runs against the transforms a block row at a time: the backward
// of 128 -> 256 on 13x13 at batch 8 0.92 on eight threads and 0.91 on one, 128 -> 128 on 26x26 0.92 and 256 -> 512
// on 13x13 0.975 on eight, 64 -> 64 on 52x52 0.98 on one; groups of 128 or 512 blocks measured level with 256.
constexpr long kGatherBlocks = 256;

long gather_rows(int tiles_x) { return std::max(1L, kGatherBlocks / tiles_x); }

// Floats of each thread's scratch for either transform.
size_t transform_scratch_floats(int tiles_x) {
    return 8 * (size_t)(tiles_x + 1) + 16 * (size_t)(gather_rows(tiles_x) * tiles_x);
}

// The calling thread's scratch for either transform, grown to the largest layer once.
float *thread_rows(const Shape &s) {
    static thread_local std::vector<float> rows;
    if (rows.size() < transform_scratch_floats(s.tiles_x)) rows.resize(transform_scratch_floats(s.tiles_x));
    return rows.data();
}

// Four planes of a group's n blocks from four of its gathered rows: op(s0[j], s1[j], s2[j], s3[j], d0[j], d1[j],
// d2[j], d3[j]) for every block j, as vector loops.
template <class Op>
__attribute__((always_inline)) inline void columns(float *__restrict d0, float *__restrict d1, float *__restrict d2,
                                                   float *__restrict d3, const float *__restrict s0,
                                                   const float *__restrict s1, const float *__restrict s2,
                                                   const float *__restrict s3, long n, Op op) {
    for (long j = 0; j < n; ++j) op(s0[j], s1[j], s2[j], s3[j], d0[j], d1[j], d2[j], d3[j]);
}

// The 16 transformed values of every 4x4 input block of channel `ch` of the run's images (image b's plane at
// `image` + b * image_stride): plane t, channel ch, block (b, ty, tx) at out[(t * C + ch) * tiles + b * per_image +
// ty * tiles_x + tx]. Rows and columns outside the image are zeros (the padding). `scratch` holds
// transform_scratch_floats.
QX_TARGET_CLONES void transform_input(const Shape &s, const float *image, long image_stride, long ch, long images,
                                      float *out, float *scratch) {
    const int width = s.tiles_x + 1, n = s.tiles_x;
    const long cap = gather_rows(s.tiles_x) * n;
    // Row i of a block row: input row 2ty - 1 + i from column -1, as even[i] (columns -1, 1, 3, ...) and odd[i]
    // (columns 0, 2, 4, ...): block tx reads even[tx], odd[tx], even[tx + 1], odd[tx + 1].
    float *even[4], *odd[4];
    for (int i = 0; i < 4; ++i) {
        even[i] = scratch + 2 * i * width;
        odd[i] = even[i] + width;
    }
    const long stride = s.in_plane;
    float *across = scratch + 8 * width;  // 16 rows of cap: row transform q of input row i at (4i + q) cap
    // Image b's block row ty is row b * tiles_y + ty of the run; its first block is row * tiles_x.
    const long run_rows = images * s.tiles_y;
    for (long r0 = 0; r0 < run_rows; r0 += gather_rows(s.tiles_x)) {
        const long rows = std::min(gather_rows(s.tiles_x), run_rows - r0);
        for (long r = r0; r < r0 + rows; ++r) {
            const float *plane = image + r / s.tiles_y * image_stride;
            const int ty = (int)(r % s.tiles_y);
            for (int i = 0; i < 4; ++i) {
                const int y = 2 * ty - 1 + i;
                if (y < 0 || y >= s.h) {
                    std::fill(even[i], even[i] + width, 0.f);
                    std::fill(odd[i], odd[i] + width, 0.f);
                    continue;
                }
                const float *row = plane + (long)y * s.w;
                even[i][0] = 0.f;
                // Columns 2k - 1 and 2k.
                for (int k = 0; k < width; ++k) {
                    if (k > 0) even[i][k] = 2 * k - 1 < s.w ? row[2 * k - 1] : 0.f;
                    odd[i][k] = 2 * k < s.w ? row[2 * k] : 0.f;
                }
            }
            for (int i = 0; i < 4; ++i) {
                float *a = across + 4 * i * cap + (r - r0) * n;
                diff(a, even[i], even[i] + 1, n);
                sum(a + cap, odd[i], even[i] + 1, n);
                diff(a + 2 * cap, even[i] + 1, odd[i], n);
                diff(a + 3 * cap, odd[i], odd[i] + 1, n);
            }
        }
        float *dst = out + ch * s.tiles + r0 * n;
        for (int q = 0; q < 4; ++q) {
            const float *a0 = across + q * cap, *a1 = a0 + 4 * cap, *a2 = a1 + 4 * cap, *a3 = a2 + 4 * cap;
            // Down the column: planes (4p + q) from the row transforms q of the four input rows.
            columns(dst + (0 * 4 + q) * stride, dst + (1 * 4 + q) * stride, dst + (2 * 4 + q) * stride,
                    dst + (3 * 4 + q) * stride, a0, a1, a2, a3, rows * n,
                    [](float t0, float t1, float t2, float t3, float &d0, float &d1, float &d2, float &d3)
                        __attribute__((always_inline)) {
                            d0 = t0 - t2;
                            d1 = t1 + t2;
                            d2 = t2 - t1;
                            d3 = t1 - t3;
                        });
        }
    }
}

// Along the row, transform q of a delta row's pair (e0, e1).
template <int Q>
__attribute__((always_inline)) inline float delta_along(float e0, float e1) {
    if constexpr (Q == 0) return e0;
    else if constexpr (Q == 1) return 0.5f * (e0 + e1);
    else if constexpr (Q == 2) return 0.5f * (e0 - e1);
    else return -e1;
}

// Along the row (q) and down the column at once: planes (4p + q) of a group's n blocks (d[p]) from their delta's
// top (x0, x1) and bottom (y0, y1) pairs.
template <int Q>
__attribute__((always_inline)) inline void delta_columns(float *const *d, const float *x0, const float *x1,
                                                         const float *y0, const float *y1, long n) {
    columns(d[0], d[1], d[2], d[3], x0, x1, y0, y1, n,
            [](float top0, float top1, float bottom0, float bottom1, float &d0, float &d1, float &d2, float &d3)
                __attribute__((always_inline)) {
                    const float g0 = delta_along<Q>(top0, top1), g1 = delta_along<Q>(bottom0, bottom1);
                    d0 = g0;
                    d1 = 0.5f * (g0 + g1);
                    d2 = 0.5f * (g0 - g1);
                    d3 = -g1;
                });
}

// The 16 transformed values of every 2x2 block of filter f's delta in the run's images, laid out as
// transform_input's (filters in place of channels). Rows and columns past the map's odd edge are zeros.
QX_TARGET_CLONES void transform_delta(const Shape &s, const float *image, long image_stride, long f, long images,
                                      float *out, float *scratch) {
    const long stride = s.delta_plane;
    const int n = s.tiles_x;
    const long cap = gather_rows(s.tiles_x) * n;
    float *x0 = scratch, *x1 = x0 + cap, *y0 = x1 + cap, *y1 = y0 + cap;
    // Image b's block row ty is row b * tiles_y + ty of the run; its first block is row * tiles_x.
    const long run_rows = images * s.tiles_y;
    for (long r0 = 0; r0 < run_rows; r0 += gather_rows(s.tiles_x)) {
        const long rows = std::min(gather_rows(s.tiles_x), run_rows - r0);
        for (long r = r0; r < r0 + rows; ++r) {
            const float *plane = image + r / s.tiles_y * image_stride;
            const int y = 2 * (int)(r % s.tiles_y);
            const long at = (r - r0) * n;
            split_row(plane + (long)y * s.w, s.w, n, x0 + at, x1 + at);
            if (y + 1 < s.h) {
                split_row(plane + (long)(y + 1) * s.w, s.w, n, y0 + at, y1 + at);
            } else {
                std::fill(y0 + at, y0 + at + n, 0.f);
                std::fill(y1 + at, y1 + at + n, 0.f);
            }
        }
        float *dst = out + f * s.tiles + r0 * n;
        const long count = rows * n;
        float *d[4][4];  // d[q][p]: plane 4p + q
        for (int p = 0; p < 4; ++p)
            for (int q = 0; q < 4; ++q) d[q][p] = dst + (p * 4 + q) * stride;
        delta_columns<0>(d[0], x0, x1, y0, y1, count);
        delta_columns<1>(d[1], x0, x1, y0, y1, count);
        delta_columns<2>(d[2], x0, x1, y0, y1, count);
        delta_columns<3>(d[3], x0, x1, y0, y1, count);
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
        auto input_item = [&](long ch) {
            transform_input(s, input + (b0 * s.c + ch) * map, (long)s.c * map, ch, images, u, thread_rows(s));
        };
        auto delta_item = [&](long f) {
            transform_delta(s, l.delta + (b0 * s.m + f) * map, (long)s.m * map, f, images, v, thread_rows(s));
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
                if (in) input_item(q);
                else delta_item(q);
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
    return static_cast<double>(kPlanes) * l.n * l.c + planes +
           std::max(threads, 1) * (static_cast<double>(transform_scratch_floats((int)tiles_x)) + 64);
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
