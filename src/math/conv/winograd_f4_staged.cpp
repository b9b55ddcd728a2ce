// Winograd F(4x4, 3x3) output transform through a small staging array. On large maps the output planes lie a
// multiple of 4 KB apart (256x256: 256 KB), so the 16 or more filters that one tile's transform writes at the same
// pixel land in the same sets of the L1 and L2 caches, and their lines evict one another before they are whole:
// on 64 filters of 256x256 the output transform took two thirds of the convolution. Here a row segment of tiles
// is transformed 16 filters at a time into staging rows whose filters lie a few cache lines off a page apart,
// then each filter's rows are copied out as one sequential stream: on wide maps past the caches, mish computed
// from the staged rows with its input kept, or a kCustom activation run on them while they are in L1, instead of
// a second pass over the whole output (1.45x-1.7x faster on 64 filters over 32 channels of 256x256 with mish, one
// thread). The arithmetic is the transform's own.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <immintrin.h>

#include "math/conv/winograd_f4_internal.h"

namespace wf4 {

namespace {

// n floats from src to dst through stores that bypass the caches (the whole lines are written, so nothing needs
// reading first): the output is written once here and read by the next layer long after.
__attribute__((target("avx512f"))) void stream_copy_avx512(float *dst, const float *src, long n) {
    long i = 0;
    for (; i < n && reinterpret_cast<std::uintptr_t>(dst + i) % 64 != 0; ++i) dst[i] = src[i];
    for (; i + 16 <= n; i += 16) _mm512_stream_ps(dst + i, _mm512_loadu_ps(src + i));
    for (; i < n; ++i) dst[i] = src[i];
}

// One staged output row of n pixels into dst: copied, or through mish (its input kept), or through the kCustom
// activation from the staged row (apply_from), or copied and then through it while in L1.
void copy_row(const WinogradF4Output &o, const float *src, float *dst, long n, bool stream, float *act) {
    const int count = static_cast<int>(n);
    if (o.activation == FusedActivation::kMish) {
        float *keep = o.keep ? o.keep + (dst - o.keep_of) : nullptr;
        if (!stream) {
            o.mish(src, count, keep, dst);
            return;
        }
        // The kept input is the staged row itself; both streams past the caches.
        o.mish(src, count, nullptr, act);
        if (keep) stream_copy_avx512(keep, src, n);
        stream_copy_avx512(dst, act, n);
        return;
    }
    if (stream && !o.apply) {
        stream_copy_avx512(dst, src, n);
        return;
    }
    if (o.apply_from) {
        o.apply_from(src, dst, count, o.apply_ctx);
        return;
    }
    std::copy(src, src + n, dst);
    if (o.apply) o.apply(dst, count, o.apply_ctx);
}

// The staged transform of tiles [ta, tb) of one tile row for filters [f0, f1) (f0 at a panel's start), 16 at a
// time, into stage (a filter every 4 * sw floats, rows sw apart), then the copy of their valid pixels into the
// output.
void stage_segment(const Geometry &g, const Family &fam, const WinogradF4Output &o, long t0, long ta, long tb,
                   int f0, int f1, float *stage, int sw, float *act) {
    const long ty = ta / g.tw, a = ta % g.tw, n_tiles = tb - ta;
    // The segment as an image of one tile row, 4 rows of sw columns: tile t' reads product row ta + t' - t0.
    WinogradF4Output s = o;
    s.first = t0 - ta;
    s.tiles_x = static_cast<int>(n_tiles);
    s.H = 4;
    s.W = sw;
    s.out = stage;
    s.prefetch = false;
    const long shw = 4L * sw, hw = static_cast<long>(g.H) * g.W;
    const int rows = std::min(4, g.H - static_cast<int>(4 * ty));
    const long x0 = 4 * a, n = std::min<long>(g.W, 4 * (a + n_tiles)) - x0;
    // Streaming stores for a layer's output without a kCustom activation (which reads its rows back), on maps of 128
    // pixels or more a row: there each filter's 4 rows are a run of 2 KB or more written once, and streaming them
    // measured 1.1x-1.3x faster with mish at 128x128 and 256x256; on 64x64 maps (the output a few MB, read back
    // by the next layer from the caches) it measured 1.2x slower.
    const bool stream = fam.transforms.lanes == 16 && o.stream && !o.apply && g.W >= 128;
    for (int m = f0; m < f1; m += 16) {
        const int m1 = std::min(f1, m + 16);
        for (long t = 0; t < n_tiles;) {
            if (fam.transforms.output_row4 && t + 4 <= n_tiles) {
                fam.transforms.output_row4(s, t, m, m1);
                t += 4;
            } else {
                fam.transforms.output(s, t, m, m1);
                ++t;
            }
        }
        for (int f = m; f < m1; ++f)
            for (int r = 0; r < rows; ++r)
                copy_row(o, stage + f * shw + r * sw, o.out + f * hw + (4 * ty + r) * g.W + x0, n, stream, act);
    }
}

}  // namespace

// From 96 pixels a row: on 64x64 maps (planes 16 KB apart, the rows of a tile row segment short) the staging
// measured 1.04x-1.08x slower than the transform straight into the planes. From 48 for an output finished from
// its staged rows (apply_from: a residual sum joined to the layer), which unstaged takes a round of its own over
// the whole output after the blocks: the residual detector's 52x52 layers (64 filters over 32 channels and the
// shortcut's sum) 1.1x-1.15x faster staged on one thread.
bool staged_outputs_on(const Geometry &g, const FusedEpilogue *ep) {
    constexpr int kWide = 96, kFinishedFromStage = 48;
    const bool from_stage = ep && ep->activation == FusedActivation::kCustom && ep->apply_from;
    return g.W >= kWide || (from_stage && g.W >= kFinishedFromStage);
}

void output_staged(const Geometry &g, const Family &fam, const WinogradF4Output &o, long t0, long t1, int m0,
                   int m1) {
    // Staging rows of whole vectors plus one, so that the 16 filters of a transform fall into different sets.
    const int sw = static_cast<int>(round_up(4L * std::min<long>(g.tw, t1 - t0), 16) + 16);
    float *stage = grow(block_o, static_cast<std::size_t>(g.mp) * 4 * sw);
    float *act = o.activation == FusedActivation::kMish ? grow(block_a, static_cast<std::size_t>(4 * g.tw)) : nullptr;
    for (long t = t0; t < t1;) {
        const long tb = std::min(t1, (t / g.tw + 1) * g.tw);
        stage_segment(g, fam, o, t0, t, tb, m0, m1, stage, sw, act);
        t = tb;
    }
    // The streamed stores ordered before whatever the round's end publishes.
    if (fam.transforms.lanes == 16) _mm_sfence();
}

}  // namespace wf4
