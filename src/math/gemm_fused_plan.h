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

// The tiles of an M x N product on `threads` threads with register tiles of mr x nr (set_gemm_fused_balanced_tiles
// chooses between the two ways).
FusedPlan fused_plan_tiles(int M, int N, int mr, int nr, int threads);
