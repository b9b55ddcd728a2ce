// The layers' own multiply: C = A * B (or C += A * B) with fused multiply-adds, and an epilogue that finishes
// every element of C while its tile is still in registers (per-row scale and bias, then the activation).
//
// Unlike the exported gemm/gemm_cpu this path is not bound to their documented rounding: each element of C is
// one chain of fused multiply-adds over k = 0 .. K-1 in increasing order, started from zero (or from C when
// accumulating), then the epilogue. The chain and the epilogue do not depend on the tiling, the thread count
// or the vector width, so the result is the same on every thread count, and the same for the AVX-512 and
// AVX2/FMA kernels; the plain kernel of processors without FMA rounds products and sums separately.
//
// A is read in place (row-major, row stride lda: the layers' weights as stored, so nothing needs preparing when
// they change); B is row-major K x N with row stride ldb and is packed in blocks by each thread as it goes.
#pragma once

#include <vector>

// Element-wise activations the epilogue applies in registers; kCustom hands each finished row segment of C to
// a callback instead (any other activation, computed by the caller's routine). kMish: mish in the register tiles,
// the bits of mish_array_vector, its input kept when `keep` is set; a kernel family without it in registers (the
// plain one) calls `apply` instead as for kCustom, which must then compute the same. The fused multiply's entry
// points (gemm_fused*), Winograd and the direct convolution take kMish: Winograd computes it on the rows it stages
// and the filter-lane kernel as it transposes each row; their other paths call `apply`.
enum class FusedActivation { kNone, kLeaky, kRelu, kCustom, kMish };

struct FusedEpilogue {
    const float *scale = nullptr;  // per row of C: y = acc * scale[i] (+ bias[i]); null: no scaling
    const float *bias = nullptr;   // per row of C; null: no bias
    FusedActivation activation = FusedActivation::kNone;
    // kCustom: called once per finished segment of a row of C, after scale and bias, with the segment's start
    // inside C and its length (an element-wise activation: some callers, Winograd's plane rounds, hand it runs of
    // whole rows at once).
    void (*apply)(float *values, int n, void *ctx) = nullptr;
    void *ctx = nullptr;
    // Optional beside a kCustom apply: the same result as copying n values from src into values and calling apply
    // on them, in one pass (Winograd's staged output finishes its staged rows straight into C through it, and
    // stages narrower maps for it: see winograd_f4_staged.cpp).
    void (*apply_from)(const float *src, float *values, int n, void *ctx) = nullptr;
    // kMish: the activation's input of the element at p (inside C) is kept at keep + (p - keep_of); null: not kept.
    float *keep = nullptr;
    const float *keep_of = nullptr;
    // Set by the multiply itself for its register tiles (callers leave them false): a kMish epilogue writes the
    // whole lines of its kept copy (stream_keep) and of C (stream_c) that start on a cache line past the caches,
    // with no read of the line first. The same values.
    bool stream_keep = false;
    bool stream_c = false;
};

// The epilogue of C's rows from `row` on (its scale and bias moved along), in `storage`; null for none.
inline const FusedEpilogue *fused_epilogue_from(const FusedEpilogue *ep, int row, FusedEpilogue &storage) {
    if (!ep) return nullptr;
    storage = *ep;
    if (storage.scale) storage.scale += row;
    if (storage.bias) storage.bias += row;
    return &storage;
}

// The kernel family a call runs on (chosen from the processor's features on every call, so tests can force
// one through force_cpu_features).
enum class FusedKernel { kPlain, kAvx2, kAvx512 };
FusedKernel gemm_fused_kernel();

// C (M x N, row stride ldc) = A (M x K) * B (K x N), or C += A * B when accumulate is set, then the epilogue
// (null: none). Spread over parallel_threads() threads in tiles of C.
void gemm_fused(int M, int N, int K, const float *A, int lda, const float *B, int ldb, float *C, int ldc,
                bool accumulate, const FusedEpilogue *epilogue);

// B given by the rows it packs instead of a matrix: pack(ctx, k0, kc, n0, n1, nr, out) writes element (k, j) of
// B for k in [k0, k0 + kc) and j in [n0, n1) at out[((j - n0) / nr) * kc * nr + (k - k0) * nr + (j - n0) % nr],
// and zeros for the columns of the last panel past n1. A convolution packs its column matrix straight from the
// image this way, never writing it out whole. pack may run on several threads at once.
struct FusedSource {
    void (*pack)(const void *ctx, int k0, int kc, int n0, int n1, int nr, float *out);
    const void *ctx;
    // Optional: whether a product on several threads cut into row_tiles row tiles has each tile pack its own
    // blocks of B as it goes (pack being cheap next to the multiply) rather than all of B packed once, before the
    // tiles run, for every row tile to share. Null: shared.
    bool (*per_tile)(const void *ctx, int row_tiles) = nullptr;
    // Optional: blocks of depth up to this many rows of B, the depth cut into the fewest such blocks of equal depth,
    // where A is read in place (0: the multiply's own depth, a packed panel in L1). For a B whose packing costs more
    // per float than the multiply's reloads of C between blocks save.
    int block_depth = 0;
    // Optional: a tile's depth block packed this many panels at a time, each group just before the register tiles
    // read it, while it is in L1 (0: the tile's whole block, then the tiles). For a B gathered at a cost whose
    // whole block would be written out of L1 and read back.
    int pack_panels = 0;
};
void gemm_fused_source(int M, int N, int K, const float *A, int lda, const FusedSource &B, float *C, int ldc,
                       bool accumulate, const FusedEpilogue *epilogue);

// A (M x K) copied once into the order the register tiles of one kernel family read it, for a matrix multiplied
// many times while it stays the same (a layer's weights between updates): the tiles then read A as one stream
// from memory instead of their rows thousands of floats apart. Depth blocks of kc (the multiply's own) one after
// another, each blocks of mr rows (the family's register tile): with P = ceil(M / mr) * mr, element (r, k) of the
// block of rows i in depth block k0 = k - k % kc at data[k0 * P + i * kcd + (k - k0) * mr + r], kcd the block's
// depth; zero in the rows past M.
struct FusedPackedA {
    int M = 0, K = 0, mr = 0, kc = 0;
    FusedKernel family = FusedKernel::kPlain;
    std::vector<float> data;
};
void gemm_fused_pack_a(int M, int K, const float *A, int lda, FusedPackedA &out);
// gemm_fused_source with A also given packed: used when it was packed for this M, K and the kernel family the
// call runs on, else A is read as usual. The same bits either way.
void gemm_fused_source_packed(int M, int N, int K, const float *A, int lda, const FusedPackedA *packed,
                              const FusedSource &B, float *C, int ldc, bool accumulate, const FusedEpilogue *epilogue);

// gemm_fused with A also given packed (as gemm_fused_source_packed takes it): the same bits either way.
void gemm_fused_packed(int M, int N, int K, const float *A, int lda, const FusedPackedA *packed, const float *B,
                       int ldb, float *C, int ldc, bool accumulate, const FusedEpilogue *epilogue);

// C (M x N) (+)= A * B^T, B stored N x K (row stride ldb), on the same kernels and with the same fixed chain per
// element of C (k in increasing order, from zero or from C), so also the same on every thread count: B is packed
// transposed straight into the panels (a convolution's weight gradient, B its column matrix).
void gemm_fused_bt(int M, int N, int K, const float *A, int lda, const float *B, int ldb, float *C, int ldc,
                   bool accumulate);
// Eight rows of A (row stride lda), depths [0, kc), into register-tile order: out[k * 8 + r] = A[r * lda + k].
__attribute__((target("avx512f"))) void pack_rows8_avx512(const float *A, long lda, int kc, float *out);
// Columns [0, cols) of kc rows of a row-major B (row stride ldb) into panels of nr columns (a multiple of 16), zero
// past cols: element (k, j) at out[(j / nr) * kc * nr + k * nr + j % nr].
__attribute__((target("avx512f"))) void pack_matrix_rows_avx512(const float *B, long ldb, int kc, int cols, int nr,
                                                                float *out);
// Full groups of 16 columns of a transposed panel: for t < 16 and k < kc, out[k * nr + t] = S[t * lds + k].
__attribute__((target("avx512f"))) void pack_transposed16_avx512(const float *S, long lds, int kc, int nr, float *out);
// The same for groups of 8 columns, through AVX2 registers.
__attribute__((target("avx2,fma"))) void pack_transposed8_avx2(const float *S, long lds, int kc, int nr, float *out);
// Columns [n0, N) of C (M x N, row stride ldc) = A * B, or += when accumulating, with A given transposed (At, K x M,
// row stride ldat) and B row-major (row stride ldb), rows of C in vectors: each element the AVX2 kernels' chain, so
// the bits of gemm_fused there. For the few columns past the last whole vector, which cost the register tiles a
// whole vector each.
__attribute__((target("avx2,fma"))) void gemm_fused_columns_at_avx2(int M, int N, int n0, int K, const float *At,
                                                                   long ldat, const float *B, long ldb, float *C,
                                                                   long ldc, bool accumulate);

// The per-tile routine of each kernel family: rows [m0, m1) and columns [n0, n1) of C over depth [k0, k1),
// with B already packed for those columns and depths (panels of nr columns, element (k, j) of a panel at
// (k - k0) * nr + j, zero past n1), or, when ldb is not 0, read in place: bpack is row k0 of B (column 0),
// element (k, j) at bpack[(k - k0) * ldb + j]. first: the chain starts here (from zero, or from C when accumulating is
// folded in by the caller through load_c); last: apply the epilogue.
struct FusedTile {
    const float *A;
    long lda;
    const float *bpack;
    long ldb;
    float *C;
    long ldc;
    int m0, m1, n0, n1, kc;
    bool load_c;
    const FusedEpilogue *epilogue;
    // Optional: C is written here for the first time in a while (a layer's output, long out of the caches): the
    // lines of the next register tile of C (and of a kMish epilogue's kept copy) are fetched while this one runs,
    // so its stores do not wait on memory. fetch_keep: the kept copy's lines only (C's came in with the depth
    // blocks before). Changes no value.
    bool fetch_c = false;
    bool fetch_keep = false;
    // Optional: A already packed whole (FusedPackedA of this kernel family), at the tile's depth block; the block
    // of rows i starts at a_packed + (i / mr) * a_panel. Null: A as above.
    const float *a_packed = nullptr;
    long a_panel = 0;
    // Optional: a packed panel only one or two vectors wide runs on the kernel of that width. The same values.
    bool narrow = false;
    // Optional: full register tiles over whole packed panels run on a kernel compiled for that shape alone (no
    // masks, the tile of C kept in registers). The same values.
    bool full_tiles = false;
};
struct FusedKernelInfo {
    int mr, nr;
    void (*tile)(const FusedTile &t);
};
FusedKernelInfo gemm_fused_kernel_avx512();
FusedKernelInfo gemm_fused_kernel_avx2();
FusedKernelInfo gemm_fused_kernel_plain();

// C (M x N, row stride ldc) = A (M x K) * B^T, B stored N x K (row stride ldb): every element one dot product
// over 16 running partial sums (lane l takes k = l, l + 16, ...) added together in a fixed order, so the same on
// every thread count. Columns of C are spread over the threads. The connected layer's multiply (few rows,
// weights read once).
void gemm_fused_nt(int M, int N, int K, const float *A, int lda, const float *B, int ldb, float *C, int ldc);
// One element of gemm_fused_nt: the plain loop, and the same sums in one AVX-512 register (the same bits).
float dot16_plain(const float *a, const float *b, int K);
__attribute__((target("avx512f"))) float dot16_avx512(const float *a, const float *b, int K);
// The 16 partial sums added pairwise, always in the same order.
inline float dot16_reduce(float *part) {
    for (int width = 8; width > 0; width /= 2)
        for (int l = 0; l < width; ++l) part[l] += part[l + width];
    return part[0];
}

// dst[t] = src[2 * t] for t < n, reading nothing past src[2 * (n - 1)] (the packing of stride-2 columns).
void gather_stride2(float *dst, const float *src, int n);
__attribute__((target("avx512f"))) void gather_stride2_avx512(float *dst, const float *src, int n);
// The routine gather_stride2 runs on this processor, for loops that call it many times.
using GatherStride2 = void (*)(float *dst, const float *src, int n);
GatherStride2 gather_stride2_routine();
