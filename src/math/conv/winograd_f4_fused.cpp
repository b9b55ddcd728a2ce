// Winograd F(4x4, 3x3) on few tiles with prepared filters: items of a block of tiles by a group of filter panels
// that multiply their 36 planes into the thread's own array and finish them through the output transform at
// once, the cut of tiles and panels chosen for the thread count.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "math/conv/winograd_f4_internal.h"

namespace wf4 {

namespace {

// How the fused path cuts its products: tiles in blocks of `rows`, panels of filters in groups of `group`.
struct Split {
    long rows, row_blocks;
    int group, groups;
};

// The cut with the shortest estimated time on `threads` threads: items dealt out as threads come free, so about
// the total work spread evenly plus one item (the last to start); each item costs its multiply plus the reading
// of its panels of filters, counted as rows of multiply, with products (36 planes) small enough to stay in L2.
// Smaller items also keep a thread that the system preempts from holding up the rest. The cut follows the
// thread count; the arithmetic never does.
Split split_for(const Geometry &g, int threads) {
    constexpr double kPanelRows = 10;
    constexpr long kItemFloats = 96 * 1024;
    // One thread, deep input: every tile and every panel in one item, which multiplies each plane of the
    // transformed input by all its panels in turn while that plane is in L1 and L2, instead of reading the whole
    // transformed input back from L3 once per panel (at 128 channels and more it is 0.9 MB or more, past L2). Only
    // while the products stay within about 1 MB. Interleaved in one process: 128 filters over 192 channels of
    // 26x26 1.03x-1.05x faster (caches flushed between calls or not), over 128 channels 1.0x-1.06x; 64 over 64
    // channels (0.45 MB) 1.09x slower, 256 filters over 128 channels (products of 1.8 MB) 1.045x slower.
    constexpr int kDeepChannels = 128;
    constexpr long kOneItemFloats = 256 * 1024;
    if (threads == 1 && g.C >= kDeepChannels && 36L * g.tiles * g.panels * g.nr <= kOneItemFloats)
        return {g.tiles, 1, g.panels, 1};
    // Row blocks from as few as keep one panel's products in L2 to a few per thread beyond.
    const long max_rows = std::max<long>(g.mr, kItemFloats / (36L * g.nr));
    const long r_min = (g.tiles + max_rows - 1) / max_rows, r_max = std::min(g.tiles, r_min + 8L * threads);
    const long rows_min = (g.tiles + r_min - 1) / r_min;
    Split best{rows_min, (g.tiles + rows_min - 1) / rows_min, 1, g.panels};
    double best_time = 1e300;
    for (long r = r_min; r <= r_max; ++r) {
        const long rows = (g.tiles + r - 1) / r;
        if ((g.tiles + rows - 1) / rows != r) continue;  // the same blocks as a smaller r
        for (int group = 1; group <= g.panels; ++group) {
            const int groups = (g.panels + group - 1) / group;
            if ((g.panels + groups - 1) / groups != group) continue;
            if (group > 1 && 36 * rows * group * g.nr > kItemFloats) continue;
            const double item = static_cast<double>(group) * g.nr * (rows + kPanelRows);
            const long items = r * groups;
            const double time = items * item / std::min<long>(threads, items) + (threads > 1 ? item : 0.0);
            if (time < best_time) {
                best_time = time;
                best = {rows, r, group, groups};
            }
        }
    }
    return best;
}

}  // namespace

void multiply_tiles(const Geometry &g, const Family &fam, const WinogradFilters &f, const float *a, long v_plane,
                    const WinogradF4Output &o, long r0, long r1, int p0, int p1, bool staged) {
    const int width = (p1 - p0) * g.nr;
    const long p_plane = plane_stride((r1 - r0) * width);
    float *p = grow(block_p, static_cast<std::size_t>(36 * p_plane));
    FusedTile t{};
    t.lda = g.cp;
    t.ldc = width;
    t.m0 = 0;
    t.m1 = static_cast<int>(r1 - r0);
    t.n0 = 0;
    const float *u = f.u.data() + f.first;
    for (int k0 = 0; k0 < std::max(g.C, 1); k0 += g.kc) {
        t.kc = std::min(g.kc, g.C - k0);
        for (int xi = 0; xi < 36; ++xi)
            for (int panel = p0; panel < p1; ++panel) {
                t.n1 = std::min(g.M - panel * g.nr, g.nr);
                t.C = p + xi * p_plane + (panel - p0) * g.nr;
                t.A = a + xi * v_plane + k0;
                t.bpack = u + xi * f.plane + (static_cast<long>(panel) * g.C + k0) * g.nr;
                t.load_c = k0 > 0;
                t.epilogue = nullptr;
                if (!fam.ahead) {
                    fam.multiply.tile(t);
                    continue;
                }
                // The panel multiplied next (the next plane's first one after the last), asked for as this one runs.
                const bool last = panel + 1 == p1;
                const float *next = last && xi == 35 ? nullptr
                                    : last ? u + (xi + 1) * f.plane + (static_cast<long>(p0) * g.C + k0) * g.nr
                                           : t.bpack + static_cast<long>(g.C) * g.nr;
                fam.ahead(t, next, static_cast<long>(t.kc) * g.nr);
            }
    }
    WinogradF4Output out = o;
    out.p = p;
    out.plane = p_plane;
    out.first = r0;
    out.mp = width;
    out.m_first = p0 * g.nr;
    out.fetch_products = 36 * p_plane * static_cast<long>(sizeof(float)) > kFetchedPlanesBytes;
    if (staged) output_staged(g, fam, out, r0, r1, 0, g.M);
    else output_tiles(g, fam, out, r0, r1, p0 * g.nr, std::min(g.M, p1 * g.nr));
}

// Prepared filters, images that the blocks do not take: the input transform spread over tiles and channels,
// then one item per block of tiles and group of filter panels that multiplies its 36 planes into the thread's
// own array (where they stay in L2) and takes them through the output transform at once: one or three rounds of
// threads (the copy and the input transform in rounds of their own, or in these items), items of about equal
// work, and products that never travel through memory. Every product is one chain of fused multiply-adds over
// the channels in increasing order, as in the other paths.
void convolve_fused(const Geometry &g, const Family &fam, const WinogradFilters &f, const float *in,
                    const WinogradF4Output &o, Work &w) {
    const Split s = split_for(g, parallel_threads());
    const long rs = static_cast<long>(4 * g.tw + 2) * g.cp;
    // On several threads with at most two groups of panels, each item transforms the input of its own block of
    // tiles (at most twice over in all): cheaper than a round of threads of its own on these small maps. Such an
    // item also copies the image rows of its tiles channels-last itself, a round fewer again.
    const bool own_input = parallel_threads() > 1 && s.groups <= 2;
    // On one thread the input transform reads the image a row of tiles at a time through a patch in L1 and L2
    // (transform_own_pixels), rather than from a channels-last copy of the whole image (0.7 MB at 192 channels of
    // 26x26) written to memory first: 128 filters over 192 channels of 26x26 1.015x-1.05x faster, interleaved in
    // one process. The same values.
    const bool patches = parallel_threads() == 1;
    const float *x = own_input || patches ? nullptr : channels_last_input(g, fam, in, w);
    const long v_plane = own_input ? plane_stride(s.rows * g.cp) : plane_stride(g.tiles * g.cp);
    float *v = own_input ? nullptr : grow(w.v, static_cast<std::size_t>(36 * v_plane));
    constexpr int kInputChannels = 64;
    const int chunks = (g.cp + kInputChannels - 1) / kInputChannels;
    if (patches) transform_own_pixels(g, fam, in, 0, g.tiles, v, v_plane);
    else if (!own_input) run((g.tiles + kInputTiles - 1) / kInputTiles * chunks, [&](long item) {
        const long t0 = item / chunks * kInputTiles;
        const int c0 = static_cast<int>(item % chunks) * kInputChannels;
        const WinogradF4Input input{x, rs, g.cp, g.tw, g.tiles, v_plane, 0, v, c0,
                                    std::min(g.cp, c0 + kInputChannels)};
        fam.transforms.input(input, t0, std::min(g.tiles, t0 + kInputTiles));
    });
    run(s.row_blocks * s.groups, [&](long item) {
        const long r0 = item / s.groups * s.rows, r1 = std::min(g.tiles, r0 + s.rows);
        const float *a = own_input ? nullptr : v + r0 * g.cp;
        if (own_input) {
            // The padded rows of the item's rows of tiles, its tiles numbered from the first of those rows.
            const long ty0 = r0 / g.tw, rows = (r1 - 1) / g.tw - ty0 + 1, skip = ty0 * g.tw;
            float *own_x = grow(block_x, static_cast<std::size_t>((4 * rows + 2) * rs));
            copy_tile_rows(g, fam, in, ty0, rows, 0, g.cp, own_x);
            float *own = grow(block_v, static_cast<std::size_t>(36 * v_plane));
            const WinogradF4Input input{own_x, rs, g.cp, g.tw, g.tiles, v_plane, r0 - skip, own, 0, g.cp};
            fam.transforms.input(input, r0 - skip, r1 - skip);
            a = own;
        }
        const int p0 = static_cast<int>(item % s.groups) * s.group, p1 = std::min(g.panels, p0 + s.group);
        multiply_tiles(g, fam, f, a, v_plane, o, r0, r1, p0, p1, false);
    });
}

}  // namespace wf4
