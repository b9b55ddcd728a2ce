// Winograd F(4x4, 3x3) on images of many tiles: a block of tiles at a time, each block's 36 planes of input and
// products in the thread's own arrays (sized to stay in L2), so that they never travel through memory. The block's
// image pixels are copied by the block itself, row of tiles by row of tiles, as its input transform goes. Also the
// output transform's walk over a range of tiles that every path shares (four tiles of a row at once where it can).
#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/parallel.h"
#include "math/conv/winograd_f4_internal.h"

namespace wf4 {

void output_tiles(const Geometry &g, const Family &fam, const WinogradF4Output &o, long t0, long t1, int m0, int m1) {
    // Only on maps of two groups a row or more: a 16x16 map's outputs were no faster four tiles at once (3% slower
    // on one thread with 1024 filters: there is no next group whose lines to ask for ahead).
    const bool rows = fam.transforms.output_row4 && g.W >= 32;
    for (long t = t0; t < t1;) {
        const long tx = t % g.tw;
        if (rows && tx % 4 == 0 && t + 4 <= t1 && 4 * tx + 16 <= g.W) {
            fam.transforms.output_row4(o, t, m0, m1);
            t += 4;
        } else {
            fam.transforms.output(o, t, m0, m1);
            ++t;
        }
    }
}

void copy_tile_patch(const Geometry &g, const Family &fam, const float *in, long ty, long rows, long tx0, long tx1,
                     float *x) {
    const long pw = 4 * (tx1 - tx0) + 2;
    const long plane = g.in_plane > 0 ? g.in_plane : static_cast<long>(g.H) * g.W;
    for (long r = 0; r < 4 * rows + 2; ++r)
        copy_padded_row(fam.transforms, in, g.C, g.H, g.W, plane, g.cp, 4 * ty + r - 1, 4 * tx0 - 1, pw,
                        x + r * pw * g.cp);
}

// The input transform of tiles [t0, t1) into v (row t - t0 of each plane), from their own pixels: a patch of the
// image per row of tiles the block touches, copied channels-last into the thread's array just before its
// transform reads it (in L1), instead of a copy of the whole image that every block reads back from memory. A run
// of whole tile rows is one patch, so that the two image rows each tile row shares with the next are copied once
// (a block of three rows copies 14 image rows instead of 18: on 16 channels of 104x104, where the copy is a sixth
// of the convolution, 1.02x-1.03x faster on one thread).
void transform_own_pixels(const Geometry &g, const Family &fam, const float *in, long t0, long t1, float *v,
                          long v_plane) {
    // Whole tile rows a patch takes at most: four, while the patch stays within 96 KB beside the block's planes in
    // L2 (16 channels of 104x104: three rows; 32 channels, whose three rows took 190 KB, measured slower and keep a
    // tile row a patch, as deeper ones do).
    constexpr long kPatchBytes = 96 * 1024;
    const long pw = 4L * g.tw + 2, row_bytes = pw * g.cp * static_cast<long>(sizeof(float));
    const long most = std::clamp<long>((kPatchBytes / row_bytes - 2) / 4, 1, 4);
    float *x = grow(block_x, static_cast<std::size_t>((4 * most + 2) * pw * g.cp));
    for (long t = t0; t < t1;) {
        const long ty = t / g.tw, a = t % g.tw, b = std::min<long>(g.tw, a + (t1 - t));
        // Whole tile rows from here: as many as the block holds (up to `most`), else this row's segment alone.
        const long rows = a == 0 ? std::clamp<long>((t1 - t) / g.tw, 1, most) : 1;
        copy_tile_patch(g, fam, in, ty, rows, a, b, x);
        // The patch as an image of `rows` rows of b - a tiles, its transformed rows placed at the block's row of t.
        const long n = rows * (b - a);
        WinogradF4Input input{x, (4 * (b - a) + 2) * g.cp, g.cp, static_cast<int>(b - a), n, v_plane, 0,
                              v + (t - t0) * g.cp, 0, g.cp};
        input.fetch_next = 36 * v_plane * static_cast<long>(sizeof(float)) > kFetchedPlanesBytes;
        fam.transforms.input(input, 0, n);
        t += n;
    }
}

namespace {

// Register tiles of mr rows a thread (at most) when blocks of `units` of them are dealt out to the threads.
long rounds_of(const Geometry &g, long units, long threads) {
    const long total = (g.tiles + g.mr - 1) / g.mr, blocks = (total + units - 1) / units;
    return (blocks + threads - 1) / threads * units;
}

// On several threads, the smallest block of whole register tiles that gives no thread more register tiles than
// `block` does, while a block keeps multiply enough to outweigh its dealing and its own copy of pixels: the same
// time when every thread runs, and a thread that starts late or loses its core for a while leaves a smaller item
// to the others. Measured on eight threads of a busy machine: 64 filters over 64 channels of 52x52 (169 tiles, 8
// blocks of 24 tiles to 15 of 12) 1.05x-1.25x faster in medians; 32 over 32 channels (blocks of 12 tiles,
// 12288 tile-filter-channels) 1.05x-1.1x slower; staged outputs (maps 96 pixels wide or more) slower in shorter
// row segments.
long even_block(const Geometry &g, long block, bool staged) {
    constexpr long kLeastWork = 32768;  // tiles x filters x channels of a block
    const long threads = parallel_threads();
    if (threads <= 1 || block % g.mr != 0 || staged) return block;
    const long units = block / g.mr, worst = rounds_of(g, units, threads);
    long best = units;
    for (long u = units - 1; u >= 1 && u * g.mr * g.M * static_cast<long>(g.C) >= kLeastWork; --u)
        if (rounds_of(g, u, threads) <= worst) best = u;
    return best * g.mr;
}

}  // namespace

TailCut::Piece TailCut::piece(long item, int panels) const {
    if (item < whole) return {item, 0, panels};
    const long k = item - whole;
    const int p0 = static_cast<int>(k % pieces) * group;
    return {whole + k / pieces, p0, std::min(panels, p0 + group)};
}

// On several threads the last round of items ends unevenly: the cores of a shared machine run at different speeds
// for whole passes, and a round that leaves some threads one item more than others leaves the rest idle for up to
// an item's time. The last `threads` items are cut into groups of filter panels (each piece repeats its item's
// input transform), dealt after the whole ones, so that the threads that get there first share out the end in
// small pieces. Only from two items a thread: with fewer, the cut items are most of the work and their repeated
// transforms cost more than the end saves (the small detector's 104x104 map, 64 filters over 64 channels in 15
// blocks, two pieces of 32: 1.09x slower on eight threads; the large detector's 64x64 maps, 256 filters over 128
// channels in 22 blocks, four pieces of 64: 1.02x-1.05x faster in medians of per-layer minima).
TailCut tail_cut(const Geometry &g, long items) {
    TailCut c{items, items, g.panels, 1};
    const long threads = parallel_threads();
    if (threads <= 1 || g.panels < 2 || items < 2 * threads) return c;
    // Pieces of 64 filters or more: each repeats its block's input transform, whose share of the piece grows as its
    // filters shrink. The gains above were on pieces of 64 (256 filters in four); 128 filters over 64 channels of
    // 128x128 in four pieces of 32 measured anywhere from 0.94x to 1.09x the time of whole blocks.
    const int least = (kTailLeastFilters + g.nr - 1) / g.nr;
    const int pieces = std::min(g.panels / least, kTailPieces);
    if (pieces < 2) return c;
    c.group = (g.panels + pieces - 1) / pieces;
    c.pieces = (g.panels + c.group - 1) / c.group;
    c.whole = items - threads;
    return c;
}

void convolve_by_blocks(const Geometry &g, const Family &fam, const WinogradFilters &f, const float *in,
                        const WinogradF4Output &o, long present, long first, long last) {
    if (last < 0) last = g.tiles;
    if (last <= first) return;
    const long block = even_block(g, present, o.staged);
    const long v_plane = plane_stride(block * g.cp), p_plane = plane_stride(block * g.mp);
    const TailCut cut = tail_cut(g, (last - first + block - 1) / block);
    run(cut.items(), [&](long item) {
        const TailCut::Piece piece = cut.piece(item, g.panels);
        const long t0 = first + piece.block * block, t1 = std::min(last, t0 + block);
        float *v = grow(block_v, static_cast<std::size_t>(36 * v_plane));
        float *p = grow(block_p, static_cast<std::size_t>(36 * p_plane));
        transform_own_pixels(g, fam, in, t0, t1, v, v_plane);
        for (int xi = 0; xi < 36; ++xi)
            multiply_plane(g, fam, f, xi, v + xi * v_plane, p + xi * p_plane, 0, static_cast<int>(t1 - t0),
                           piece.p0, piece.p1);
        WinogradF4Output out = o;
        out.p = p;
        out.plane = p_plane;
        out.first = t0;
        const int m0 = piece.p0 * g.nr, m1 = std::min(g.M, piece.p1 * g.nr);
        if (o.staged) output_staged(g, fam, out, t0, t1, m0, m1);
        else output_tiles(g, fam, out, t0, t1, m0, m1);
    });
}

// Tiles per block of the blocked path: the block's input and product planes in about 1 MB; 0 when fewer than 16
// tiles would fit, or the image has fewer than 64, where the fused items run instead.
long tiles_per_block(const Geometry &g, const FusedEpilogue *ep) {
    constexpr long kBlockBytes = 1L << 20;
    const long fit = kBlockBytes / (36L * static_cast<long>(sizeof(float)) * (g.cp + g.mp));
    if (fit < 16 || g.tiles < 64) return 0;
    // Blocks enough for every thread (two each when they stay at 32 tiles or more): a 52x52 map at 32 channels
    // has 169 tiles, two blocks of the L2 size, and would run on two threads.
    const long threads = parallel_threads();
    long share = (g.tiles + 2 * threads - 1) / (2 * threads);
    if (share < 32) share = (g.tiles + threads - 1) / threads;
    share = std::max<long>(16, round_up(share, g.mr));
    const long block = std::min<long>({fit / g.mr * g.mr, 96, share});
    // Whole tile rows where that costs at most a quarter of the block: each filter's staged rows then go out as
    // one run (1.1x-1.15x faster on 256x256 and 128x128 maps with mish, 1 and 8 threads). Halving the block
    // instead (104x104 maps on eight threads: 48 tiles to 26) measured slower.
    const long rows = block / g.tw * g.tw;
    const bool staged = staged_outputs_on(g, ep);
    // One thread, staged outputs: as many whole tile rows as keep the block's planes within a quarter of L2 (the
    // core's L2 is 1 MB), so that they stay there beside the filters and the staging, where blocks of 1 MB
    // evicted their own planes: 64 filters over 32 channels of 52x52 with a joined sum, caches flushed between
    // calls, 1.11x faster in blocks of 26 tiles than of 65, and 1.11x again in blocks of 13.
    constexpr long kOneThreadBlockBytes = 256 * 1024;
    const long row_bytes = 36L * static_cast<long>(sizeof(float)) * g.tw * (g.cp + g.mp);
    const long fitting_rows = kOneThreadBlockBytes / row_bytes;
    if (threads == 1 && staged && fitting_rows >= 1 && fitting_rows * g.tw < block) return fitting_rows * g.tw;
    // Unstaged, the same budget in whole register tiles, where the kept filters stay in L2 beside it from block to
    // block (filters read from memory by every block want the fewest blocks): 64 filters over 64 channels of 52x52
    // (590 KB of filters), caches flushed between calls, 1.29x faster in blocks of 12 tiles than of 48.
    constexpr long kCachedFilterBytes = 640 * 1024;
    const long filter_bytes = 36L * static_cast<long>(sizeof(float)) * g.panels * g.nr * g.C;
    const long least = std::max<long>(g.mr, kOneThreadBlockBytes / (row_bytes / g.tw) / g.mr * g.mr);
    if (threads == 1 && !staged && filter_bytes <= kCachedFilterBytes && least < block) return least;
    if (staged && rows > 0 && 4 * rows >= 3 * block) return rows;
    return block;
}

}  // namespace wf4
