// The fused multiply's tiles: how C is cut into tiles for the threads (the shapes that finish soonest when dealt
// to them, or halved until four per thread) and the depth of a block.
#include "math/gemm_fused_plan.h"

#include <algorithm>

#include "math/gemm_fused.h"

namespace {

// Packed panels of B of this many bytes stay in L1 next to the rows of A they meet.
constexpr int kPanelBytes = 24 * 1024;
// Tiles of C: at most this many rows (a block of A in L2) and about this many columns (a packed block of B).
constexpr int kMaxTileRows = 128;
constexpr int kTileColumns = 480;

constexpr int kMaxPlanThreads = 64;  // more threads keep the halving below

// The time of one round of tiles handed out in order to the first free thread, in multiply-adds plus a charge
// per float of A and B a tile brings into its core's caches (a tile that only fills part of its last row or
// column block still costs the whole block in the register kernel).
double makespan(int M, int N, int mc, int nc, int mr, int nr, int threads) {
    constexpr double kFloatCost = 24.0;  // multiply-adds per float fetched from the shared cache
    const int row_tiles = (M + mc - 1) / mc, col_tiles = (N + nc - 1) / nc;
    double busy[kMaxPlanThreads] = {};
    for (int ib = 0; ib < row_tiles; ++ib) {
        const int rows = std::min(mc, M - ib * mc), padded_rows = (rows + mr - 1) / mr * mr;
        for (int jb = 0; jb < col_tiles; ++jb) {
            const int cols = std::min(nc, N - jb * nc), padded_cols = (cols + nr - 1) / nr * nr;
            double *first_free = std::min_element(busy, busy + threads);
            *first_free += static_cast<double>(padded_rows) * padded_cols + kFloatCost * (rows + cols);
        }
    }
    return *std::max_element(busy, busy + threads);
}

// On several threads: of the tile shapes that keep a block of A in L2 and a packed block of B in L1, the one
// whose tiles finish soonest when dealt to the threads. Halving the tiles until there were four per thread left
// rounds with a few threads idle (a 32x32 map of 512 filters: 36 tiles, five rounds on eight threads with the
// last one half full) and slivers of columns that fill one lane in three.
FusedPlan balanced_plan(int M, int N, int mr, int nr, int threads, int kc) {
    FusedPlan best{};
    best.kc = kc;
    double best_cost = 1e300;
    const int row_blocks = (M + mr - 1) / mr, panels = (N + nr - 1) / nr;
    const int max_row_blocks = std::max(1, kMaxTileRows / mr), max_panels = std::max(1, kTileColumns / nr);
    // From the fewest tiles of the largest shape up to 16 tiles per thread.
    const int rt0 = (row_blocks + max_row_blocks - 1) / max_row_blocks, ct0 = (panels + max_panels - 1) / max_panels;
    for (int rt = rt0; rt <= row_blocks; ++rt) {
        const int mc = (row_blocks + rt - 1) / rt * mr;
        if ((M + mc - 1) / mc != rt) continue;  // the same tiles as a smaller count
        if (rt > rt0 && static_cast<long>(rt) * ct0 > 16L * threads) break;
        for (int ct = ct0; ct <= panels; ++ct) {
            const int nc = (panels + ct - 1) / ct * nr;
            if ((N + nc - 1) / nc != ct) continue;
            if (ct > ct0 && static_cast<long>(rt) * ct > 16L * threads) break;
            // At least two tiles per thread where the product has them, so a thread held up elsewhere (a busy
            // machine) leaves its second tile to the others.
            if (static_cast<long>(rt) * ct < 2L * threads && static_cast<long>(row_blocks) * panels >= 2L * threads)
                continue;
            const double cost = makespan(M, N, mc, nc, mr, nr, threads);
            if (cost < best_cost * 0.999) {
                best_cost = cost;
                best.mc = mc;
                best.nc = nc;
            }
        }
    }
    return best;
}

}  // namespace

int fused_plan_depth(int nr) { return std::max(16, kPanelBytes / static_cast<int>(sizeof(float)) / nr); }

FusedPlan fused_plan_tiles(int M, int N, int mr, int nr, int threads) {
    FusedPlan p{};
    p.kc = fused_plan_depth(nr);
    if (threads > 1 && threads <= kMaxPlanThreads) {
        // A layer multiplies the same shapes on every pass: the last few plans are kept.
        struct Kept {
            int M, N, mr, nr, threads;
            FusedPlan plan;
        };
        constexpr int kKept = 16;
        thread_local Kept kept[kKept] = {};
        thread_local int next_slot = 0;
        for (const Kept &k : kept)
            if (k.M == M && k.N == N && k.mr == mr && k.nr == nr && k.threads == threads) return k.plan;
        const FusedPlan plan = balanced_plan(M, N, mr, nr, threads, p.kc);
        if (plan.mc > 0) {  // else no shape qualified: the halving below
            kept[next_slot] = Kept{M, N, mr, nr, threads, plan};
            next_slot = (next_slot + 1) % kKept;
            return plan;
        }
    }
    p.mc = std::min((M + mr - 1) / mr * mr, kMaxTileRows / mr * mr);
    p.nc = std::min((N + nr - 1) / nr * nr, std::max(1, kTileColumns / nr) * nr);
    const long want = threads > 1 ? 4L * threads : 1;
    auto tiles = [&] { return static_cast<long>((M + p.mc - 1) / p.mc) * ((N + p.nc - 1) / p.nc); };
    while (tiles() < want) {
        if (p.nc > nr) p.nc = (p.nc / 2 + nr - 1) / nr * nr;
        else if (p.mc > mr) p.mc = (p.mc / 2 + mr - 1) / mr * mr;
        else break;
    }
    return p;
}

namespace {
// A product reading B in place brings its tile's columns of B into the core's L2 with the thread's first tile
// there, and tiles of the same columns but other rows of A then cost little more than their multiply-adds; the
// plan's two tiles a thread left the threads of this machine's slower cores finishing their second long after the
// others (a third of the small detector's heads' time on eight threads was idle tail). Rows only: cutting the
// columns as well (tiles of 48 x 48) measured 1.08x slower on its 128-filter layer at 26x26.
constexpr int kInPlaceRowTilesPerThread = 4;
// Row tiles are cut no thinner than this many register blocks (the 64-filter layer at 13x13 cut to one measured
// 1.03x slower).
constexpr int kLeastCutRowBlocks = 2;
}  // namespace

FusedPlan fused_in_place_row_cut(const FusedPlan &plan, int M, int N, int mr, int threads) {
    if (threads <= 1 || plan.mc <= kLeastCutRowBlocks * mr) return plan;
    const long col_tiles = (N + plan.nc - 1) / plan.nc, want = static_cast<long>(kInPlaceRowTilesPerThread) * threads;
    // Wider maps already have a column tile or more per thread (the 64-filter layer at 52x52: 29 of them), and
    // measured 1.1x slower cut.
    if (col_tiles > threads) return plan;
    const long row_blocks = (M + mr - 1) / mr;
    const long row_tiles = std::min(row_blocks, (want + col_tiles - 1) / col_tiles);
    const int blocks = std::max(kLeastCutRowBlocks, static_cast<int>((row_blocks + row_tiles - 1) / row_tiles));
    FusedPlan cut = plan;
    cut.mc = std::min(plan.mc, blocks * mr);
    return cut;
}

namespace {

// Tiles of fewer multiply-adds than this (a few tens of microseconds) stay whole: the tail they leave is short,
// and a piece of them would cost more in its own start than it saves.
constexpr double kSplitTileMacs = 4e6;
constexpr int kPieces = 4;

// Part p of `pieces` of the blocks of `size` in [lo, hi): [a, b), empty when there are fewer blocks than pieces.
void piece_of(int lo, int hi, int size, int p, int pieces, int &a, int &b) {
    const int blocks = (hi - lo + size - 1) / size;
    a = std::min(hi, lo + blocks * p / pieces * size);
    b = std::min(hi, lo + blocks * (p + 1) / pieces * size);
}

// Matrix products at least two whole depth blocks deep cut their last round from tiles this large: the deep 1x1
// layers at 16x16 and 32x32 with three rounds of tiles or less (1.6e6-3.1e6 multiply-adds a tile) otherwise left a
// seventh to a fifth of the loop in its idle tail on eight threads (cut, 1.01x-1.1x faster in the network and
// 1.03x-1.14x alone). Shallower ones measured no faster or slower cut (0.92x-0.98x: the 64-filter layers at
// 128x128, a head of 128 channels at 26x26): a piece of one depth block is too short for its own start.
constexpr double kSplitMatrixTileMacs = 1.5e6;
constexpr int kSplitMatrixDepthBlocks = 2;

}  // namespace

FusedTileOrder fused_tile_order(int M, int N, int K, const FusedPlan &plan, int mr, int nr, int threads,
                                bool shared_b, bool matrix) {
    FusedTileOrder o;
    o.M = M;
    o.N = N;
    o.mr = mr;
    o.nr = nr;
    o.plan = plan;
    o.col_tiles = (N + plan.nc - 1) / plan.nc;
    o.row_tiles = (M + plan.mc - 1) / plan.mc;
    const long tiles = static_cast<long>(o.row_tiles) * o.col_tiles;
    o.whole = tiles;
    const double tile_macs = static_cast<double>(plan.mc) * plan.nc * std::max(K, 1);
    const bool small_cut = matrix && K >= kSplitMatrixDepthBlocks * plan.kc;
    const double least = small_cut ? kSplitMatrixTileMacs : kSplitTileMacs;
    if (threads <= 1 || tile_macs < least) return o;
    o.split = static_cast<int>(std::min<long>(tiles, threads));
    o.whole = tiles - o.split;
    o.pieces = kPieces;
    o.by_rows = shared_b;
    return o;
}

void FusedTileOrder::tile(long item, int &m0, int &m1, int &n0, int &n1) const {
    const long index = item < whole ? item : whole + (item - whole) / pieces;
    const int ib = static_cast<int>(by_columns ? index % row_tiles : index / col_tiles);
    const int jb = static_cast<int>(by_columns ? index / row_tiles : index % col_tiles);
    m0 = ib * plan.mc;
    m1 = std::min(M, m0 + plan.mc);
    n0 = jb * plan.nc;
    n1 = std::min(N, n0 + plan.nc);
    if (item < whole) return;
    const int p = static_cast<int>((item - whole) % pieces);
    if (by_rows)
        piece_of(ib * plan.mc, m1, mr, p, pieces, m0, m1);
    else
        piece_of(jb * plan.nc, n1, nr, p, pieces, n0, n1);
}
