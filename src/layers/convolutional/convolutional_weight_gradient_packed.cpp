// The weight gradient of the convolution's host backward pass by the layers' fused multiply, the image's
// columns packed straight into its panels (or a 1x1 layer's input read in place): over the whole batch, in slices
// whose partial sums are added in an order fixed by the shape alone.
#include "layers/convolutional/convolutional_weight_gradient_packed.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <vector>

#include "core/cpu_features.h"
#include "core/lanes.h"
#include "core/parallel.h"
#include "layers/convolutional/convolutional_layer.h"
#include "math/gemm_fused.h"

#define QX_KERNEL_TARGET __attribute__((target("avx2")))
#include "math/transpose8_avx.h"

namespace {

// The column matrix of one image and group as the transposed right side of the weight gradient's multiply,
// packed straight from the image: element (position p, row j) of B is row j of the column matrix at position
// first + p (the value unroll_row writes), so the matrix is never written out whole.
struct TransposedColumns {
    const layer *l;
    const float *im;
    int first;  // position of the product's depth 0
};

// d[t] = base[offset[t]] for t < n: a loop the compiler turns into vector gathers.
__attribute__((always_inline)) inline void gather_taps(float *__restrict d, const float *__restrict base,
                                                       const int *__restrict offset, int n) {
    for (int t = 0; t < n; ++t) d[t] = base[offset[t]];
}

// Sixteen positions of a stride-1 row at once: 16 taps (offsets off[0..15] from base) of 16 consecutive
// positions are 16 contiguous input runs, transposed in registers so that position q's 16 tap values land at
// dst + q * nr. Copies only: the values are those of the gather. (The zero-masked forms: the plain ones trip a
// false uninitialised-value warning in GCC 12's headers.)
// With stride 2 the 16 positions read every other value of a run of 32 (the caller keeps all 32 inside the row).
__attribute__((target("avx512f"))) void transpose_taps16(const float *base, const int *off, float *dst, int nr,
                                                         bool stride2) {
    __m512 r[16], t[16];
    if (stride2) {
        const __m512i even = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
        for (int i = 0; i < 16; ++i)
            r[i] = _mm512_maskz_permutex2var_ps(0xffff, _mm512_loadu_ps(base + off[i]), even,
                                                _mm512_loadu_ps(base + off[i] + 16));
    } else {
        for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(base + off[i]);
    }
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_maskz_unpacklo_ps(0xffff, r[i], r[i + 1]);
        t[i + 1] = _mm512_maskz_unpackhi_ps(0xffff, r[i], r[i + 1]);
    }
    for (int i = 0; i < 16; i += 4) {
        r[i] = _mm512_maskz_shuffle_ps(0xffff, t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        r[i + 1] = _mm512_maskz_shuffle_ps(0xffff, t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        r[i + 2] = _mm512_maskz_shuffle_ps(0xffff, t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        r[i + 3] = _mm512_maskz_shuffle_ps(0xffff, t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int i = 0; i < 16; i += 8) {
        for (int j = 0; j < 4; ++j) {
            t[i + j] = _mm512_maskz_shuffle_f32x4(0xffff, r[i + j], r[i + j + 4], 0x88);
            t[i + j + 4] = _mm512_maskz_shuffle_f32x4(0xffff, r[i + j], r[i + j + 4], 0xdd);
        }
    }
    for (int j = 0; j < 8; ++j) {
        r[j] = _mm512_maskz_shuffle_f32x4(0xffff, t[j], t[j + 8], 0x88);
        r[j + 8] = _mm512_maskz_shuffle_f32x4(0xffff, t[j], t[j + 8], 0xdd);
    }
    for (int q = 0; q < 16; ++q) _mm512_storeu_ps(dst + (long)q * nr, r[q]);
}

// Eight positions and eight taps through AVX2 registers: transpose_taps16's work at half the width.
__attribute__((target("avx2"))) void transpose_taps8(const float *base, const int *off, float *dst, int nr,
                                                     bool stride2) {
    __m256 r[8];
    if (stride2) {
        for (int i = 0; i < 8; ++i) {
            // The even values of 16 in a row: within each 128-bit half, then the halves' pairs in order.
            const __m256 even = _mm256_shuffle_ps(_mm256_loadu_ps(base + off[i]), _mm256_loadu_ps(base + off[i] + 8),
                                                  _MM_SHUFFLE(2, 0, 2, 0));
            r[i] = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), _MM_SHUFFLE(3, 1, 2, 0)));
        }
    } else {
        for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(base + off[i]);
    }
    transpose8(r);
    for (int q = 0; q < 8; ++q) _mm256_storeu_ps(dst + (long)q * nr, r[q]);
}

// Positions a register transpose takes at a time: 16 on AVX-512; on AVX2 8, at stride 1 and at stride 2 from 64
// channels, else none. The same copies either way. Measured against the gathers at batch 8 on one thread (best of 8
// alternating runs of the backward with batch normalization): the 3x3 stride-1 layers of 16-64 channels 1.05x-1.15x
// faster; at stride 2, 64 into 128 filters on 52 -> 26 1.03x-1.05x and 128 into 256 on 26 -> 13 1.05x-1.2x faster,
// while 16 into 32 on 208 -> 104 and 32 into 64 on 104 -> 52 went from 1.08x faster to 1.08x slower between runs
// (a third run, best of 10: 32 into 64 1.15x slower, 16 into 32 even).
constexpr int kStride2TransposedChannels = 64;

int transpose_run(int stride, int channels) {
    if (cpu_has_avx512()) return 16;
    const bool takes = stride == 1 || (stride == 2 && channels >= kStride2TransposedChannels);
    return cpu_has_fma_avx2() && takes ? 8 : 0;
}

// Position by position: the nr values of a panel row are the taps j of one output position, gathered from the
// image through per-tap offsets (one gather of whole vectors where the kernel lies inside the image) and written
// contiguously. Built for the widest vectors the processor has; the values are copies, the same on any.
// Positions [first, first + kc) of image `im` go to depths 0 .. kc - 1 of `out`, whose panels lie `panel` floats
// apart.
QX_TARGET_CLONES void pack_position_range(
    const layer &l, const float *im, int first, int kc, int n0, int n1, int nr, float *out, long panel) {
    const TransposedColumns src{&l, im, first};
    const int taps = l.size * l.size, pad = l.pad * l.dilation, cols = n1 - n0;
    // Per tap j: its offset from the kernel's top-left input pixel, and its row and column shift.
    static thread_local std::vector<int> tap;
    if (tap.size() < 3 * (size_t)cols) tap.resize(3 * (size_t)cols);
    int *offset = tap.data(), *dy = offset + cols, *dx = dy + cols;
    for (int t = 0; t < cols; ++t) {
        const int j = n0 + t, ch = j / taps, ky = j % taps / l.size, kx = j % taps % l.size;
        dy[t] = ky * l.dilation - pad;
        dx[t] = kx * l.dilation - pad;
        offset[t] = (ch * l.h + dy[t]) * l.w + dx[t];
    }
    const int reach = (l.size - 1) * l.dilation - pad;  // the largest shift; the smallest is -pad
    const int panels = (cols + nr - 1) / nr;
    const int R = transpose_run(l.stride_x, l.c / l.groups);
    const bool runs = (l.stride_x == 1 || l.stride_x == 2) && R > 0;
    // Output columns up to here have kernels that end inside the image.
    const int inner_end = std::min(l.out_w, (l.w - 1 - reach) / l.stride_x + 1);
    for (int k = 0; k < kc; ++k) {
        const int p = src.first + k, oy = p / l.out_w, ox = p % l.out_w;
        // R positions of one output row whose kernels all lie inside the image (with stride 2, the 2R values the
        // transposes read): whole groups of R taps through register transposes, the rest gathered.
        // Near the end of the row's inner positions or of the block the run moves back to end there, writing
        // some positions a second time with the same values.
        const int avail = std::min(inner_end - ox, kc - k);
        const int back = std::max(0, R - avail);
        const int rk = k - back, rx = ox - back;
        if (runs && avail > 0 && rk >= 0 && rx >= 0) {
            const int iy = oy * l.stride_y, ix = rx * l.stride_x;
            if (iy - pad >= 0 && iy + reach < l.h && ix - pad >= 0 && ix + R * l.stride_x - 1 + reach < l.w) {
                const float *base = src.im + (long)iy * l.w + ix;
                for (int q = 0; q < panels; ++q) {
                    float *d = out + (long)q * panel + (long)rk * nr;
                    const int t0 = q * nr, t1 = std::min(cols, t0 + nr);
                    int t = t0;
                    if (R == 16)
                        for (; t + 16 <= t1; t += 16)
                            transpose_taps16(base, offset + t, d + (t - t0), nr, l.stride_x == 2);
                    else
                        for (; t + 8 <= t1; t += 8)
                            transpose_taps8(base, offset + t, d + (t - t0), nr, l.stride_x == 2);
                    for (int i = 0; i < R; ++i) {
                        float *di = d + (long)i * nr;
                        gather_taps(di + (t - t0), base + i * l.stride_x, offset + t, t1 - t);
                        for (int z = t1 - t0; z < nr; ++z) di[z] = 0.f;
                    }
                }
                k = rk + R - 1;
                continue;
            }
        }
        const int iy = oy * l.stride_y, ix = ox * l.stride_x;
        const bool inside = iy - pad >= 0 && iy + reach < l.h && ix - pad >= 0 && ix + reach < l.w;
        const float *base = src.im + (long)iy * l.w + ix;
        for (int q = 0; q < panels; ++q) {
            float *d = out + (long)q * panel + (long)k * nr;
            const int t0 = q * nr, t1 = std::min(cols, t0 + nr);
            if (inside) {
                gather_taps(d, base, offset + t0, t1 - t0);
            } else {
                for (int t = t0; t < t1; ++t) {
                    const int y = iy + dy[t], x = ix + dx[t];
                    d[t - t0] = y >= 0 && y < l.h && x >= 0 && x < l.w ? base[offset[t]] : 0.f;
                }
            }
            for (int t = t1 - t0; t < nr; ++t) d[t] = 0.f;
        }
    }
}

void pack_transposed_columns(const void *ctx, int k0, int kc, int n0, int n1, int nr, float *out) {
    const TransposedColumns &src = *static_cast<const TransposedColumns *>(ctx);
    pack_position_range(*src.l, src.im, src.first + k0, kc, n0, n1, nr, out, (long)kc * nr);
}

// The column matrices of every image of one group, one after the other along the depth: depth p is position
// p % n of image p / n (the whole batch's weight gradient as one multiply).
struct BatchColumns {
    const layer *l;
    const float *input;  // group j of image 0
    size_t image;        // floats from one image to the next
    int n;               // positions per image
};

void pack_batch_columns(const void *ctx, int k0, int kc, int n0, int n1, int nr, float *out) {
    const BatchColumns &src = *static_cast<const BatchColumns *>(ctx);
    const long panel = (long)kc * nr;
    for (int d = 0; d < kc;) {
        const int p = k0 + d, b = p / src.n, q = p % src.n, len = std::min(kc - d, src.n - q);
        pack_position_range(*src.l, src.input + b * src.image, q, len, n0, n1, nr, out + (long)d * nr, panel);
        d += len;
    }
}

// The image's columns packed two panels at a time, each pair multiplied while it is in L1: a whole block of them
// (256 positions by up to 480 taps, half a megabyte) went out to L2 and beyond before the register tiles read it
// back. On an AMD EPYC (Zen 3, AVX2) at batch 8 the layers' backward (medians of 12 alternating runs; the old build
// against itself 1.003-1.008): one thread 64 -> 128 at stride 2 on 52 -> 26 0.93 (a panel at a time 0.94, four
// 0.96), 128 -> 256 on 26 -> 13 0.97 (one 0.99, four 1.0), 32 -> 64 on 104 -> 52 0.97; eight threads 0.91, 0.85
// and 0.93; 64 -> 64 on 52x52 0.96 on both. The forward's stride-2 panels measured 1.03x-1.1x slower so (its
// packing's own start per call).
constexpr int kPackPanels = 2;

// c (m x k) += a (m x n) times the transposed column matrix of positions [p0, p1) (k x (p1 - p0)): from the image
// when `image` is set (packed as the multiply goes), else from `columns` (a 1x1 layer's input, row stride n).
void weight_product(int m, int k, int n, int p0, int p1, const float *a, const layer &l, const float *image,
                    const float *columns, float *c, int ldc, bool accumulate) {
    if (image) {
        const TransposedColumns src{&l, image, p0};
        const FusedSource columns_b{pack_transposed_columns, &src, nullptr, 0, kPackPanels};
        gemm_fused_source(m, k, p1 - p0, a + p0, n, columns_b, c, ldc, accumulate, nullptr);
    } else {
        gemm_fused_bt(m, k, p1 - p0, a + p0, n, columns + p0, n, c, ldc, accumulate);
    }
}

}  // namespace

namespace {

using Runs = BatchWeightRuns;

constexpr int kSliceColumns = 512, kMaxRuns = 16, kMaxSlicesPerImage = 16;
// Gradients of more values than this go through the multiply over the whole batch at once; up to it, in runs of
// images over the threads (on eight threads 1.2x-1.45x faster than one multiply over tiles of c for the benchmark
// detector's 13x13 and 26x26 layers of 128-256 filters; on one thread the partial sums cost 0-15% more).
constexpr long kRunsLimit = 1L << 20;

// Runs of blocks of `block` partial sums: their sums at most 4 MB, or kFewestRuns blocks where those are larger (at
// most 32 MB: a block is at most kRunsLimit), each written, then read to be added. On an AMD EPYC (Zen 3, AVX2),
// the 1x1 512 -> 256 layer on 13x13 at batch 16 (8 MB in 16 runs before): its backward on eight threads 0.94 of
// the time in 8 runs (median of 5 alternating runs), one thread level; with no floor under 4 MB, 128 -> 256 at
// stride 2 on 26 -> 13 went to 3 runs and measured 1.33x slower on eight threads.
int most_runs(size_t block) {
    constexpr long kPartialFloats = 1L << 20;
    constexpr int kFewestRuns = 8;
    const long fit = kPartialFloats / (long)std::max<size_t>(block, 1);
    return (int)std::min<long>(kMaxRuns, std::max<long>(kFewestRuns, fit));
}

Runs runs_of(const layer &l, int j, const float *input) {
    Runs r;
    r.m = l.n / l.groups;
    r.k = l.size * l.size * l.c / l.groups;
    r.n = l.out_w * l.out_h;
    const int cg = l.c / l.groups;
    r.block = (size_t)r.m * r.k;
    r.image = (size_t)l.groups * cg * l.h * l.w;
    r.deltas = (size_t)l.groups * r.m * r.n;
    r.im0 = input ? input + (size_t)j * cg * l.h * l.w : nullptr;
    r.delta0 = l.delta + (size_t)j * r.m * r.n;
    r.per = std::clamp(r.n / kSliceColumns, 1, kMaxSlicesPerImage);
    r.in_place_1x1 = l.size == 1 && l.stride_x == 1 && l.stride_y == 1 && l.dilation == 1 && l.pad == 0;
    r.slices = l.batch * r.per;
    r.runs = std::min(r.slices, most_runs(r.block));
    return r;
}

// Run g of r's slices into `into` (k columns a row): its first slice stored, the others added.
void run_slices(const layer &l, const Runs &r, long g, float *into) {
    const int s0 = (int)((long)r.slices * g / r.runs), s1 = (int)((long)r.slices * (g + 1) / r.runs);
    for (int s = s0; s < s1; ++s) {
        const int b = s / r.per, t = s % r.per;
        const int p0 = (int)((long)r.n * t / r.per), p1 = (int)((long)r.n * (t + 1) / r.per);
        const bool accumulate = r.runs == 1 || s != s0;
        // A plain 1x1 layer's column matrix is its input: multiplied in place, with the same chains.
        if (r.in_place_1x1)
            weight_product(r.m, r.k, r.n, p0, p1, r.delta0 + b * r.deltas, l, nullptr, r.im0 + b * r.image, into,
                           r.k, accumulate);
        else
            weight_product(r.m, r.k, r.n, p0, p1, r.delta0 + b * r.deltas, l, r.im0 + b * r.image, nullptr, into,
                           r.k, accumulate);
    }
}

}  // namespace

// The weight gradient of group j over the whole batch, its columns packed from the images (a 1x1 layer's are its
// input): c (m x k) += the sum over every image and position of delta times columns. A gradient too large for
// partial sums runs as one multiply whose depth is the whole batch's positions (the rows of delta laid end to end
// first), on the threads by tiles of c: each element's chain runs image after image as one image at a time would
// run it. A smaller one is cut into slices of whole images or parts of one, fixed by the shape alone; runs of
// consecutive slices go to the threads, each run into partial sums of its own, which are then added into c in
// run order: the same bits on every thread count.
void batch_weight_gradient(const layer &l, int j, const float *input, float *c) {
    const int m = l.n / l.groups, k = l.size * l.size * l.c / l.groups, n = l.out_w * l.out_h;
    const int cg = l.c / l.groups;
    const size_t block = (size_t)m * k, image = (size_t)l.groups * cg * l.h * l.w, deltas = (size_t)l.groups * m * n;
    const float *im0 = input + (size_t)j * cg * l.h * l.w;
    const float *delta0 = l.delta + (size_t)j * m * n;
    if ((long)block > kRunsLimit || omp_in_parallel()) {
        if (l.batch == 1) {
            weight_product(m, k, n, 0, n, delta0, l, im0, nullptr, c, k, true);
            return;
        }
        const long positions = (long)l.batch * n;
        static thread_local std::vector<float> rows;
        if (rows.size() < (size_t)m * positions) rows.resize((size_t)m * positions);
        float *r = rows.data();
        for_each_index((long)m * l.batch, worth_threads((long)m * positions), [&](long t) {
            const long i = t / l.batch, b = t % l.batch;
            const float *from = delta0 + b * deltas + i * n;
            std::copy(from, from + n, r + i * positions + b * n);
        });
        const BatchColumns src{&l, im0, image, n};
        gemm_fused_source(m, k, (int)positions, r, (int)positions, FusedSource{pack_batch_columns, &src}, c, k, true,
                          nullptr);
        return;
    }
    const Runs r = runs_of(l, j, input);
    if (r.runs == 1) {
        run_slices(l, r, 0, c);
        return;
    }
    if (parallel_threads() == 1) {
        // One thread: each run's partial sums added into c as soon as they are made, while they are in cache, in
        // one block reused: the additions of add_partials_in_order in the same order, so the same bits. The 1x1
        // 512 -> 256 layer on 13x13 at batch 16 (16 runs of 128K values): its backward 0.976 of the time (6
        // alternating runs, 0.96-0.99); 64 -> 128 at stride 2 and 1x1 256 -> 128 on 26x26 level.
        float *partial = gradient_partials(r.block);
        for (long g = 0; g < r.runs; ++g) {
            run_slices(l, r, g, partial);
            add_partials_in_order(c, partial, r.block, 1);
        }
        return;
    }
    float *partial = gradient_partials(r.block * r.runs);
    for_each_index(r.runs, true, [&](long g) { run_slices(l, r, g, partial + r.block * g); });
    add_partials_in_order(c, partial, r.block, r.runs);
}

BatchWeightRuns batch_weight_gradient_plan(const layer &l, const float *input) {
    if (l.groups != 1 || omp_in_parallel() || (long)l.n * l.size * l.size * l.c > kRunsLimit) {
        BatchWeightRuns none{};
        return none;
    }
    BatchWeightRuns r = runs_of(l, 0, input);
    if (r.runs < 2) r.runs = 0;
    return r;
}

void batch_weight_gradient_run(const layer &l, const BatchWeightRuns &plan, long run, float *partials) {
    run_slices(l, plan, run, partials + plan.block * run);
}

void batch_weight_gradient_finish(const layer &l, const BatchWeightRuns &plan, const float *partials) {
    add_partials_in_order(l.weight_updates, partials, plan.block, plan.runs);
}

namespace {

// add_partials_in_order's sums for values [begin, end) alone, on the calling thread.
void add_partials_range(float *c, const float *partial, size_t block, long count, size_t begin, size_t end) {
    constexpr size_t kRun = 1024;
    for (; begin < end; begin += kRun) {
        float *__restrict into = c + begin;
        const size_t len = std::min(end - begin, kRun);
        for (long s = 0; s < count; ++s) {
            const float *__restrict from = partial + block * s + begin;
            for (size_t i = 0; i < len; ++i) into[i] += from[i];
        }
    }
}

}  // namespace

// On eight threads of an AMD EPYC (Zen 3, AVX2), medians of the passes' medians over 10-12 alternating runs: the
// stride-2 layers' backward 128 -> 256 on 26 -> 13 0.92-0.955 of the time (the old form against itself 0.99-1.01),
// 64 -> 128 on 52 -> 26 0.98, 32 -> 64 on 104 -> 52 level; the 1x1 512 -> 256 layer at batch 16 0.96-0.97. Two
// pieces a thread (four measured the same).
BatchWeightRunsThenSums::BatchWeightRunsThenSums(const layer &l, const BatchWeightRuns &runs)
    : l_(l), runs_(runs), partials_(gradient_partials(runs.block * runs.runs)), pieces_(2L * parallel_threads()) {}

void BatchWeightRunsThenSums::run(long r) {
    batch_weight_gradient_run(l_, runs_, r, partials_);
    parallel_done(done_);
}

void BatchWeightRunsThenSums::piece(long p) {
    parallel_wait(done_, runs_.runs);
    // Whole lines of 16 floats a piece.
    const size_t lines = (runs_.block + 15) / 16;
    const size_t begin = std::min(runs_.block, lines * p / pieces_ * 16);
    const size_t end = std::min(runs_.block, lines * (p + 1) / pieces_ * 16);
    add_partials_range(l_.weight_updates, partials_, runs_.block, runs_.runs, begin, end);
}

double batch_weight_gradient_scratch_floats(const layer &l) {
    const double m = l.n / std::max(l.groups, 1), k = static_cast<double>(l.size) * l.size * l.c / std::max(l.groups, 1);
    const double positions = static_cast<double>(l.out_w) * l.out_h;
    // The whole batch's delta rows end to end for a gradient too large for partial sums, else the runs' partial
    // sums (at most most_runs blocks), and the column taps of a row of positions.
    const double rows = m * k > kRunsLimit && l.batch > 1 ? m * positions * l.batch : 0;
    const double partials = m * k > kRunsLimit ? 0 : m * k * most_runs(static_cast<size_t>(m * k));
    return std::max(rows, partials) + 3 * positions;
}

float *gradient_partials(size_t floats) {
    static thread_local std::vector<float> partials;
    if (partials.size() < floats) partials.resize(floats);
    return partials.data();
}

// c[i] += the partial sums of `count` blocks of `block` values, in block order (the same order on any thread count),
// in runs of elements per task: the workers take tasks one at a time through a shared counter. Within a run the
// blocks are added one after the other, each as a whole vector loop over the run, which stays in the core's
// nearest cache: every element still takes its sums in block order, where element by element the loads of the
// blocks (a block apart) went one at a time.

void add_partials_in_order(float *c, const float *partial, size_t block, long count) {
    constexpr long kRun = 1024;
    for_each_index(((long)block + kRun - 1) / kRun, worth_threads((long)block * count), [&](long r) {
        add_partials_range(c, partial, block, count, (size_t)r * kRun, std::min(block, (size_t)(r + 1) * kRun));
    });
}
