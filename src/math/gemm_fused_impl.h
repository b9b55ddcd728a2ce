// The fused multiply's register-tiled micro-kernel, written once over a vector type and included by each
// instruction-set file, which defines QX_KERNEL_TARGET first as its target attribute: only the functions here
// that touch vectors are compiled for that instruction set (g++ and clang++ both accept the attribute).
// Internal linkage only.
#pragma once

#include <xmmintrin.h>

#include <utility>

#include "math/fused_finish_impl.h"
#include "math/gemm_fused.h"

#ifndef QX_KERNEL_TARGET
#error "define QX_KERNEL_TARGET (the instruction set's target attribute) before including this file"
#endif

namespace {

// V provides: T, W (lanes), Mask, load, loadm, store, storem, set1, zero, fmadd(a, b, c) = a * b + c fused,
// mul, add, max, mask_of(n).
// Where B comes from: packed panels (rows NR apart, zero past the last column), or the matrix itself read in
// place with rows ldb apart, whole (every vector inside) or ragged (the last vector masked, none past it).
enum class BRead { kPacked, kWhole, kRagged };

// Mish in registers for a vector type: an instruction-set file that has it specializes this before its kernels
// (kAvailable true, lanes(x) the bits of mish_array_vector); elsewhere a kMish epilogue goes to `apply`.
template <class V>
struct FusedMish {
    static constexpr bool kAvailable = false;
    static typename V::T lanes(typename V::T x) { return x; }
};

// Stores past the caches for a vector type: an instruction-set file that has them specializes this (kAvailable
// true, line(p, x) writes a whole cache line at p, which starts on one; fence() orders those stores before what
// follows); elsewhere every store goes through the caches.
template <class V>
struct FusedStream {
    static constexpr bool kAvailable = false;
    static void line(float *p, typename V::T x) { V::store(p, x); }
    static void fence() {}
};

// A whole vector at p that starts on a cache line is one line written whole: streamed past the caches when asked.
template <class V>
QX_KERNEL_TARGET inline void store_line(float *p, typename V::T x, bool stream) {
    if (FusedStream<V>::kAvailable && stream && V::W * sizeof(float) == 64 &&
        reinterpret_cast<unsigned long>(p) % 64 == 0)
        FusedStream<V>::line(p, x);
    else
        V::store(p, x);
}

// Mish and the stores of a register tile whose vectors are all whole, acc already scaled and biased: the kept input
// not written (Keep 0), stored (1) or streamed (2), C stored or streamed, each decided once for the tile (its
// streamed rows start on cache lines and lie whole lines apart).
template <class V, int R, int NV, int Keep, bool StreamC>
QX_KERNEL_TARGET inline __attribute__((always_inline)) void mish_whole(typename V::T (&acc)[R][NV], float *c,
                                                                         float *keep, long ldc) {
    constexpr int W = V::W;
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            const long at = r * ldc + v * W;
            const typename V::T x = acc[r][v], y = FusedMish<V>::lanes(x);
            if constexpr (Keep == 1) V::store(keep + at, x);
            if constexpr (Keep == 2) FusedStream<V>::line(keep + at, x);
            if constexpr (StreamC) FusedStream<V>::line(c + at, y);
            else V::store(c + at, y);
        }
}

// The end of a register tile under a kMish epilogue: scale and bias as finish_tile applies them, the result kept,
// then mish, each stored (the last vector, last_v, through the mask m unless it is whole: full). Out of line, so
// that the register tiles' multiply-add loops compile as they did (mish's constants and temporaries do not crowd
// their registers). A tile of whole vectors takes its stores' choices once (mish_whole): tested vector by vector,
// the branches cost as many instructions as mish itself.
template <class V, int R, int NV>
QX_KERNEL_TARGET __attribute__((noinline)) void finish_mish(typename V::T (&acc)[R][NV], const FusedEpilogue *ep,
                                                             int row0, float *c, long ldc, int last_v,
                                                             typename V::Mask m, bool full) {
    using T = typename V::T;
    constexpr int W = V::W;
    float *keep = ep->keep ? ep->keep + (c - ep->keep_of) : nullptr;
    const bool stream_keep = ep->stream_keep, stream_c = ep->stream_c;
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        const T scale = V::set1(ep->scale ? ep->scale[row0 + r] : 1.0f);
        const T bias = V::set1(ep->bias ? ep->bias[row0 + r] : 0.0f);
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            if (ep->scale) acc[r][v] = V::mul(acc[r][v], scale);
            if (ep->bias) acc[r][v] = V::add(acc[r][v], bias);
        }
    }
    if (full && last_v == NV - 1) {
        constexpr bool lines = FusedStream<V>::kAvailable && W * sizeof(float) == 64;
        const bool rows_on_lines = ldc % W == 0;
        const bool sk = lines && keep && stream_keep && rows_on_lines && reinterpret_cast<unsigned long>(keep) % 64 == 0;
        const bool sc = lines && stream_c && rows_on_lines && reinterpret_cast<unsigned long>(c) % 64 == 0;
        if (!keep && !sc) return mish_whole<V, R, NV, 0, false>(acc, c, keep, ldc);
        if (keep && !sk && !sc) return mish_whole<V, R, NV, 1, false>(acc, c, keep, ldc);
        if (sk && !sc) return mish_whole<V, R, NV, 2, false>(acc, c, keep, ldc);
        if (sk && sc) return mish_whole<V, R, NV, 2, true>(acc, c, keep, ldc);
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            if (v > last_v) continue;
            const T x = acc[r][v];
            const long at = r * ldc + v * W;
            const T y = FusedMish<V>::lanes(x);
            if (v == last_v && !full) {
                if (keep) V::storem(keep + at, m, x);
                V::storem(c + at, m, y);
            } else {
                if (keep) store_line<V>(keep + at, x, stream_keep);
                store_line<V>(c + at, y, stream_c);
            }
        }
    }
}

// AS: A read in place (0: row r at a + r * lda) or packed (element (r, k) at a[k * AS + r]). Full: cols is NR, so
// that every vector's test folds away and the tile of C stays in registers around the loop.
template <class V, int R, int NV, BRead Read = BRead::kPacked, int AS = 0, bool Full = false>
QX_KERNEL_TARGET void fused_micro(int kc, const float *a, long lda, const float *b, long ldb, float *c, long ldc,
                                  int cols, bool load_c, const FusedEpilogue *ep, int row0) {
    using T = typename V::T;
    constexpr int W = V::W, NR = W * NV;
    if constexpr (Full) cols = NR;
    const int last_v = (cols - 1) / W;
    const typename V::Mask m = V::mask_of(cols - last_v * W);
    T acc[R][NV];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            if (!load_c || v > last_v) {
                acc[r][v] = V::zero();
            } else {
                const float *p = c + r * ldc + v * W;
                acc[r][v] = v == last_v ? V::loadm(p, m) : V::load(p);
            }
        }
    const float *arow[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) arow[r] = a + r * lda;
    for (int k = 0; k < kc; ++k) {
        T bv[NV];
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            const float *p = b + k * (Read == BRead::kPacked ? NR : ldb) + v * W;
            if (Read != BRead::kRagged) bv[v] = V::load(p);
            else bv[v] = v > last_v ? V::zero() : v == last_v ? V::loadm(p, m) : V::load(p);
        }
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const T ar = V::set1(AS ? a[k * AS + r] : arow[r][k]);
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) acc[r][v] = V::fmadd(ar, bv[v], acc[r][v]);
        }
    }
    if constexpr (FusedMish<V>::kAvailable && !Full) {  // (the full kernel is not given mish: acc stays in registers)
        if (ep && ep->activation == FusedActivation::kMish) {
            finish_mish<V, R, NV>(acc, ep, row0, c, ldc, last_v, m, cols == (last_v + 1) * W);
            return;
        }
    }
    finish_tile<V, R, NV>(acc, ep, row0, c, ldc, cols, last_v, m);
}

using FusedMicro = void (*)(int, const float *, long, const float *, long, float *, long, int, bool,
                            const FusedEpilogue *, int);

// PackedOnly: only the kernels of packed B and A read in place (the rest of the table stays null). Each kernel
// is a full unrolled register tile, so a table of every form costs minutes of compile time under the sanitizers;
// a caller that only ever packs B instantiates just the ones it runs.
template <class V, int MR, int NV, bool PackedOnly = false>
struct FusedTable {
    FusedMicro fn[2][3][MR] = {};  // by A packed, by BRead
    FusedMicro full[2] = {};       // by A packed: MR rows of a whole packed panel
    template <BRead Read, int... Rs>
    void fill(std::integer_sequence<int, Rs...>) {
        ((fn[0][static_cast<int>(Read)][Rs] = fused_micro<V, Rs + 1, NV, Read, 0>), ...);
        if constexpr (!PackedOnly) ((fn[1][static_cast<int>(Read)][Rs] = fused_micro<V, Rs + 1, NV, Read, MR>), ...);
    }
    FusedTable() {
        full[0] = fused_micro<V, MR, NV, BRead::kPacked, 0, true>;
        if constexpr (!PackedOnly) full[1] = fused_micro<V, MR, NV, BRead::kPacked, MR, true>;
        fill<BRead::kPacked>(std::make_integer_sequence<int, MR>{});
        if constexpr (!PackedOnly) {
            fill<BRead::kWhole>(std::make_integer_sequence<int, MR>{});
            fill<BRead::kRagged>(std::make_integer_sequence<int, MR>{});
        }
    }
};

// The lines of rows [i, i + rows) x columns [j, j + cols) of C, one per 64 bytes and the last of each row.
inline void fetch_c_lines(const float *C, long ldc, int i, int rows, int j, int cols) {
    for (int r = 0; r < rows; ++r) {
        const float *row = C + static_cast<long>(i + r) * ldc + j;
        for (int x = 0; x < cols; x += 16) _mm_prefetch(reinterpret_cast<const char *>(row + x), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char *>(row + cols - 1), _MM_HINT_T0);
    }
}

// Column panels outside (one packed panel of B stays in L1), row panels of A inside. PackedOnly: the caller
// always packs B and reads A in place, and never asks for narrow panels (see FusedTable).
template <class V, int MR, int NV, bool PackedOnly = false>
QX_KERNEL_TARGET void fused_tile(const FusedTile &t) {
    static const FusedTable<V, MR, NV, PackedOnly> table;
    constexpr int NR = V::W * NV;
    // A custom activation costs a call per row segment: the register tiles store scaled and biased values only,
    // and the callback then takes each row of the tile (still in L2) at once (1.05x-1.3x faster on mish 1x1 layers
    // than a call per row of each register tile; groups of four panels, in L1, did no better than the whole row).
    const FusedEpilogue *ep = t.epilogue;
    FusedEpilogue as_custom;
    if (!FusedMish<V>::kAvailable && ep && ep->activation == FusedActivation::kMish) {
        as_custom = *ep;
        as_custom.activation = FusedActivation::kCustom;
        ep = &as_custom;
    }
    const bool grouped = ep && ep->activation == FusedActivation::kCustom;
    FusedEpilogue stored;
    if (grouped) {
        stored = *ep;
        stored.activation = FusedActivation::kNone;
    }
    const FusedEpilogue *micro_ep = grouped ? &stored : ep;
    // Mish in registers also writes the kept copy of C for the first time: its lines are fetched alongside.
    // Lines streamed past the caches are not fetched: the stores write them whole.
    const bool mish = ep && ep->activation == FusedActivation::kMish;
    const bool streams = FusedStream<V>::kAvailable && mish && (ep->stream_keep || ep->stream_c);
    const float *keep_c = mish && ep->keep && !(streams && ep->stream_keep) ? ep->keep + (t.C - ep->keep_of) : nullptr;
    const bool fetch_c = t.fetch_c && !(streams && ep->stream_c);
    for (int j = t.n0; j < t.n1; j += NR) {
        const int cols = t.n1 - j < NR ? t.n1 - j : NR;
        const BRead read =
            PackedOnly || !t.ldb ? BRead::kPacked : cols == NR ? BRead::kWhole : BRead::kRagged;
        const float *b = t.ldb ? t.bpack + j : t.bpack + static_cast<long>((j - t.n0) / NR) * t.kc * NR;
        const int a_form = !PackedOnly && t.a_packed ? 1 : 0;
        const FusedMicro *fns = table.fn[a_form][static_cast<int>(read)];
        long b_ld = t.ldb;
        if constexpr (NV == 3 && !PackedOnly) {
            // A packed panel of B a vector or two wide (the last of a product whose columns are not a multiple of
            // the panel): the kernel of that many vectors, reading the panel's rows NR apart, instead of
            // multiplying zeros in the rest of the panel (a 16 x 16 map fills 256 of 288 columns). Whole loads even
            // where the last vector is ragged: the packed panel is zero past its columns, and only the stores are
            // masked. The ragged form's test per vector inside the loop over the depth left the tile of C spilled to
            // the stack on every step (the 13x13 map's last 25 columns took 28% of a stride-2 layer's time).
            static const FusedTable<V, MR, 1> table1;
            static const FusedTable<V, MR, 2> table2;
            if (!t.ldb && t.narrow && cols <= 2 * V::W) {
                const int nv = (cols + V::W - 1) / V::W, whole_read = static_cast<int>(BRead::kWhole);
                fns = nv == 1 ? table1.fn[a_form][whole_read] : table2.fn[a_form][whole_read];
                b_ld = NR;
            }
        }
        const bool whole = t.full_tiles && fns == table.fn[a_form][0] && cols == NR &&
                           !(micro_ep && micro_ep->activation == FusedActivation::kMish);
        for (int i = t.m0; i < t.m1; i += MR) {
            const int rows = t.m1 - i < MR ? t.m1 - i : MR;
            if (fetch_c || t.fetch_keep) {  // the register tile after this one: the next rows, else the next panel's
                const int ni = i + MR < t.m1 ? i + MR : t.m0, nj = i + MR < t.m1 ? j : j + NR;
                if (nj < t.n1) {
                    const int nrows = t.m1 - ni < MR ? t.m1 - ni : MR, ncols = t.n1 - nj < NR ? t.n1 - nj : NR;
                    if (fetch_c) fetch_c_lines(t.C, t.ldc, ni, nrows, nj, ncols);
                    if (keep_c) fetch_c_lines(keep_c, t.ldc, ni, nrows, nj, ncols);
                }
            }
            const float *a =
                !PackedOnly && t.a_packed ? t.a_packed + static_cast<long>(i / MR) * t.a_panel : t.A + i * t.lda;
            const FusedMicro fn = whole && rows == MR ? table.full[a_form] : fns[rows - 1];
            fn(t.kc, a, t.lda, b, b_ld, t.C + i * t.ldc + j, t.ldc, cols, t.load_c, micro_ep, i);
        }
    }
    if (grouped)
        for (int i = t.m0; i < t.m1; ++i) ep->apply(t.C + i * t.ldc + t.n0, t.n1 - t.n0, ep->ctx);
    if (streams) FusedStream<V>::fence();  // before the tile's end is published to other threads
}

}  // namespace
