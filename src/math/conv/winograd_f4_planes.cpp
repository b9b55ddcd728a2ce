// Winograd F(4x4, 3x3) on few tiles plane by plane, in separate rounds of threads: the path of filters
// transformed on the call, and the plane items of prepared filters too large for cache on several threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <immintrin.h>

#include "math/conv/winograd_f4_internal.h"

namespace wf4 {

namespace {

// A multiply item: about this many tiles (rows) by this many panels of filters.
constexpr long kRowBlock = 64;
constexpr int kPanelGroup = 2;
// Filters per output-transform item: over a row of tiles, or over every tile when the item also activates its
// planes (a multiple of every transform's vector width).
constexpr int kOutputFilters = 64;
constexpr int kActivatedFilters = 16;
// Channels per input item of the plane items.
constexpr int kInputChannels = 64;

// Rows of the transformed filter a piece of the streamed multiply's last round takes.
constexpr int kTailRows = 2;
// The chained loop's maps have fewer tiles than this.
constexpr long kChainedTiles = 64;

// Panel `panel` of the products, rows [i0, i0 + rows) of the 6x6 transformed filter (planes 6 * i0 on): each
// depth block of its filters transformed into the thread's own array just before the multiplies that read it. p: the
// panel's first column of plane 0, rows ldc floats apart.
void multiply_streamed_item(const Geometry &g, const Family &fam, const WeightSource &weights, const float *v,
                            long v_plane, float *p, long p_plane, int ldc, int panel, int i0, int rows) {
    // Depth blocks whose 6 * rows planes of transformed filters stay in L2 with the multiply's operands.
    const int kc = std::min(g.kc, std::max(16, 384 / rows * 32 / g.nr));
    const int depth_blocks = std::max(1, (g.C + kc - 1) / kc);
    const long u_plane = plane_stride(static_cast<long>(kc) * g.nr);
    float *u = grow(block_u, static_cast<std::size_t>(6 * rows * u_plane));
    FusedTile t{};
    t.lda = g.cp;
    t.ldc = ldc;
    t.m0 = 0;
    t.m1 = static_cast<int>(g.tiles);
    t.n0 = 0;
    t.n1 = std::min(g.M - panel * g.nr, g.nr);
    for (int d = 0; d < depth_blocks; ++d) {
        const int k0 = d * kc;
        t.kc = std::min(kc, g.C - k0);
        for (int m0 = panel * g.nr; m0 < (panel + 1) * g.nr; m0 += fam.transforms.lanes)
            weights.transform(g, fam, u_plane, m0, k0, k0 + t.kc, i0, i0 + rows, u);
        for (int xi = 6 * i0; xi < 6 * (i0 + rows); ++xi) {
            t.A = v + xi * v_plane + k0;
            t.bpack = u + (xi - 6 * i0) * u_plane;
            t.C = p + xi * p_plane;
            t.load_c = d > 0;
            t.epilogue = nullptr;
            fam.streamed.tile(t);
        }
    }
}

// The products with the filters transformed as the multiply goes: an item takes one panel of filters and some
// rows of the 6x6 transformed filter (all six when there are panels enough for the threads, else two), and
// transforms each depth block of its filters into the thread's own array just before the multiplies that read
// it, so the transformed filters never travel through memory. The same chains as from prepared filters, bit for
// bit, however the items are cut.
void multiply_streamed(const Geometry &g, const Family &fam, const WeightSource &weights, const float *v, long v_plane,
                       float *p, long p_plane) {
    const int threads = parallel_threads();
    const int rows = g.panels >= 2 * threads ? 6 : 2, groups = 6 / rows;
    // With whole panels an item, the last round (a panel a thread) in pieces of kTailRows rows, dealt after the
    // whole panels: the threads that get there first share out the end (the cores of a shared machine run at
    // different speeds). A piece transforms only its rows of the filter.
    const bool cut = rows == 6 && threads > 1;
    // The rows of the transformed filter stand for the "panels" the cut deals out.
    const TailCut tail = cut ? TailCut{g.panels - std::min(g.panels, threads), g.panels, kTailRows, 6 / kTailRows}
                             : TailCut{0, g.panels, rows, groups};
    run(tail.items(), [&](long item) {
        const TailCut::Piece piece = tail.piece(item, 6);
        const int panel = static_cast<int>(piece.block), i0 = piece.p0, n = piece.p1 - piece.p0;
        multiply_streamed_item(g, fam, weights, v, v_plane, p + panel * g.nr, p_plane, g.mp, panel, i0, n);
    });
}

// One thread: panel by panel, the products of every tile into the thread's own array (a panel's 36 planes, where
// they stay in L2) and at once through the output transform, and a kCustom or kMish `ep` over the panel's finished
// planes while they are in cache: the products never travel through L3 or memory, nor the output through a
// second pass. The chains and transforms of multiply_streamed and output_round, so the same bits.
void multiply_streamed_outputs(const Geometry &g, const Family &fam, const WeightSource &weights, const float *v,
                               long v_plane, WinogradF4Output o, const FusedEpilogue *ep) {
    const long p_plane = plane_stride(g.tiles * g.nr), hw = static_cast<long>(g.H) * g.W;
    float *p = grow(block_p, static_cast<std::size_t>(36 * p_plane));
    const bool activated =
        ep && (ep->activation == FusedActivation::kCustom || ep->activation == FusedActivation::kMish);
    o.p = p;
    o.plane = p_plane;
    o.first = 0;
    o.mp = g.nr;
    for (int panel = 0; panel < g.panels; ++panel) {
        multiply_streamed_item(g, fam, weights, v, v_plane, p, p_plane, g.nr, panel, 0, 6);
        const int m0 = panel * g.nr, m1 = std::min(g.M, m0 + g.nr);
        o.m_first = m0;
        output_tiles(g, fam, o, 0, g.tiles, m0, m1);
        if (activated) ep->apply(o.out + m0 * hw, static_cast<int>((m1 - m0) * hw), ep->ctx);
    }
}

// The 36 planes of products from prepared filters, an item a plane, a block of rows and a group of panels: each
// transformed filter value is read by the items of one row block only (all the tiles of a few-tile map).
struct MultiplyItems {
    long row_block, row_blocks, groups;
    explicit MultiplyItems(const Geometry &g) {
        // As few row blocks as keep kRowBlock rows or about, of equal whole register tiles: each block reads every
        // transformed filter value once more, so a 32x32 map's 64 tiles in one block of 64 rather than 60 and 4
        // read its filters (19 MB for 512 filters over 256 channels) once instead of twice.
        const long blocks = (g.tiles + kRowBlock - 1) / kRowBlock;
        row_block = round_up((g.tiles + blocks - 1) / blocks, g.mr);
        row_blocks = (g.tiles + row_block - 1) / row_block;
        groups = (g.panels + kPanelGroup - 1) / kPanelGroup;
    }
    long items() const { return 36 * row_blocks * groups; }
    // Items of one group of panels.
    long per_group() const { return 36 * row_blocks; }
    // Plane xi, row block rb, panel group pg.
    void run(const Geometry &g, const Family &fam, const WinogradFilters &f, const float *v, long v_plane, float *p,
             long p_plane, int xi, long rb, long pg) const {
        const int p0 = static_cast<int>(pg) * kPanelGroup, p1 = std::min(g.panels, p0 + kPanelGroup);
        multiply_plane(g, fam, f, xi, v + xi * v_plane, p + xi * p_plane, static_cast<int>(rb * row_block),
                       static_cast<int>(std::min(g.tiles, (rb + 1) * row_block)), p0, p1);
    }
};

void multiply_prepared(const Geometry &g, const Family &fam, const WinogradFilters &f, const float *v, long v_plane,
                       float *p, long p_plane) {
    const MultiplyItems m(g);
    run(m.items(), [&](long item) {
        m.run(g, fam, f, v, v_plane, p, p_plane, static_cast<int>(item / (m.row_blocks * m.groups)),
              item / m.groups % m.row_blocks, item % m.groups);
    });
}

// The output transform of every tile, an item a row of tiles and a block of filters; with a kCustom or kMish `ep`,
// an item a block of filters over every tile instead, their planes (one run of the output) then through its apply
// (elementwise) at once while they are in cache: one call an item rather than one per filter and output row.
struct OutputItems {
    bool activated;
    int filters;
    long filter_blocks, rows;
    OutputItems(const Geometry &g, const FusedEpilogue *ep) {
        activated = ep && (ep->activation == FusedActivation::kCustom || ep->activation == FusedActivation::kMish);
        filters = activated ? kActivatedFilters : kOutputFilters;
        filter_blocks = (g.M + filters - 1) / filters;
        rows = activated ? 1 : g.th;
    }
    long items() const { return rows * filter_blocks; }
    int m0(long item) const { return static_cast<int>(item % filter_blocks) * filters; }
    int m1(const Geometry &g, long item) const { return std::min(g.M, m0(item) + filters); }
    void run(const Geometry &g, const Family &fam, const WinogradF4Output &o, const FusedEpilogue *ep,
             long item) const {
        const int a = m0(item), b = m1(g, item);
        if (!activated) {
            const long ty = item / filter_blocks;
            output_tiles(g, fam, o, ty * g.tw, (ty + 1) * g.tw, a, b);
            return;
        }
        const long hw = static_cast<long>(g.H) * g.W;
        output_tiles(g, fam, o, 0, g.tiles, a, b);
        ep->apply(o.out + a * hw, static_cast<int>((b - a) * hw), ep->ctx);
    }
};

void output_round(const Geometry &g, const Family &fam, WinogradF4Output o, const float *p, long p_plane,
                  const FusedEpilogue *ep) {
    o.p = p;
    o.plane = p_plane;
    const OutputItems out(g, ep);
    run(out.items(), [&](long item) { out.run(g, fam, o, ep, item); });
}

// The input of every tile, copied channels-last and transformed at once, a row of tiles and a block of channels an
// item: the two rows that neighbouring tile rows share are copied twice, cheaper on these maps than a round of
// threads of its own.
struct InputItems {
    int chunks;
    long rs, count;
    explicit InputItems(const Geometry &g)
        : chunks((g.cp + kInputChannels - 1) / kInputChannels), rs((4L * g.tw + 2) * g.cp), count(g.th * chunks) {}
    long items() const { return count; }
    void run(const Geometry &g, const Family &fam, const float *in, float *v, long v_plane, long item) const {
        const long ty = item / chunks;
        const int c0 = static_cast<int>(item % chunks) * kInputChannels, c1 = std::min(g.cp, c0 + kInputChannels);
        float *x = grow(block_x, static_cast<std::size_t>(6 * rs));
        copy_tile_rows(g, fam, in, ty, 1, c0, c1, x);
        // The row of tiles as an image of one tile row, its transformed rows placed at its first tile.
        const WinogradF4Input input{x, rs, g.cp, g.tw, g.tw, v_plane, 0, v + ty * g.tw * g.cp, c0, c1};
        fam.transforms.input(input, 0, g.tw);
    }
};

void input_round(const Geometry &g, const Family &fam, const float *in, float *v, long v_plane) {
    const InputItems input(g);
    run(input.items(), [&](long item) { input.run(g, fam, in, v, v_plane, item); });
}

// Until `count` reaches `target`: the items it counts are taken already, by threads that are running them. As the
// pool's idle workers do, 30 microseconds of pauses and then the core offered to other work between looks, in
// case the thread that holds an item waits for a core (a busy machine).
void await_count(const std::atomic<long> &count, long target) {
    if (count.load(std::memory_order_acquire) >= target) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(30);
    for (int spins = 0; count.load(std::memory_order_acquire) < target; ++spins) {
        if (spins % 64 != 0 || std::chrono::steady_clock::now() < until) _mm_pause();
        else std::this_thread::yield();
    }
}

// The three steps of the plane items as one loop of a slot a thread, each slot taking steps' items in order from a
// counter of its own: the input items, then the products group of panels by group of panels, then the output
// items. A product item waits until every input item is done, an output item until every product of its filters
// is: the items it waits for were taken before it, by slots that are running them, so the loop always finishes
// (whatever order the pool starts the slots in, and on one thread). Against three rounds it saves two hand-overs
// of the pool and lets the threads that finish the last products first start on the output of the groups that
// are done. Each item's arithmetic is the one of the rounds, so the same bits.
void convolve_chained(const Geometry &g, const Family &fam, const WinogradFilters &f, const float *in,
                      const WinogradF4Output &o, const FusedEpilogue *ep, float *v, long v_plane, float *p,
                      long p_plane) {
    const InputItems input(g);
    const MultiplyItems multiply(g);
    const OutputItems output(g, ep);
    const long n_in = input.items(), n_mul = multiply.items(), total = n_in + n_mul + output.items();
    const long group_filters = static_cast<long>(kPanelGroup) * g.nr;
    std::atomic<long> next{0}, inputs{0};
    // The groups' counters, the calling thread's from one call to the next (no allocation on every layer).
    thread_local std::unique_ptr<std::atomic<long>[]> group_counts;
    thread_local long group_capacity = 0;
    if (group_capacity < multiply.groups) {
        group_counts.reset(new std::atomic<long>[static_cast<std::size_t>(multiply.groups)]);
        group_capacity = multiply.groups;
    }
    std::atomic<long> *groups = group_counts.get();
    for (long pg = 0; pg < multiply.groups; ++pg) groups[pg].store(0, std::memory_order_relaxed);
    WinogradF4Output out = o;
    out.p = p;
    out.plane = p_plane;
    auto step = [&](long k) {
        if (k < n_in) {
            input.run(g, fam, in, v, v_plane, k);
            inputs.fetch_add(1, std::memory_order_acq_rel);
            return;
        }
        if ((k -= n_in) < n_mul) {
            await_count(inputs, n_in);
            const long pg = k / multiply.per_group(), rest = k % multiply.per_group();
            multiply.run(g, fam, f, v, v_plane, p, p_plane, static_cast<int>(rest / multiply.row_blocks),
                         rest % multiply.row_blocks, pg);
            groups[pg].fetch_add(1, std::memory_order_acq_rel);
            return;
        }
        k -= n_mul;
        for (long pg = output.m0(k) / group_filters; pg * group_filters < output.m1(g, k); ++pg)
            await_count(groups[pg], multiply.per_group());
        output.run(g, fam, out, ep, k);
    };
    parallel_for(parallel_threads(), [&](long) {
        for (long k = next.fetch_add(1, std::memory_order_relaxed); k < total;
             k = next.fetch_add(1, std::memory_order_relaxed))
            step(k);
    });
}

}  // namespace

void copy_tile_rows(const Geometry &g, const Family &fam, const float *in, long ty0, long rows, int c0, int c1,
                    float *x) {
    const long hw = static_cast<long>(g.H) * g.W, pw = 4L * g.tw + 2;
    const int filled = std::clamp(g.C - c0, 0, c1 - c0);  // real channels of the block
    for (long r = 0; r < 4 * rows + 2; ++r) {
        float *row = x + r * pw * g.cp;
        const long y = 4 * ty0 + r - 1;
        for (long px = 0; px < pw; ++px) {
            // Every pixel outside the image, and the padding channels of those inside.
            const bool inside = y >= 0 && y < g.H && px >= 1 && px <= g.W;
            float *pixel = row + px * g.cp;
            std::fill(pixel + c0 + (inside ? filled : 0), pixel + c1, 0.0f);
        }
        if (y >= 0 && y < g.H && filled > 0)
            fam.transforms.channels_last(in + c0 * hw + y * g.W, hw, filled, g.W, row + g.cp + c0, g.cp);
    }
}

void convolve_by_planes(const Geometry &g, const Family &fam, const WeightSource &weights, const float *x,
                        const float *in, WinogradF4Output o, Work &w, const FusedEpilogue *ep) {
    const long v_plane = plane_stride(g.tiles * g.cp), p_plane = plane_stride(g.tiles * g.mp);
    float *v = grow(w.v, static_cast<std::size_t>(36 * v_plane));
    if (x) {
        const WinogradF4Input input{x, static_cast<long>(4 * g.tw + 2) * g.cp, g.cp, g.tw, g.tiles, v_plane, 0, v,
                                    0, g.cp};
        run((g.tiles + kInputTiles - 1) / kInputTiles, [&](long item) {
            fam.transforms.input(input, item * kInputTiles, std::min(g.tiles, (item + 1) * kInputTiles));
        });
    } else {
        input_round(g, fam, in, v, v_plane);
    }
    if (parallel_threads() == 1) {
        multiply_streamed_outputs(g, fam, weights, v, v_plane, o, ep);
        return;
    }
    float *p = grow(w.p, static_cast<std::size_t>(36 * p_plane));
    multiply_streamed(g, fam, weights, v, v_plane, p, p_plane);
    output_round(g, fam, o, p, p_plane, ep);
}

void convolve_plane_items(const Geometry &g, const Family &fam, const WinogradFilters &f, const float *in,
                          WinogradF4Output o, Work &w, const FusedEpilogue *ep) {
    const long v_plane = plane_stride(g.tiles * g.cp), p_plane = plane_stride(g.tiles * g.mp);
    float *v = grow(w.v, static_cast<std::size_t>(36 * v_plane));
    float *p = grow(w.p, static_cast<std::size_t>(36 * p_plane));
    // Only below 64 tiles (the small detector's 13x13 and 26x26 maps: 1.02x-1.13x on their layers alone, eight
    // threads): on a 32x32 map of 512 filters over 256 channels the hand-overs are a small share of a layer of
    // milliseconds, and the chained loop measured 0.88x-1.07x.
    if (g.tiles < kChainedTiles) {
        convolve_chained(g, fam, f, in, o, ep, v, v_plane, p, p_plane);
        return;
    }
    input_round(g, fam, in, v, v_plane);
    multiply_prepared(g, fam, f, v, v_plane, p, p_plane);
    output_round(g, fam, o, p, p_plane, ep);
}

// Only where the fused items would read the filters from beyond L2 more than once: on several threads (one
// thread runs the fused items over all tiles, reading each panel once), with transformed filters larger than half
// a core's L2. Smaller filters stay in cache between the fused items that share them, and those items save a
// round and the products' trip through memory.
bool plane_items_pay(const Geometry &g, int threads) {
    constexpr long kCachedFilterBytes = 1L << 20;
    const long bytes = 36L * g.panels * g.nr * g.C * static_cast<long>(sizeof(float));
    return threads > 1 && bytes > kCachedFilterBytes;
}

}  // namespace wf4
