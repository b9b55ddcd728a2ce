// Winograd F(4x4, 3x3): the image is copied channels-last with its zero border, every 6x6 input block is
// transformed into 36 planes (tiles x channels), each plane meets its transformed filters in the fused
// multiply's own register kernel (tiles x filters), and the 36 products of each tile go back through the output
// transform, the epilogue and into the output planes. Each step is spread over the threads in pieces whose
// arithmetic does not depend on which thread runs them.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/parallel.h"
#include "math/winograd.h"
#include "math/winograd_f4_kernels.h"

namespace {

// The plain transforms: one float a lane.
struct V1 {
    using T = float;
    static constexpr int W = 1;
    static T load(const float *p) { return *p; }
    static void store(float *p, T v) { *p = v; }
    static T set1(float x) { return x; }
    static T zero() { return 0.0f; }
    static T add(T a, T b) { return a + b; }
    static T sub(T a, T b) { return a - b; }
    static T mul(T a, T b) { return a * b; }
    static T max(T a, T b) { return a > b ? a : b; }
};

}  // namespace

#define QX_KERNEL_TARGET  // the plain transforms are baseline code
#include "math/winograd_f4_impl.h"
#undef QX_KERNEL_TARGET

WinogradF4Kernels winograd_f4_kernels_plain() { return {V1::W, f4_filters<V1>, f4_input<V1>, f4_output<V1>}; }

namespace {

// Channels and filters are padded to this many floats, a multiple of every transform's vector width.
constexpr int kPad = 16;
// Channels per filter-transform item, tiles per input-transform item.
constexpr int kFilterChannels = 32;
constexpr long kInputTiles = 8;
// A multiply item: at most this many tiles (rows) by this many panels of filters.
constexpr long kRowBlock = 64;
constexpr int kPanelGroup = 2;
// Filters per output-transform item.
constexpr int kOutputFilters = 64;
// A packed panel of this many bytes stays in L1 (the depth block of the multiply).
constexpr int kPanelBytes = 24 * 1024;

long round_up(long x, long m) { return (x + m - 1) / m * m; }

// The stride of the 36 planes of an array: a whole number of pages plus one cache line, so that the 36 values a
// transform reads or writes for one block fall into different sets of the L1 cache instead of one.
long plane_stride(long floats) { return round_up(floats, 1024) + 16; }

template <class T>
T *grow(std::vector<T> &v, std::size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

struct Family {
    WinogradF4Kernels transforms;
    FusedKernelInfo multiply;
};

Family family_of(FusedKernel k) {
    switch (k) {
        case FusedKernel::kAvx512: return {winograd_f4_kernels_avx512(), gemm_fused_kernel_avx512()};
        case FusedKernel::kAvx2: return {winograd_f4_kernels_avx2(), gemm_fused_kernel_avx2()};
        case FusedKernel::kPlain: break;
    }
    return {winograd_f4_kernels_plain(), gemm_fused_kernel_plain()};
}

// The calling thread's working arrays, kept for its next call.
struct Work {
    WinogradFilters filters;
    std::vector<float> x, v, p, scale, bias;
};
thread_local Work work;

template <class F>
void run(long n, F &&f) {
    parallel_for(n, f, 2);
}

// The image as channels-last rows with a one-pixel zero border (and zeros in the padding channels), padded to
// whole tiles.
void copy_channels_last(const float *in, int C, int H, int W, int cp, int ph, int pw, float *x) {
    const long hw = static_cast<long>(H) * W, rs = static_cast<long>(pw) * cp;
    run(ph, [&](long py) {
        float *row = x + py * rs;
        const long y = py - 1;
        if (y < 0 || y >= H) {
            std::fill(row, row + rs, 0.0f);
            return;
        }
        std::fill(row, row + cp, 0.0f);
        std::fill(row + static_cast<long>(W + 1) * cp, row + rs, 0.0f);
        if (cp > C)
            for (int px = 1; px <= W; ++px) std::fill(row + px * cp + C, row + (px + 1) * cp, 0.0f);
        const float *src = in + y * W;
        // Blocks of channels so that the written pixels stay in L1 while their lines fill.
        constexpr int kBlock = 16;
        for (int c0 = 0; c0 < C; c0 += kBlock) {
            const int c1 = std::min(C, c0 + kBlock);
            for (int xx = 0; xx < W; ++xx) {
                float *dst = row + static_cast<long>(xx + 1) * cp;
                for (int c = c0; c < c1; ++c) dst[c] = src[c * hw + xx];
            }
        }
    });
}

}  // namespace

void winograd_prepare_filters(const float *weights, int M, int C, WinogradFilters &f) {
    f.family = gemm_fused_kernel();
    const Family fam = family_of(f.family);
    const int nr = fam.multiply.nr, lanes = fam.transforms.lanes;
    f.M = std::max(M, 0);
    f.C = std::max(C, 0);
    f.nr = nr;
    const int panels = (f.M + nr - 1) / nr;
    const long plane = plane_stride(static_cast<long>(panels) * f.C * nr);
    f.plane = plane;
    float *u = grow(f.u, static_cast<std::size_t>(36 * plane));
    const int chunks = (f.C + kFilterChannels - 1) / kFilterChannels;
    // An item fills whole panel rows (every vector of the panel) for its channels: contiguous writes.
    run(static_cast<long>(panels) * chunks, [&](long item) {
        const int panel = static_cast<int>(item / chunks), chunk = static_cast<int>(item % chunks);
        const int c0 = chunk * kFilterChannels, c1 = std::min(f.C, c0 + kFilterChannels);
        for (int m0 = panel * nr; m0 < (panel + 1) * nr; m0 += lanes)
            fam.transforms.filters(weights, f.M, f.C, nr, plane, m0, c0, c1, u);
    });
}

void winograd_convolve_prepared(const WinogradFilters &f, int H, int W, const float *in, float *out,
                                const FusedEpilogue *ep) {
    const int M = f.M, C = f.C;
    if (M <= 0 || H <= 0 || W <= 0) return;
    const Family fam = family_of(f.family);
    const int nr = f.nr, mr = fam.multiply.mr, panels = (M + nr - 1) / nr;
    const int th = (H + 3) / 4, tw = (W + 3) / 4, ph = 4 * th + 2, pw = 4 * tw + 2;
    const long tiles = static_cast<long>(th) * tw;
    const int cp = static_cast<int>(round_up(std::max(C, 1), kPad)), mp = static_cast<int>(round_up(M, kPad));
    const long u_plane = f.plane, v_plane = plane_stride(tiles * cp), p_plane = plane_stride(tiles * mp);

    Work &w = work;
    float *x = grow(w.x, static_cast<std::size_t>(ph) * pw * cp);
    float *v = grow(w.v, static_cast<std::size_t>(36 * v_plane));
    float *p = grow(w.p, static_cast<std::size_t>(36 * p_plane));
    copy_channels_last(in, C, H, W, cp, ph, pw, x);

    const WinogradF4Input input{x, static_cast<long>(pw) * cp, cp, tw, tiles, v_plane, v};
    run((tiles + kInputTiles - 1) / kInputTiles, [&](long item) {
        fam.transforms.input(input, item * kInputTiles, std::min(tiles, (item + 1) * kInputTiles));
    });

    // 36 independent products P[xi] (tiles x M) = V[xi] (tiles x C) * U[xi] (C x M), every element one chain of
    // fused multiply-adds over the channels in increasing order (depth blocks continue the chain from P).
    const int kc = std::max(16, kPanelBytes / static_cast<int>(sizeof(float)) / nr);
    const int depth_blocks = std::max(1, (C + kc - 1) / kc);
    const long row_block = std::max<long>(mr, kRowBlock / mr * mr);
    const long row_blocks = (tiles + row_block - 1) / row_block;
    const long groups = (panels + kPanelGroup - 1) / kPanelGroup;
    run(36 * row_blocks * groups, [&](long item) {
        const long xi = item / (row_blocks * groups), rb = item / groups % row_blocks, g = item % groups;
        FusedTile t{};
        t.lda = cp;
        t.C = p + xi * p_plane;
        t.ldc = mp;
        t.m0 = static_cast<int>(rb * row_block);
        t.m1 = static_cast<int>(std::min(tiles, (rb + 1) * row_block));
        for (int panel = static_cast<int>(g) * kPanelGroup; panel < std::min(panels, (int(g) + 1) * kPanelGroup);
             ++panel) {
            t.n0 = panel * nr;
            t.n1 = std::min(M, t.n0 + nr);
            for (int d = 0; d < depth_blocks; ++d) {
                const int k0 = d * kc;
                t.kc = std::min(kc, C - k0);
                t.A = v + xi * v_plane + k0;
                t.bpack = f.u.data() + xi * u_plane + static_cast<long>(panel) * C * nr + static_cast<long>(k0) * nr;
                t.load_c = d > 0;
                t.epilogue = nullptr;
                fam.multiply.tile(t);
            }
        }
    });

    WinogradF4Output o{p, p_plane, tw, mp, M, H, W, nullptr, nullptr, FusedActivation::kNone, out};
    if (ep) {
        if (ep->scale) {
            float *s = grow(w.scale, static_cast<std::size_t>(mp));
            std::copy(ep->scale, ep->scale + M, s);
            std::fill(s + M, s + mp, 1.0f);
            o.scale = s;
        }
        if (ep->bias) {
            float *b = grow(w.bias, static_cast<std::size_t>(mp));
            std::copy(ep->bias, ep->bias + M, b);
            std::fill(b + M, b + mp, 0.0f);
            o.bias = b;
        }
        o.activation = ep->activation;
    }
    const long filter_blocks = (M + kOutputFilters - 1) / kOutputFilters;
    run(th * filter_blocks, [&](long item) {
        const int ty = static_cast<int>(item / filter_blocks);
        const int m0 = static_cast<int>(item % filter_blocks) * kOutputFilters, m1 = std::min(M, m0 + kOutputFilters);
        for (int tx = 0; tx < tw; ++tx) fam.transforms.output(o, static_cast<long>(ty) * tw + tx, m0, m1);
        if (ep && ep->activation == FusedActivation::kCustom) {
            const int y1 = std::min(H, 4 * ty + 4);
            for (int m = m0; m < m1; ++m)
                for (int y = 4 * ty; y < y1; ++y)
                    ep->apply(out + (static_cast<long>(m) * H + y) * W, W, ep->ctx);
        }
    });
}

void winograd_convolve(const float *weights, int M, int C, int H, int W, const float *in, float *out,
                       const FusedEpilogue *epilogue) {
    if (M <= 0 || H <= 0 || W <= 0) return;
    winograd_prepare_filters(weights, M, C, work.filters);
    winograd_convolve_prepared(work.filters, H, W, in, out, epilogue);
}

// From bench/bench_winograd.cpp on the detectors' layers (AVX-512, 1 and 8 threads). Transforming the filters
// on the call writes 36 * M * C floats, which only enough tiles pay for: below about 36 tiles (13x13, 16x16) it
// costs more than the multiplies save. Few channels leave too little multiply for the transforms' memory traffic
// (3 or 16 channels: slower at any size; 32 channels: faster on one thread up to 104x104, not on 8 threads).
// Prepared filters leave only the tile count for the multiply: every layer of 64 filters and channels or more.
bool winograd_pays(int M, int C, int H, int W) {
    const long tiles = static_cast<long>((H + 3) / 4) * ((W + 3) / 4);
    if (M >= 64 && C >= 64) return tiles >= 36;
    return M >= 32 && C >= 32 && tiles >= 36 && static_cast<long>(H) * W <= 104 * 104 && parallel_threads() == 1;
}

bool winograd_prepared_pays(int M, int C, int H, int W) { return M >= 64 && C >= 64 && H >= 8 && W >= 8; }
