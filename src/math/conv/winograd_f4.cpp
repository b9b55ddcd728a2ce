// Winograd F(4x4, 3x3): the image is copied channels-last with its zero border, every 6x6 input block is
// transformed into 36 values per channel, each of the 36 planes (tiles x channels) meets its transformed filters
// in the fused multiply's own register kernels (tiles x filters), and the 36 products of each tile go back
// through the output transform and the epilogue into the output planes. Images of many tiles go block by block
// (a block's planes stay in L2, its pixels copied by the block itself: winograd_f4_blocks.cpp); images of few
// tiles with prepared filters go through items of tiles by filter panels that multiply and finish their products
// (on several threads, filters too large for a core's cache through items of one plane each), else plane by plane
// with the filters transformed inside the multiply. Each step is spread over the threads in work items whose
// arithmetic does not depend on which thread runs them.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/parallel.h"
#include "math/activations.h"
#include "math/conv/winograd.h"
#include "math/conv/winograd_f4_internal.h"
#include "math/conv/winograd_f4_kernels.h"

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
    static constexpr bool kTapBlocks = false;
    static constexpr bool kRowGroups = false;
    static void transpose4(T &, T &, T &, T &) {}
    static void store_groups(float *, long, T) {}
};

}  // namespace

#define QX_KERNEL_TARGET  // the plain transforms are baseline code
#include "math/conv/winograd_f4_impl.h"
#undef QX_KERNEL_TARGET

void winograd_channels_last_plain(const float *src, long hw, int C, int W, float *dst, int cp) {
    // Blocks of channels so that the written pixels stay in L1 while their lines fill.
    constexpr int kBlock = 16;
    for (int c0 = 0; c0 < C; c0 += kBlock) {
        const int c1 = std::min(C, c0 + kBlock);
        for (int x = 0; x < W; ++x)
            for (int c = c0; c < c1; ++c) dst[static_cast<long>(x) * cp + c] = src[c * hw + x];
    }
}

WinogradF4Kernels winograd_f4_kernels_plain() {
    return {V1::W, f4_filters<V1>, f4_filters_taps<V1>, f4_input<V1>, winograd_channels_last_plain,
            f4_output<V1>, nullptr, f4_filters_flipped<V1>};
}

namespace wf4 {

Family family_of(FusedKernel k, int nr) {
    switch (k) {
        case FusedKernel::kAvx512:
            return {winograd_f4_kernels_avx512(), winograd_multiply_avx512(nr), winograd_multiply_streamed_avx512(nr),
                    winograd_multiply_ahead_avx512(nr)};
        case FusedKernel::kAvx2:
            return {winograd_f4_kernels_avx2(), gemm_fused_kernel_avx2(), gemm_fused_kernel_avx2()};
        case FusedKernel::kPlain: break;
    }
    return {winograd_f4_kernels_plain(), gemm_fused_kernel_plain(), gemm_fused_kernel_plain()};
}

int panel_width(FusedKernel k, int M) {
    switch (k) {
        case FusedKernel::kAvx512: return winograd_panel_avx512(M);
        case FusedKernel::kAvx2: return gemm_fused_kernel_avx2().nr;
        case FusedKernel::kPlain: break;
    }
    return gemm_fused_kernel_plain().nr;
}

void copy_padded_row(const WinogradF4Kernels &transforms, const float *in, int C, int H, int W, long plane, int cp,
                     long y, long px0, long pw, float *row) {
    const long rs = pw * cp;
    const long xa = std::max(0L, px0), xb = std::min<long>(W, px0 + pw);  // the columns inside the image
    if (y < 0 || y >= H || xb <= xa) {
        std::fill(row, row + rs, 0.0f);
        return;
    }
    std::fill(row, row + (xa - px0) * cp, 0.0f);
    std::fill(row + (xb - px0) * cp, row + rs, 0.0f);
    if (cp > C)
        for (long px = xa - px0; px < xb - px0; ++px) std::fill(row + px * cp + C, row + (px + 1) * cp, 0.0f);
    transforms.channels_last(in + y * W + xa, plane, C, static_cast<int>(xb - xa),
                             row + (xa - px0) * cp, cp);
}

// The image as channels-last rows with a one-pixel zero border (and zeros in the padding channels), padded to
// whole tiles.
void copy_channels_last(const WinogradF4Kernels &transforms, const float *in, int C, int H, int W, int cp, int ph,
                        int pw, float *x) {
    const long rs = static_cast<long>(pw) * cp;
    const long plane = static_cast<long>(H) * W;
    run(ph, [&](long py) { copy_padded_row(transforms, in, C, H, W, plane, cp, py - 1, -1, pw, x + py * rs); });
}

}  // namespace wf4

using namespace wf4;

int winograd_filters_begin(int M, int C, WinogradFilters &f) {
    f.family = gemm_fused_kernel();
    const int nr = panel_width(f.family, std::max(M, 1));
    f.M = std::max(M, 0);
    f.C = std::max(C, 0);
    f.nr = nr;
    const int panels = (f.M + nr - 1) / nr;
    const long plane = plane_stride(static_cast<long>(panels) * f.C * nr);
    f.plane = plane;
    float *u = grow(f.u, static_cast<std::size_t>(36 * plane));
    // Kept as an offset, so that a copy of the filters (a new buffer, perhaps aligned otherwise) still finds them.
    f.first = u - f.u.data();
    return panels * ((f.C + kFilterChannels - 1) / kFilterChannels);
}

namespace {

struct FilterRange {
    int m0, m1, c0, c1;
};

// An item fills whole panel rows (every vector of the panel) for its channels: contiguous writes.
FilterRange item_range(const WinogradFilters &f, int k) {
    const int chunks = (f.C + kFilterChannels - 1) / kFilterChannels;
    const int panel = k / chunks, chunk = k % chunks;
    const int c0 = chunk * kFilterChannels;
    return {panel * f.nr, std::min(f.M, (panel + 1) * f.nr), c0, std::min(f.C, c0 + kFilterChannels)};
}

// Item k through one of the family's filter transforms (`which` picks it).
template <class Which>
void filters_item(const float *weights, WinogradFilters &f, int k, Which which) {
    const Family fam = family_of(f.family, f.nr);
    const FilterRange r = item_range(f, k);
    float *u = f.u.data() + f.first + static_cast<long>(r.m0) * f.C + static_cast<long>(r.c0) * f.nr;
    const auto transform = which(fam.transforms);
    for (int m0 = r.m0; m0 < r.m0 + f.nr; m0 += fam.transforms.lanes)
        transform(weights, f.M, f.C, f.nr, f.plane, m0, r.c0, r.c1, 0, 6, u);
}

}  // namespace

void winograd_filters_item(const float *weights, WinogradFilters &f, int k) {
    filters_item(weights, f, k, [](const WinogradF4Kernels &t) { return t.filters; });
}

void winograd_filters_item_flipped(const float *layer_weights, WinogradFilters &f, int k) {
    filters_item(layer_weights, f, k, [](const WinogradF4Kernels &t) { return t.filters_flipped; });
}

void winograd_prepare_filters(const float *weights, int M, int C, WinogradFilters &f) {
    const int items = winograd_filters_begin(M, C, f);
    run(items, [&](long k) { winograd_filters_item(weights, f, static_cast<int>(k)); });
}

namespace wf4 {

// Rows [r0, r1) of the products of plane xi for panels [p0, p1): P (row stride mp) = V (row stride cp) * U, one
// chain of fused multiply-adds over the channels in increasing order per element (depth blocks continue the
// chain from P).
void multiply_plane(const Geometry &g, const Family &fam, const WinogradFilters &f, int xi, const float *v,
                    float *p, int r0, int r1, int p0, int p1) {
    FusedTile t{};
    t.lda = g.cp;
    t.C = p;
    t.ldc = g.mp;
    t.m0 = r0;
    t.m1 = r1;
    for (int panel = p0; panel < p1; ++panel) {
        t.n0 = panel * g.nr;
        t.n1 = std::min(g.M, t.n0 + g.nr);
        for (int d = 0; d < g.depth_blocks; ++d) {
            const int k0 = d * g.kc;
            t.kc = std::min(g.kc, g.C - k0);
            t.A = v + k0;
            t.bpack = f.u.data() + f.first + xi * f.plane + (static_cast<long>(panel) * g.C + k0) * g.nr;
            t.load_c = d > 0;
            t.epilogue = nullptr;
            fam.multiply.tile(t);
        }
    }
}

Geometry geometry_of(const Family &fam, int nr, int M, int C, int H, int W) {
    Geometry g{};
    g.M = M;
    g.C = C;
    g.H = H;
    g.W = W;
    g.nr = nr;
    g.mr = fam.multiply.mr;
    g.panels = (M + nr - 1) / nr;
    g.th = (H + 3) / 4;
    g.tw = (W + 3) / 4;
    g.tiles = static_cast<long>(g.th) * g.tw;
    g.in_plane = static_cast<long>(H) * W;
    g.cp = static_cast<int>(round_up(std::max(C, 1), kPad));
    g.mp = static_cast<int>(round_up(M, kPad));
    g.kc = std::max(16, kPanelBytes / static_cast<int>(sizeof(float)) / nr);
    g.depth_blocks = std::max(1, (C + g.kc - 1) / g.kc);
    return g;
}

// The output side of a call: the epilogue's arrays padded to whole vectors.
WinogradF4Output output_of(const Geometry &g, const FusedEpilogue *ep, float *out, Work &w) {
    WinogradF4Output o{nullptr, 0, 0, g.tw, g.mp, g.M, g.H, g.W, nullptr, nullptr, FusedActivation::kNone, out, 0,
                       true};
    if (!ep) return o;
    if (ep->scale) {
        float *s = grow(w.scale, static_cast<std::size_t>(g.mp));
        std::copy(ep->scale, ep->scale + g.M, s);
        std::fill(s + g.M, s + g.mp, 1.0f);
        o.scale = s;
    }
    if (ep->bias) {
        float *b = grow(w.bias, static_cast<std::size_t>(g.mp));
        std::copy(ep->bias, ep->bias + g.M, b);
        std::fill(b + g.M, b + g.mp, 0.0f);
        o.bias = b;
    }
    o.activation = ep->activation;
    return o;
}

float *channels_last_input(const Geometry &g, const Family &fam, const float *in, Work &w) {
    const int ph = 4 * g.th + 2, pw = 4 * g.tw + 2;
    float *x = grow(w.x, static_cast<std::size_t>(ph) * pw * g.cp);
    copy_channels_last(fam.transforms, in, g.C, g.H, g.W, g.cp, ph, pw, x);
    return x;
}

// Any other activation over whole finished output planes (the rows of the multiply's C), a few planes an item
// so that small planes do not cost a dispatch each.
void finish_planes(const Geometry &g, const FusedEpilogue *ep, float *out) {
    if (!ep || (ep->activation != FusedActivation::kCustom && ep->activation != FusedActivation::kMish)) return;
    const long hw = static_cast<long>(g.H) * g.W, per_item = std::max(1L, 16384 / hw);
    run((g.M + per_item - 1) / per_item, [&](long item) {
        for (long m = item * per_item; m < std::min<long>(g.M, (item + 1) * per_item); ++m)
            ep->apply(out + m * hw, static_cast<int>(hw), ep->ctx);
    });
}

}  // namespace wf4

namespace {

// Whether a layer of at most 16 filters below 128 pixels wide has its output finished by the output transform
// itself rather than staged: scale, bias and leaky or relu stored straight into the planes, which there lie no
// multiple of 4 KB apart (104x104: 42.25 KB) and whose 64 row lines of a tile row stay in L1. Interleaved in one
// process (one and eight threads, input in cache or flushed): 16 filters over 16 channels of 104x104 1.06x-1.07x
// faster unstaged, 32 filters over 32 channels 1.05x-1.09x slower. A kCustom or mish finish stays staged, where
// it runs on rows in L1 rather than in a second pass over the planes; so does an output without epilogue (a
// gradient).
bool transforms_finish(const Geometry &g, const FusedEpilogue *ep) {
    return g.W < 128 && g.mp == 16 && ep && ep->activation != FusedActivation::kCustom &&
           ep->activation != FusedActivation::kMish;
}

// The blocked path over tiles [t0, t1), its output staged where that pays; false where it finishes the output
// plainly, its caller then running any other activation over the finished rows.
bool convolve_blocks_finished(const Geometry &g, const Family &fam, const WinogradFilters &f, const float *in,
                              const WinogradF4Output &o, const FusedEpilogue *ep, long block, long t0, long t1) {
    if (!staged_outputs_on(g, ep) || transforms_finish(g, ep)) {
        convolve_by_blocks(g, fam, f, in, o, block, t0, t1);
        return false;
    }
    // The staged output runs a kCustom activation or mish on each filter's rows as it copies them out. Without an
    // epilogue the output is a gradient its caller reads back at once (or the next layer's backward pass does), so
    // only finished layer outputs stream past the caches.
    WinogradF4Output so = o;
    so.staged = true;
    so.stream = ep != nullptr;
    if (ep && ep->activation == FusedActivation::kCustom) {
        so.apply = ep->apply;
        so.apply_from = ep->apply_from;
        so.apply_ctx = ep->ctx;
    }
    if (ep && ep->activation == FusedActivation::kMish) {
        so.keep = ep->keep;
        so.keep_of = ep->keep_of;
        so.mish = vector_activation_routines().mish;
    }
    convolve_by_blocks(g, fam, f, in, so, block, t0, t1);
    return true;
}

}  // namespace

void winograd_convolve_prepared(const WinogradFilters &f, int H, int W, const float *in, float *out,
                                const FusedEpilogue *ep) {
    if (f.M <= 0 || H <= 0 || W <= 0) return;
    const Family fam = family_of(f.family, f.nr);
    const Geometry g = geometry_of(fam, f.nr, f.M, f.C, H, W);
    Work &w = work;
    const WinogradF4Output o = output_of(g, ep, out, w);
    const long block = tiles_per_block(g, ep);
    if (block == 0 && plane_items_pay(g, parallel_threads())) {
        convolve_plane_items(g, fam, f, in, o, w, ep);  // copies its own input, activates its output items
        return;
    }
    if (block == 0) {
        convolve_fused(g, fam, f, in, o, w);  // copies its input itself, or has it copied
        finish_planes(g, ep, out);
        return;
    }
    if (!convolve_blocks_finished(g, fam, f, in, o, ep, block, 0, g.tiles)) finish_planes(g, ep, out);
}

bool winograd_rows_take(const WinogradFilters &f, int H, int W) {
    if (f.M <= 0 || H <= 0 || W <= 0) return false;
    const Geometry g = geometry_of(family_of(f.family, f.nr), f.nr, f.M, f.C, H, W);
    return tiles_per_block(g, nullptr) > 0;
}

void winograd_convolve_prepared_rows(const WinogradFilters &f, int H, int W, const float *in, float *out,
                                     const FusedEpilogue *ep, int y0, int y1, long in_plane) {
    y1 = std::min(y1, H);
    if (f.M <= 0 || W <= 0 || y1 <= y0) return;
    const Family fam = family_of(f.family, f.nr);
    Geometry g = geometry_of(fam, f.nr, f.M, f.C, H, W);
    if (in_plane > 0) g.in_plane = in_plane;
    const long block = tiles_per_block(g, ep);
    if (block == 0) return;  // not a shape winograd_rows_take takes
    const WinogradF4Output o = output_of(g, ep, out, work);
    const long t0 = static_cast<long>(y0 / 4) * g.tw, t1 = std::min(g.tiles, static_cast<long>((y1 + 3) / 4) * g.tw);
    if (convolve_blocks_finished(g, fam, f, in, o, ep, block, t0, t1)) return;
    if (!ep || (ep->activation != FusedActivation::kCustom && ep->activation != FusedActivation::kMish)) return;
    const long hw = static_cast<long>(H) * W;
    for (long m = 0; m < g.M; ++m) ep->apply(out + m * hw + static_cast<long>(y0) * W, (y1 - y0) * W, ep->ctx);
}

void winograd_prepare_taps(const float *weights, int M, int C, WinogradTaps &t) {
    t.family = gemm_fused_kernel();
    t.M = std::max(M, 0);
    t.C = std::max(C, 0);
    const int nr = panel_width(t.family, std::max(M, 1));
    const int lanes = family_of(t.family, nr).transforms.lanes;
    // Zeros to the end of the last panel: the transform reads every group of lanes of a panel.
    const long groups = (t.M + nr - 1) / nr * nr / lanes, per_group = 9L * t.C * lanes;
    t.taps.assign(static_cast<std::size_t>(groups * per_group), 0.0f);
    for (int m = 0; m < t.M; ++m) {
        float *group = t.taps.data() + m / lanes * per_group + m % lanes;
        const float *filter = weights + static_cast<long>(m) * C * 9;
        for (long e = 0; e < 9L * t.C; ++e) group[e * lanes] = filter[e];
    }
}

// Images of many tiles prepare the filters once for all their blocks; the others transform them inside the
// multiply, plane by plane (items that transformed whole panels and finished their products at once measured
// no faster on 13x13 to 26x26 maps: too few items for eight threads, and no gain on one).
void winograd_convolve(const float *weights, int M, int C, int H, int W, const float *in, float *out,
                       const FusedEpilogue *ep, const WinogradTaps *taps) {
    if (M <= 0 || H <= 0 || W <= 0) return;
    C = std::max(C, 0);
    const FusedKernel family = gemm_fused_kernel();
    const int nr = panel_width(family, M);
    const Family fam = family_of(family, nr);
    const Geometry g = geometry_of(fam, nr, M, C, H, W);
    if (tiles_per_block(g, ep) > 0) {
        winograd_prepare_filters(weights, M, C, work.filters);
        winograd_convolve_prepared(work.filters, H, W, in, out, ep);
        return;
    }
    Work &w = work;
    const bool lanes = taps && taps->family == family && taps->M == M && taps->C == C;
    const WeightSource source{weights, lanes ? taps->taps.data() : nullptr};
    // Rounds saved only count on several threads: one thread measured the same to 0.5% slower (it copies the
    // rows that tile rows share twice).
    if (parallel_threads() > 1) {
        convolve_by_planes(g, fam, source, nullptr, in, output_of(g, ep, out, w), w, ep);
        return;
    }
    const float *x = channels_last_input(g, fam, in, w);
    convolve_by_planes(g, fam, source, x, in, output_of(g, ep, out, w), w, ep);
}

// From bench/bench_winograd.cpp on the detectors' 3x3 stride-1 layers (AVX-512, 1 and 8 threads, side by side
// with the fused multiply's direct convolution): 1.2x to 3.2x from 16 channels and filters up, down to 13x13
// (16 tiles, where transforming the filters inside the multiply just pays: 1.0x to 1.4x). Three input channels
// leave too little multiply for the transforms (0.45x to 0.55x at 512x512).
bool winograd_pays(int M, int C, int H, int W) {
    const long tiles = static_cast<long>((H + 3) / 4) * ((W + 3) / 4);
    return M >= 16 && C >= 16 && tiles >= 16;
}

// Without the filter transform, fewer tiles still pay.
bool winograd_prepared_pays(int M, int C, int H, int W) {
    const long tiles = static_cast<long>((H + 3) / 4) * ((W + 3) / 4);
    return M >= 16 && C >= 16 && tiles >= 9;
}

// From the small detector's forward layer by layer (bench_detect, before and after interleaved, AVX-512): kept
// filters paid on 52x52 and 104x104 maps (the per-call path prepares them into memory for its blocks anyway) and
// on 26x26 maps on eight threads (1.1x-1.3x), but were up to 1.25x slower on 26x26 maps on one thread and on
// 13x13 maps (16 tiles) on any count, where each prepared value is read too few times to beat transforming the
// weights in cache on the call; 1024 filters over 512 channels of 16x16 ran 1.8x slower (bench_winograd).
// With the plane items, which read each kept value once, 13x13 maps (16 tiles) on several threads pay as well
// (1.3x on the small detector's 256 filters over 256 channels), while their filters fit the cores' L2 caches
// together (16 MB): beyond, they come from memory on every call, and the weights transformed on the call, a
// quarter of the bytes, win (1024 filters over 512 channels of 16x16, 75 MB kept: 1.15x slower kept).
// In inference on one thread (the residual detector layer by layer, interleaved) 26x26 maps (49 tiles) now pay too:
// 1.15x-1.25x faster for 64 to 384 channels into 128 filters, while 13x13 maps stayed 1.05x-1.1x slower kept.
bool winograd_keeps_filters(int M, int C, int H, int W) {
    constexpr double kCachedBytes = 16.0 * (1 << 20);
    constexpr long kOneThreadTiles = 36;
    const long tiles = static_cast<long>((H + 3) / 4) * ((W + 3) / 4);
    const bool fits = 36.0 * M * C * sizeof(float) <= kCachedBytes;
    const long few = fits ? 16 : 32;
    return tiles >= kOneThreadTiles || (tiles >= few && parallel_threads() > 1);
}
