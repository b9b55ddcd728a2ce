// The weight gradient of 3x3 layers of few channels, the lanes of each register one filter's sum: for every output
// position, the delta of 16 filters (a vector) times the input pixel one tap reads (broadcast), added into the
// register of that tap. The multiply this replaces packs the column matrix (nine values per input pixel) and
// reads it back for only 16 to 64 filters; here a task writes each image's delta transposed (position by position)
// and its input rows with the padding around them, once, and the taps read shifted pixels of those rows.
#include "layers/convolutional/convolutional_weight_gradient_lanes.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "core/cpu_features.h"
#include "core/lanes.h"
#include "core/parallel.h"
#include "layers/convolutional/convolutional_weight_gradient_packed.h"

#define QX_KERNEL_TARGET __attribute__((target("avx512f")))
#include "math/transpose16_avx512.h"

namespace {


// Parts of an image's output rows, each a task with partial sums of its own; maps narrower than kWideMap take the
// whole image as one task (cut in four, its tasks measured slower than the multiply on 26x26 maps, whole faster
// on one thread and no slower on eight: fewer halo rows laid out and fewer partial sums stored).
constexpr int kParts = 4, kWideMap = 52;

struct Sizes {
    int c, m, k;      // channels, filters, taps per filter (9c)
    int s, ow;        // stride, output columns
    int wp;           // a padded input row: a zero, the row, a zero
    int rows, rows_in;  // output rows of the task and the input rows they reach
};

// One output row of 16 filters (plane floats apart) position by position: to[ox * m + i] = from[i * plane + ox].
// Copies only, in register transposes of 16 positions at a time.
QX_KERNEL_TARGET void transpose_delta_row(const float *from, size_t plane, int ow, int m, float *to) {
    int ox = 0;
    for (; ox + 16 <= ow; ox += 16) {
        __m512 r[16];
        for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(from + i * plane + ox);
        transpose16(r);
        for (int q = 0; q < 16; ++q) _mm512_storeu_ps(to + (size_t)(ox + q) * m, r[q]);
    }
    for (; ox < ow; ++ox)
        for (int i = 0; i < 16; ++i) to[(size_t)ox * m + i] = from[i * plane + ox];
}

// Output rows [y0, y1) of image b: the delta position by position (d[p * m + f]) and the input rows they reach,
// padded (x[(ch * rows_in + i) * wp + 1 + column], zero at both ends and for rows outside the image), then a
// zero area as large as a channel's rows for the tap groups past 3c.
void lay_out(const layer &l, const Sizes &z, const float *im, const float *delta, int y0, float *d, float *x) {
    const size_t out_plane = (size_t)l.out_h * l.out_w;
    for (int r = 0; r < z.rows; ++r)
        for (int f0 = 0; f0 < z.m; f0 += 16)
            transpose_delta_row(delta + f0 * out_plane + (size_t)(y0 + r) * z.ow, out_plane, z.ow, z.m,
                                d + (size_t)r * z.ow * z.m + f0);
    const int first = y0 * z.s - l.pad;
    for (int ch = 0; ch < z.c; ++ch)
        for (int i = 0; i < z.rows_in; ++i) {
            float *row = x + ((size_t)ch * z.rows_in + i) * z.wp;
            const int y = first + i;
            row[0] = 0.f;
            std::fill(row + 1 + l.w, row + z.wp, 0.f);
            if (y < 0 || y >= l.h) std::fill(row + 1, row + 1 + l.w, 0.f);
            else std::copy(im + ((size_t)ch * l.h + y) * l.w, im + ((size_t)ch * l.h + y + 1) * l.w, row + 1);
        }
    std::fill(x + (size_t)z.c * z.rows_in * z.wp, x + (size_t)(z.c + 1) * z.rows_in * z.wp, 0.f);
}

// The sums of filters [f0, f0 + 16F) and tap groups [g0, g0 + G) over the task's positions, in position order
// from zero, into sums (m x k). Group g is channel g / 3, kernel row g % 3; its three taps read the pixel at the
// position's top-left corner and the two to its right. Groups past 3c read the zero area.
template <int F, int G>
__attribute__((target("avx512f"))) void tap_block(const Sizes &z, const float *d, const float *x, int f0, int g0,
                                                  float *sums) {
    const float *base[G];
    for (int g = 0; g < G; ++g) {
        const int group = g0 + g;
        base[g] = group < 3 * z.c ? x + ((size_t)(group / 3) * z.rows_in + group % 3) * z.wp
                                  : x + (size_t)z.c * z.rows_in * z.wp;
    }
    __m512 acc[F][3 * G];
    for (int i = 0; i < F; ++i)
        for (int t = 0; t < 3 * G; ++t) acc[i][t] = _mm512_setzero_ps();
    for (int r = 0; r < z.rows; ++r) {
        const float *dr = d + (size_t)r * z.ow * z.m + f0;
        const long row = (long)r * z.s * z.wp;
        for (int ox = 0; ox < z.ow; ++ox) {
            const long at = row + (long)ox * z.s;
            __m512 dv[F];
            for (int i = 0; i < F; ++i) dv[i] = _mm512_loadu_ps(dr + (size_t)ox * z.m + 16 * i);
            for (int g = 0; g < G; ++g)
                for (int kx = 0; kx < 3; ++kx) {
                    const __m512 v = _mm512_set1_ps(base[g][at + kx]);
                    for (int i = 0; i < F; ++i) acc[i][3 * g + kx] = _mm512_fmadd_ps(dv[i], v, acc[i][3 * g + kx]);
                }
        }
    }
    alignas(64) float lanes[16];
    for (int t = 0; t < 3 * G; ++t) {
        const int j = 3 * g0 + t;
        if (j >= z.k) break;
        for (int i = 0; i < F; ++i) {
            _mm512_store_ps(lanes, acc[i][t]);
            for (int q = 0; q < 16; ++q) sums[(size_t)(f0 + 16 * i + q) * z.k + j] = lanes[q];
        }
    }
}

// Register blocks of 24 accumulators: F vectors of filters by 8 / F groups of three taps.
template <int F>
void filter_block(const Sizes &z, const float *d, const float *x, int f0, float *sums) {
    constexpr int G = 8 / F;
    for (int g0 = 0; g0 < 3 * z.c; g0 += G) tap_block<F, G>(z, d, x, f0, g0, sums);
}

// Every filter, in blocks of up to four vectors.
void task_sums(const Sizes &z, const float *d, const float *x, float *sums) {
    for (int f0 = 0; f0 < z.m; f0 += 64) {
        const int vectors = std::min(4, (z.m - f0) / 16);
        if (vectors == 4) filter_block<4>(z, d, x, f0, sums);
        else if (vectors == 3) filter_block<3>(z, d, x, f0, sums);
        else if (vectors == 2) filter_block<2>(z, d, x, f0, sums);
        else filter_block<1>(z, d, x, f0, sums);
    }
}

}  // namespace

namespace {

int parts_of(const layer &l) { return std::min(l.out_w < kWideMap ? 1 : kParts, l.out_h); }

size_t block_of(const layer &l) { return (size_t)l.n * 9 * l.c; }

}  // namespace

long weight_gradient_lanes_tasks(const layer &l) { return (long)l.batch * parts_of(l); }

float *weight_gradient_lanes_partials(const layer &l) {
    return gradient_partials(block_of(l) * (size_t)weight_gradient_lanes_tasks(l));
}

void weight_gradient_lanes_task(const layer &l, const float *input, long task, float *partials) {
    const int parts = parts_of(l);
    const int b = (int)(task / parts), part = (int)(task % parts);
    const int y0 = (int)((long)l.out_h * part / parts), y1 = (int)((long)l.out_h * (part + 1) / parts);
    Sizes z;
    z.c = l.c;
    z.m = l.n;
    z.k = 9 * l.c;
    z.s = l.stride_x;
    z.ow = l.out_w;
    z.wp = l.w + 2;
    z.rows = y1 - y0;
    z.rows_in = (z.rows - 1) * z.s + 3;
    static thread_local std::vector<float> d, x;
    d.resize((size_t)z.rows * z.ow * z.m);
    x.resize((size_t)(z.c + 1) * z.rows_in * z.wp);
    const float *im = input + (size_t)b * l.c * l.h * l.w;
    const float *delta = l.delta + (size_t)b * l.n * l.out_h * l.out_w;
    lay_out(l, z, im, delta, y0, d.data(), x.data());
    task_sums(z, d.data(), x.data(), partials + block_of(l) * task);
}

double weight_gradient_lanes_scratch_floats(const layer &l, int threads) {
    // A task's delta rows and its input rows with their padding: at most an image's outputs and inputs.
    const double task = static_cast<double>(l.outputs) + static_cast<double>(l.c + 1) * (l.h + 2) * (l.w + 2);
    return static_cast<double>(block_of(l)) * weight_gradient_lanes_tasks(l) + std::max(threads, 1) * task;
}

void weight_gradient_lanes_finish(const layer &l, const float *partials) {
    // Task after task, in image and part order, onto what the gradient already holds.
    add_partials_in_order(l.weight_updates, partials, block_of(l), weight_gradient_lanes_tasks(l));
}

void weight_gradient_lanes(const layer &l, const float *input) {
    float *all = weight_gradient_lanes_partials(l);
    parallel_for(weight_gradient_lanes_tasks(l), [&](long task) { weight_gradient_lanes_task(l, input, task, all); });
    weight_gradient_lanes_finish(l, all);
}
