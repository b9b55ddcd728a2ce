// The layers' fused multiply: tiles of C dealt to the threads, B packed per tile in blocks of depth that keep a
// packed panel in L1, A read in place, the epilogue applied as the last depth block of a tile finishes.
#include "math/gemm_fused.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/cpu_features.h"
#include "core/parallel.h"
#include "math/fused_vectors.h"
#include "math/conv/panel_rows.h"
#include "math/gemm_fused_columns.h"
#include "math/gemm_fused_plan.h"
#include "math/line_aligned.h"


#define QX_KERNEL_TARGET  // the plain kernel is baseline code
#include "math/gemm_fused_impl.h"
#undef QX_KERNEL_TARGET

namespace {

void tile_plain(const FusedTile &t) { fused_tile<V1, 4, 16>(t); }

// Packed panels start on a cache line: the AVX-512 kernel loads B a whole line per vector, and a panel 16 bytes
// off (where a large allocation lands) splits every one of those loads in two (5-7% of the kernel's speed with
// the panel in L1).
struct Scratch {
    std::vector<float> data;
    float *get(std::size_t n) { return line_aligned(data, n); }
};
thread_local Scratch b_scratch, shared_scratch;

using fused_internal::Matrix;

// Columns [n0, n1) in the groups of panels B is packed in, f(j0, j1) for each: pack_panels at a time, else all.
template <class F>
void for_each_pack_group(const FusedSource &B, int n0, int n1, int nr, F &&f) {
    const int step = B.pack_panels > 0 ? B.pack_panels * nr : n1 - n0;
    for (int j = n0; j < n1; j += step) f(j, std::min(n1, j + step));
}

// Columns [n0, n1) of rows [k0, k0 + kc) of a row-major B into panels of nr columns, zero past n1. Row by row:
// each row of B is read once from start to end, one stream the prefetchers follow; walking panel by panel instead
// touched every row of the block for each panel, more streams than the prefetchers track (their rows often a
// multiple of 4 KB apart). On wide matrices whose B comes from memory the packing is still a third of the time
// on one thread (the multiply itself reads nothing else from memory).
// Elsewhere the rows go through the processor's panel-row copy, with the row kAheadRows ahead asked into the
// cache as on AVX-512 (AVX2, 64 x 2704 x 576 on one thread: the packing's share of the multiply's time from 25-32%
// to 19-20%; the vector copy alone, in place of a library call per 24 floats, 26% to 25%).
constexpr int kAheadRows = 4;

void pack_matrix(const void *ctx, int k0, int kc, int n0, int n1, int nr, float *out) {
    const float *B = static_cast<const Matrix *>(ctx)->B;
    const long ldb = static_cast<const Matrix *>(ctx)->ldb;
    if (nr % 16 == 0 && cpu_has_avx512()) {
        pack_matrix_rows_avx512(B + k0 * ldb + n0, ldb, kc, n1 - n0, nr, out);
        return;
    }
    const long panel_size = static_cast<long>(kc) * nr;
    const int whole = (n1 - n0) / nr * nr;  // columns in whole panels
    const int rest = n1 - n0 - whole;
    const CopyPanelRows copy_rows = copy_panel_rows_routine();
    for (int k = 0; k < kc; ++k) {
        const float *src = B + (k0 + k) * ldb + n0;
        float *dst = out + static_cast<long>(k) * nr;
        if (k + kAheadRows < kc)
            for (int x = 0; x < n1 - n0; x += 16)
                _mm_prefetch(reinterpret_cast<const char *>(src + kAheadRows * ldb + x), _MM_HINT_T0);
        copy_rows(dst, panel_size, src, nr, whole / nr);
        dst += static_cast<long>(whole / nr) * panel_size;
        if (rest) {
            std::memcpy(dst, src + whole, rest * sizeof(float));
            std::fill(dst + rest, dst + nr, 0.0f);
        }
    }
}

}  // namespace

FusedKernelInfo gemm_fused_kernel_plain() { return {4, 16, tile_plain}; }

FusedKernel gemm_fused_kernel() {
    if (cpu_has_avx512()) return FusedKernel::kAvx512;
    if (cpu_has_fma_avx2()) return FusedKernel::kAvx2;
    return FusedKernel::kPlain;
}

namespace {

// Matrices B of at most this many bytes are read in place on several threads instead of packed first: the
// packing pass and its barrier cost more than the multiply itself on the small maps of a detector's 1x1 layers
// (1.45x-1.75x faster on 8 threads for 128-384 channels at 13x13 and 26x26; on one thread, where the column
// walk packs each block of B once, it measured the same).
constexpr long kInPlaceBytes = 1L << 20;

using fused_internal::fused_product;
using fused_internal::kernel_info;

}  // namespace

FusedKernelInfo fused_internal::kernel_info(FusedKernel family) {
    switch (family) {
        case FusedKernel::kAvx512: return gemm_fused_kernel_avx512();
        case FusedKernel::kAvx2: return gemm_fused_kernel_avx2();
        case FusedKernel::kPlain: break;
    }
    return gemm_fused_kernel_plain();
}

namespace {

// A packed for this M, K and the kernel family a call runs on: else the call reads A in place.
const FusedPackedA *usable_packed_a(int M, int K, const FusedPackedA *packed) {
    const FusedKernelInfo kernel = kernel_info(gemm_fused_kernel());
    const bool usable = packed && packed->M == M && packed->K == K && packed->family == gemm_fused_kernel() &&
                        packed->mr == kernel.mr && packed->kc == fused_plan_depth(kernel.nr) && !packed->data.empty();
    return usable ? packed : nullptr;
}

void matrix_product(int M, int N, int K, const float *A, int lda, const FusedPackedA *packed, const float *B,
                    int ldb, float *C, int ldc, bool accumulate, const FusedEpilogue *epilogue) {
    const Matrix matrix{B, ldb};
    const bool small = static_cast<long>(std::max(K, 0)) * N * static_cast<long>(sizeof(float)) <= kInPlaceBytes;
    // Rows a multiple of 256 bytes apart (the 16x16 and 32x32 maps) fall into a few sets of L1 and evict each
    // other: read in place, those products measured up to 9% slower than packed, so they stay packed.
    const bool spread = ldb % 64 != 0;
    const bool in_place =
        small && spread && 2.0 * M * N * std::max(K, 1) >= kFusedParallelFlops && parallel_threads() > 1;
    fused_product(M, N, K, A, lda, FusedSource{pack_matrix, &matrix}, in_place ? &matrix : nullptr, &matrix, C,
                  ldc, accumulate, epilogue, usable_packed_a(M, K, packed));
}

}  // namespace

void gemm_fused(int M, int N, int K, const float *A, int lda, const float *B, int ldb, float *C, int ldc,
                bool accumulate, const FusedEpilogue *epilogue) {
    matrix_product(M, N, K, A, lda, nullptr, B, ldb, C, ldc, accumulate, epilogue);
}

void gemm_fused_packed(int M, int N, int K, const float *A, int lda, const FusedPackedA *packed, const float *B,
                       int ldb, float *C, int ldc, bool accumulate, const FusedEpilogue *epilogue) {
    matrix_product(M, N, K, A, lda, packed, B, ldb, C, ldc, accumulate, epilogue);
}

void gemm_fused_source(int M, int N, int K, const float *A, int lda, const FusedSource &B, float *C, int ldc,
                       bool accumulate, const FusedEpilogue *epilogue) {
    fused_product(M, N, K, A, lda, B, nullptr, nullptr, C, ldc, accumulate, epilogue);
}

void gemm_fused_pack_a(int M, int K, const float *A, int lda, FusedPackedA &out) {
    out.family = gemm_fused_kernel();
    const FusedKernelInfo kernel = kernel_info(out.family);
    const int mr = kernel.mr, kc = fused_plan_depth(kernel.nr);
    M = std::max(M, 0);
    K = std::max(K, 0);
    out.M = M;
    out.K = K;
    out.mr = mr;
    out.kc = kc;
    const long blocks = (M + mr - 1) / mr, rows_padded = blocks * mr;
    out.data.assign(static_cast<std::size_t>(rows_padded) * K, 0.0f);
    parallel_for(blocks, [&](long p) {
        const int i = static_cast<int>(p) * mr, rows = std::min(mr, M - i);
        for (int k0 = 0; k0 < K; k0 += kc) {
            const int kcd = std::min(kc, K - k0);
            float *dst =
                out.data.data() + static_cast<std::size_t>(k0) * rows_padded + static_cast<std::size_t>(i) * kcd;
            const float *src = A + static_cast<long>(i) * lda + k0;
            if (out.family == FusedKernel::kAvx512 && mr == 8 && rows == 8) {
                pack_rows8_avx512(src, lda, kcd, dst);
                continue;
            }
            for (int r = 0; r < rows; ++r)
                for (int k = 0; k < kcd; ++k) dst[static_cast<long>(k) * mr + r] = src[static_cast<long>(r) * lda + k];
        }
    });
}

void gemm_fused_source_packed(int M, int N, int K, const float *A, int lda, const FusedPackedA *packed,
                              const FusedSource &B, float *C, int ldc, bool accumulate,
                              const FusedEpilogue *epilogue) {
    fused_product(M, N, K, A, lda, B, nullptr, nullptr, C, ldc, accumulate, epilogue, usable_packed_a(M, K, packed));
}

namespace {

// No block of B or of a packed A is fetched ahead of the tile that reads it: on the large detector's 1x1 layers
// (their B the layer before's output, in L3 or memory) the bursts of fetches before each register tile cost as much
// as they saved (their shapes 1.0x-1.04x faster without on one thread, B read in place; with A packed the same; no
// slower on eight), the hardware's own prefetchers following the packing's rows.
void set_a_packed(FusedTile &t, const FusedPackedA *packed, int k0) {
    t.a_packed = nullptr;
    t.a_panel = 0;
    if (!packed) return;
    const long rows_padded = static_cast<long>((packed->M + packed->mr - 1) / packed->mr) * packed->mr;
    t.a_packed = packed->data.data() + static_cast<long>(k0) * rows_padded;
    t.a_panel = static_cast<long>(std::min(packed->kc, packed->K - k0)) * packed->mr;
}

}  // namespace

void fused_internal::fused_columns(int M, int N, int K, const float *A, int lda, const FusedSource &B,
                                   const Matrix *in_place, const Matrix *matrix, float *C, int ldc, bool accumulate,
                                   const FusedEpilogue *epilogue, const FusedPackedA *kept_a) {
    if (M <= 0 || N <= 0) return;
    K = std::max(K, 0);
    const FusedKernelInfo kernel = kernel_info(gemm_fused_kernel());
    if (K == 0) kept_a = nullptr;
    const double work = 2.0 * M * N * std::max(K, 1);
    const int threads = work >= kFusedParallelFlops ? parallel_threads() : 1;
    // Mish in registers writes its kept input for the first time in the last depth block, long after the output's
    // own lines were fetched in the first: those lines are fetched ahead then too (without, the register tiles
    // waited on each kept line, and products deeper than one block ran slower than the row callback). On one
    // thread C's lines as well: its column tiles outgrow L1 between depth blocks (1.05x-1.3x on one thread; on
    // eight, with narrower tiles, fetching C again measured up to 12% slower).
    const bool keeps_mish = epilogue && epilogue->activation == FusedActivation::kMish && epilogue->keep;
    const FusedPlan planned = fused_plan_tiles(M, N, kernel.mr, kernel.nr, threads);
    FusedPlan plan = in_place ? fused_in_place_row_cut(planned, M, N, kernel.mr, threads) : planned;
    if (B.block_depth > plan.kc && K > plan.kc && !kept_a) {  // (kept A is packed in the multiply's own depth)
        const int blocks = (K + B.block_depth - 1) / B.block_depth;
        plan.kc = (K + blocks - 1) / blocks;
    }
    const int row_tiles = (M + plan.mc - 1) / plan.mc, col_tiles = (N + plan.nc - 1) / plan.nc;
    const int depth_blocks = std::max(1, (K + plan.kc - 1) / plan.kc);

    // On one thread, column tile after column tile: a depth block of the tile's columns is packed and every row
    // tile runs over it while it is still in L2, so B is packed once and never goes out to memory whole (1-4%
    // faster on the benchmark detectors; on all threads, with a column tile per piece of work, it measured no
    // better than the shared packing below). The depth blocks and the chain per element are those of the tile
    // walk below, so the result is the same bits. A source that asks for it is packed and multiplied a few panels
    // at a time (FusedSource::pack_panels), here and in the tiles that pack their own blocks below.
    if (row_tiles > 1 && K > 0 && threads <= 1 && !in_place) {
        auto run_columns = [&](long jb) {  // one column tile
            FusedTile t{};
            t.lda = lda;
            t.C = C;
            t.ldc = ldc;
            float *packed = b_scratch.get(static_cast<std::size_t>(plan.nc) * std::min(K, plan.kc));
            for (int d = 0; d < depth_blocks; ++d) {
                const int k0 = d * plan.kc;
                t.kc = std::min(plan.kc, K - k0);
                t.bpack = packed;
                t.A = A + k0;
                set_a_packed(t, kept_a, k0);
                t.load_c = accumulate || d > 0;
                t.fetch_keep = t.load_c && d == depth_blocks - 1 && keeps_mish;
                t.fetch_c = !t.load_c || t.fetch_keep;
                t.narrow = true;
                t.full_tiles = true;
                t.epilogue = d == depth_blocks - 1 ? epilogue : nullptr;
                const int n0 = static_cast<int>(jb) * plan.nc;
                for_each_pack_group(B, n0, std::min(N, n0 + plan.nc), kernel.nr, [&](int j0, int j1) {
                    t.n0 = j0;
                    t.n1 = j1;
                    B.pack(B.ctx, k0, t.kc, j0, j1, kernel.nr, packed);
                    for (int ib = 0; ib < row_tiles; ++ib) {
                        t.m0 = ib * plan.mc;
                        t.m1 = std::min(M, t.m0 + plan.mc);
                        kernel.tile(t);
                    }
                });
            }
        };
        for (long jb = 0; jb < col_tiles; ++jb) run_columns(jb);
        return;
    }

    // With several row tiles over the same columns, B is packed once for all of them before the tiles run
    // (depth block d of the shared copy starts at d * kc * panels * nr); a single row tile packs as it goes,
    // so its panels are still in the caches when the kernel reads them, and so does each tile of a stride-2 column
    // matrix gathered into the panels over a few row tiles (FusedSource::per_tile).
    const int nr = kernel.nr, panels = (N + nr - 1) / nr;
    float *shared = nullptr;
    const bool tiles_gather = B.per_tile && B.per_tile(B.ctx, row_tiles);
    if (row_tiles > 1 && K > 0 && !in_place && !tiles_gather) {
        shared = shared_scratch.get(static_cast<std::size_t>(panels) * nr * K);
        // Panels per packing item: eight, or fewer where that leaves the threads less than two items each (the
        // 52 -> 26 stride-2 layer, 576 deep in two blocks and 15 panels wide, was four items for eight threads; in
        // pieces of two panels 0.9x-1.0x the time on four and eight threads).
        int group = 8;
        while (group > 1 && static_cast<long>(depth_blocks) * ((panels + group - 1) / group) < 2L * threads)
            group /= 2;
        const long groups = (panels + group - 1) / group;
        auto pack_item = [&](long item) {
            const int d = static_cast<int>(item / groups), g = static_cast<int>(item % groups);
            const int k0 = d * plan.kc, kc = std::min(plan.kc, K - k0);
            const int j0 = g * group * nr, j1 = std::min(N, j0 + group * nr);
            float *out = shared + static_cast<std::size_t>(k0) * panels * nr + static_cast<std::size_t>(j0) * kc;
            B.pack(B.ctx, k0, kc, j0, j1, nr, out);
        };
        const long items = depth_blocks * groups;
        if (threads <= 1) {
            for (long i = 0; i < items; ++i) pack_item(i);
        } else {
            parallel_for_raw(
                items, threads, [](void *ctx, long i) { (*static_cast<decltype(pack_item) *>(ctx))(i); },
                &pack_item);
        }
    }

    const bool shared_b = shared != nullptr;
    FusedTileOrder order = fused_tile_order(M, N, K, plan, kernel.mr, nr, threads, shared_b, matrix != nullptr);
    // B read in place on several threads, every tile whole: column tile after column tile by shares, so that each
    // thread reads the columns of B of its own share, for every row tile (eight threads, the small detector's 1x1
    // layers at 13x13 and 26x26: 0.91x-0.94x the time of row tile after row tile to the next free thread). One thread
    // keeps the row tiles' order.
    const bool in_place_shares = in_place && threads > 1 && order.split == 0;
    order.by_columns = in_place_shares;
    auto run_tile = [&](long item) {
        FusedTile t{};
        t.lda = lda;
        t.C = C;
        t.ldc = ldc;
        order.tile(item, t.m0, t.m1, t.n0, t.n1);
        if (t.m0 >= t.m1 || t.n0 >= t.n1) return;  // a piece of a ragged last tile with nothing in it
        float *packed = shared || in_place ? nullptr
                                           : b_scratch.get(static_cast<std::size_t>(plan.nc) *
                                                           std::max(1, std::min(K, plan.kc)));
        for (int d = 0; d < depth_blocks; ++d) {
            const int k0 = d * plan.kc;
            t.kc = std::min(plan.kc, K - k0);
            if (in_place) {
                t.bpack = in_place->B + k0 * in_place->ldb;
                t.ldb = in_place->ldb;
            } else if (shared) {
                t.bpack = shared + static_cast<std::size_t>(k0) * panels * nr + static_cast<std::size_t>(t.n0) * t.kc;
            } else {
                t.bpack = packed;
            }
            t.A = A + k0;
            set_a_packed(t, kept_a, k0);
            t.load_c = accumulate || d > 0;
            t.fetch_keep = t.load_c && d == depth_blocks - 1 && keeps_mish;
            t.fetch_c = !t.load_c || (t.fetch_keep && threads <= 1);
            t.narrow = true;
            t.full_tiles = true;
            t.epilogue = d == depth_blocks - 1 ? epilogue : nullptr;
            if (shared || in_place) {
                kernel.tile(t);
                continue;
            }
            FusedTile group = t;
            for_each_pack_group(B, t.n0, t.n1, nr, [&](int j0, int j1) {
                group.n0 = j0;
                group.n1 = j1;
                B.pack(B.ctx, k0, t.kc, j0, j1, nr, packed);
                kernel.tile(group);
            });
        }
    };
    const long tiles = order.items();
    // Tiles of one row tile (consecutive columns of C: consecutive pixels of a layer's map) go by shares, each
    // thread's columns contiguous and the same part of the map as the layer before dealt its rows by shares.
    const bool by_shares = in_place_shares || (row_tiles == 1 && order.split == 0);
    if (threads <= 1) {
        for (long i = 0; i < tiles; ++i) run_tile(i);
    } else {
        void (*run)(void *, long) = [](void *ctx, long i) { (*static_cast<decltype(run_tile) *>(ctx))(i); };
        if (by_shares) parallel_for_raw_by_shares(tiles, threads, run, &run_tile);
        else parallel_for_raw(tiles, threads, run, &run_tile);
    }
}
