// The fused multiply's tiles (internal to src/math/gemm_fused*.cpp): the shape of the tiles of C its threads take
// and the depth of its blocks.
#pragma once

// Products below this many floating-point operations run on the calling thread.
constexpr double kFusedParallelFlops = 2e6;

struct FusedPlan {
    int mc, nc, kc;  // rows and columns of a tile of C, depth of a block
};

// The depth of a block: a packed panel of nr columns in L1.
int fused_plan_depth(int nr);

// The tiles of an M x N product on `threads` threads with register tiles of mr x nr: on several threads the shape
// whose tiles finish soonest when dealt to them, else (one thread, more than the planner weighs, or no shape that
// gives each thread two tiles) the largest tiles halved until there are four per thread.
FusedPlan fused_plan_tiles(int M, int N, int mr, int nr, int threads);

// For a product whose B is read in place on several threads (a small map's 1x1 layer): `plan` with its row tiles cut
// into thinner ones, its columns as they are, until the threads have four tiles each or the row tiles are two
// register blocks high, where the plan has at most a column tile per thread; else `plan` itself.
FusedPlan fused_in_place_row_cut(const FusedPlan &plan, int M, int N, int mr, int threads);

// The tiles of C in the order the threads are dealt them: the plan's tiles row tile by row tile, except that the
// last `split` of them (a round: one per thread) are each cut into `pieces` narrower ones, dealt after all the
// whole tiles. Equal tiles only finish together on threads of equal speed: on this kind of machine one or two
// threads often run a third slower for a whole pass (a core shared with other work), and the ones that are done
// then wait for their last whole tile; small pieces at the end let the faster threads take over their share.
// Each element keeps its one chain over the depth, so the cut changes no value.
struct FusedTileOrder {
    int M = 0, N = 0, mr = 1, nr = 1;
    FusedPlan plan{};
    int col_tiles = 1;
    int row_tiles = 1;
    long whole = 0;           // tiles dealt whole, in the order ib * col_tiles + jb (jb * row_tiles + ib: by_columns)
    bool by_columns = false;  // set by the caller, for an order without pieces
    int split = 0;       // the tiles after them, each cut into pieces
    int pieces = 1;
    bool by_rows = true; // pieces of register-block rows (else of panels of columns)
    long items() const { return whole + static_cast<long>(split) * pieces; }
    // The rectangle [m0, m1) x [n0, n1) of C of an item in [0, items()) (empty when a ragged last tile has fewer
    // register blocks or panels than pieces).
    void tile(long item, int &m0, int &m1, int &n0, int &n1) const;
};

// The order of the tiles of `plan` on `threads` threads: pieces by rows when every row tile reads B packed once for all
// of them (`shared_b`), so no column of B is packed twice, else by columns (a row tile that packs its own B, or B read
// in place: each piece reads its rows of A again from the caches). One thread, or tiles too short to be worth
// cutting (K the depth): every tile whole. A product of a `matrix` B two whole depth blocks deep or more has its last
// round cut from smaller tiles too.
FusedTileOrder fused_tile_order(int M, int N, int K, const FusedPlan &plan, int mr, int nr, int threads,
                                bool shared_b, bool matrix);
