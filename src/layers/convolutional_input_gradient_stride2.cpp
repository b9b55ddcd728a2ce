// The input gradient of 3x3 stride-2 pad-1 layers as the transposed convolution itself: every input pixel gathers
// the deltas of the outputs that read it. Split by the parity of its row and column, a pixel is reached by a fixed
// set of one, two or four taps, and the pixels of one parity along a row read consecutive output columns, so 16 of
// them fill a register and each filter's delta row is one vector load. The multiply and col2im this replaces write
// and read back a column matrix nine values per output position, for a layer of only 8 to 32 channels.
//
// The sums are those of the multiply and col2im, bit for bit: for every tap reaching a pixel, one chain of fused
// multiply-adds over the filters in increasing order, started from zero (the fused multiply's order), then the
// taps added into the pixel one after the other in col2im's order (kernel row, then kernel column). By default
// the tasks sum by output phase instead (convolutional_input_gradient_stride2_phases.cpp): one chain per pixel
// over every tap and filter, in an order of its own.
#include "layers/convolutional_input_gradient_stride2.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "core/cpu_features.h"
#include "core/parallel.h"
#include "layers/convolutional_input_gradient_stride2_phases.h"
#include "math/gemm_fused.h"

namespace {

std::atomic<bool> stride2_gradient{true};

// Channels of a task, input rows of a task.
constexpr int kChannels = 8, kRows = 8;

struct Sizes {
    int cg, m, h, w, oh, ow;
    size_t out_plane;
    int lanes;  // a parity's pixels along a row, padded to whole triples of vectors
};

// The phase pixels i of a row of parity px whose tap column kx lies inside the output: the output column is
// i + (px + 1 - kx) / 2, for i below the returned limit.
int phase_limit(const Sizes &z, int px, int kx) {
    const int pixels = px == 0 ? (z.w + 1) / 2 : z.w / 2;
    return std::min(pixels, z.ow - (px + 1 - kx) / 2);
}

// Lanes of a vector starting at phase pixel i0 below limit.
inline __mmask16 lanes_below(int limit, int i0) {
    const int n = std::clamp(limit - i0, 0, 16);
    return (__mmask16)((1u << n) - 1u);
}

// acc (kChannels rows of z.lanes) += the sums of tap (ky, kx) over output row oy for the pixels of parity px:
// per pixel and channel one chain over the filters from zero, then one addition (masked where the tap leaves
// the output, so those pixels keep their bits). w: this tap's weights, filter by filter, kChannels each. Three
// vectors at a time (each broadcast weight feeds three multiply-adds), then two or one for the rest of the row:
// the lanes past its end cost as much as the ones in it.
template <int V>
__attribute__((target("avx512f"), always_inline)) inline void tap_vectors(const Sizes &z, const float *w,
                                                                         const float *row, int limit, int i0,
                                                                         float *acc) {
    __mmask16 mask[V];
    __m512 t[V][kChannels];
    for (int v = 0; v < V; ++v) {
        mask[v] = lanes_below(limit, i0 + 16 * v);
        for (int c = 0; c < kChannels; ++c) t[v][c] = _mm512_setzero_ps();
    }
    for (int f = 0; f < z.m; ++f) {
        const float *d = row + f * z.out_plane + i0;
        __m512 dv[V];
        for (int v = 0; v < V; ++v) dv[v] = _mm512_maskz_loadu_ps(mask[v], d + 16 * v);
        const float *wf = w + (size_t)f * kChannels;
        for (int c = 0; c < kChannels; ++c) {
            const __m512 wv = _mm512_set1_ps(wf[c]);
            for (int v = 0; v < V; ++v) t[v][c] = _mm512_fmadd_ps(wv, dv[v], t[v][c]);
        }
    }
    for (int c = 0; c < kChannels; ++c)
        for (int v = 0; v < V; ++v) {
            float *a = acc + (size_t)c * z.lanes + i0 + 16 * v;
            const __m512 old = _mm512_loadu_ps(a);
            _mm512_storeu_ps(a, _mm512_mask_add_ps(old, mask[v], old, t[v][c]));
        }
}

__attribute__((target("avx512f"))) void add_tap(const Sizes &z, const float *w, const float *delta, int oy, int px,
                                                int kx, float *acc) {
    const int limit = phase_limit(z, px, kx), off = (px + 1 - kx) / 2;
    const float *row = delta + (size_t)oy * z.ow + off;
    int i0 = 0;
    for (; i0 + 32 < limit; i0 += 48) tap_vectors<3>(z, w, row, limit, i0, acc);
    if (i0 + 16 < limit) tap_vectors<2>(z, w, row, limit, i0, acc);
    else if (i0 < limit) tap_vectors<1>(z, w, row, limit, i0, acc);
}

// A row of w pixels split into its even (e) and odd (o) columns, or joined back from them.
__attribute__((target("avx512f"))) void split_row(const float *row, int w, float *e, float *o) {
    const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odds = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    int x = 0;
    for (; x + 32 <= w; x += 32) {
        const __m512 a = _mm512_loadu_ps(row + x), b = _mm512_loadu_ps(row + x + 16);
        _mm512_storeu_ps(e + x / 2, _mm512_permutex2var_ps(a, evens, b));
        _mm512_storeu_ps(o + x / 2, _mm512_permutex2var_ps(a, odds, b));
    }
    for (; x < w; ++x) (x % 2 ? o : e)[x / 2] = row[x];
}

__attribute__((target("avx512f"))) void join_row(const float *e, const float *o, int w, float *row) {
    const __m512i low = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i high = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    int x = 0;
    for (; x + 32 <= w; x += 32) {
        const __m512 a = _mm512_loadu_ps(e + x / 2), b = _mm512_loadu_ps(o + x / 2);
        _mm512_storeu_ps(row + x, _mm512_permutex2var_ps(a, low, b));
        _mm512_storeu_ps(row + x + 16, _mm512_permutex2var_ps(a, high, b));
    }
    for (; x < w; ++x) row[x] = (x % 2 ? o : e)[x / 2];
}

// Input rows [y0, y1) of channels [c0, c0 + kChannels) of one image and group. w: the group's weights by tap,
// filter and channel (w[(tap * m + f) * cg + ch]); delta: the image's m output planes; prev: its cg input planes.
void gather_rows(const Sizes &z, const float *w, const float *delta, float *prev, int c0, int y0, int y1,
                 bool store) {
    static thread_local std::vector<float> work, taps;
    if (work.size() < 2 * (size_t)kChannels * z.lanes) work.assign(2 * (size_t)kChannels * z.lanes, 0.f);
    if (taps.size() < 9 * (size_t)z.m * kChannels) taps.resize(9 * (size_t)z.m * kChannels);
    // The block's channels of every tap, filter by filter, next to each other for the broadcasts.
    for (int tap = 0; tap < 9; ++tap)
        for (int f = 0; f < z.m; ++f)
            for (int c = 0; c < kChannels; ++c)
                taps[((size_t)tap * z.m + f) * kChannels + c] = w[((size_t)tap * z.m + f) * z.cg + c0 + c];
    float *even = work.data(), *odd = even + (size_t)kChannels * z.lanes;
    const size_t plane = (size_t)z.h * z.w;
    for (int y = y0; y < y1; ++y) {
        for (int c = 0; c < kChannels; ++c) {
            float *e = even + (size_t)c * z.lanes, *o = odd + (size_t)c * z.lanes;
            if (store) {
                std::fill(e, e + z.lanes, 0.f);
                std::fill(o, o + z.lanes, 0.f);
            } else {
                split_row(prev + (c0 + c) * plane + (size_t)y * z.w, z.w, e, o);
            }
        }
        for (int ky = 0; ky < 3; ++ky) {
            const int reach = y + 1 - ky;  // twice the output row when the tap row reaches this input row
            if (reach < 0 || reach % 2 || reach / 2 >= z.oh) continue;
            const float *wk = taps.data() + (size_t)ky * 3 * z.m * kChannels;
            add_tap(z, wk + (size_t)z.m * kChannels, delta, reach / 2, 0, 1, even);
            add_tap(z, wk, delta, reach / 2, 1, 0, odd);
            add_tap(z, wk + 2 * (size_t)z.m * kChannels, delta, reach / 2, 1, 2, odd);
        }
        for (int c = 0; c < kChannels; ++c)
            join_row(even + (size_t)c * z.lanes, odd + (size_t)c * z.lanes, z.w,
                     prev + (c0 + c) * plane + (size_t)y * z.w);
    }
}

}  // namespace

bool input_gradient_stride2_applies(const layer &l) {
    // Measured against the multiply and col2im at batch 8 (bench_conv_input_gradient_stride2): faster for 16 and
    // 32 channels of 32 filters on 104-column output rows; slower for 64 filters (the multiply's register blocks
    // reuse more, and col2im's share shrinks) and on rows of 52 columns or fewer (a row's parity fills its last
    // vector only partly).
    const int cg = l.c / l.groups;
    return stride2_gradient.load(std::memory_order_relaxed) && l.size == 3 && l.stride_x == 2 && l.stride_y == 2 &&
           l.pad == 1 && l.dilation == 1 && cg % kChannels == 0 && cg <= 32 && l.n / l.groups <= 32 &&
           l.out_w >= 64 && cpu_has_avx512() && gemm_fused_kernel() == FusedKernel::kAvx512 && !omp_in_parallel();
}

namespace {

Sizes sizes_of(const layer &l) {
    Sizes z{l.c / l.groups, l.n / l.groups, l.h, l.w, l.out_h, l.out_w, (size_t)l.out_h * l.out_w, 0};
    z.lanes = (int)((l.w / 2 + 1 + 47) / 48 * 48);
    return z;
}

}  // namespace

const float *input_gradient_stride2_weights(const layer &l) {
    const int cg = l.c / l.groups, m = l.n / l.groups;
    // Each group's weights by tap, filter and channel.
    static thread_local std::vector<float> by_tap;
    if (by_tap.size() < (size_t)l.nweights) by_tap.resize(l.nweights);
    float *wt = by_tap.data();
    const size_t per_group = (size_t)l.nweights / l.groups;
    for (int j = 0; j < l.groups; ++j)
        for (int f = 0; f < m; ++f)
            for (int ch = 0; ch < cg; ++ch)
                for (int tap = 0; tap < 9; ++tap)
                    wt[j * per_group + ((size_t)tap * m + f) * cg + ch] =
                        l.weights[j * per_group + ((size_t)f * cg + ch) * 9 + tap];
    if (!convolution_stride2_input_gradient_phases()) return wt;
    // Laid out once for every task in the order the sums by phase read them.
    static thread_local std::vector<float> by_phase;
    if (by_phase.size() < (size_t)l.nweights) by_phase.resize(l.nweights);
    const Stride2PhaseSizes z{cg, m, l.h, l.w, l.out_h, l.out_w};
    for (int j = 0; j < l.groups; ++j)
        input_gradient_stride2_phase_weights(z, wt + j * per_group, by_phase.data() + j * per_group);
    return by_phase.data();
}

long input_gradient_stride2_tasks(const layer &l) {
    const int blocks = l.c / l.groups / kChannels, bands = (l.h + kRows - 1) / kRows;
    return (long)l.batch * l.groups * blocks * bands;
}

void input_gradient_stride2_task(const layer &l, const float *by_tap, network_state state, long t, bool store) {
    const Sizes z = sizes_of(l);
    const int blocks = z.cg / kChannels, bands = (l.h + kRows - 1) / kRows;
    const size_t image = (size_t)z.cg * l.h * l.w, deltas = (size_t)z.m * z.out_plane;
    const size_t per_group = (size_t)l.nweights / l.groups;
    const long g = t / ((long)blocks * bands);
    const int rest = (int)(t % ((long)blocks * bands)), block = rest / bands, band = rest % bands;
    const int y0 = band * kRows, y1 = std::min(l.h, y0 + kRows);
    const float *w = by_tap + (g % l.groups) * per_group;
    const float *delta = l.delta + g * deltas;
    float *prev = state.delta + g * image;
    if (convolution_stride2_input_gradient_phases()) {
        const Stride2PhaseSizes phases{z.cg, z.m, z.h, z.w, z.oh, z.ow};
        input_gradient_stride2_phase_rows(phases, w, delta, prev, block * kChannels, kChannels, y0, y1, store);
    } else {
        gather_rows(z, w, delta, prev, block * kChannels, y0, y1, store);
    }
}

void input_gradient_stride2(const layer &l, network_state state, bool store) {
    const float *wt = input_gradient_stride2_weights(l);
    parallel_for(input_gradient_stride2_tasks(l),
                 [&](long t) { input_gradient_stride2_task(l, wt, state, t, store); });
}

void set_convolution_stride2_input_gradient(bool enabled) { stride2_gradient.store(enabled); }
