// The register-tiled micro-kernel, written once over a vector type and included by each instruction-set file.
// The file defines QX_KERNEL_TARGET first as the target attribute of its instruction set (empty for the
// baseline), which every function here that touches vectors carries: only these functions are compiled for that
// processor, never the library code they call or the standard templates they use. Everything here has internal
// linkage, so no instantiation is shared between files compiled for different processors.
#pragma once

#include <utility>

#include "math/gemm.h"

#ifndef QX_KERNEL_TARGET
#error "define QX_KERNEL_TARGET (the instruction set's target attribute, or nothing) before including this file"
#endif

namespace {

// V provides: T (vector), W (lanes), Mask, load, loadm (masked, no fault beyond the mask), store, storem, set1,
// zero, add, mul, mask_of(n) (the first n lanes).
template <class V, int PANEL, int R, int NV, bool MASK_B, bool SUM_FIRST>
QX_KERNEL_TARGET void micro_kernel(int K, const float *a, const float *b, long bs, float *c, long ldc, float beta, bool scale,
                  typename V::Mask m) {
    using T = typename V::T;
    constexpr int W = V::W;
    T acc[R][NV];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            if constexpr (SUM_FIRST) {
                acc[r][v] = V::zero();
            } else {
                float *p = c + r * ldc + v * W;
                acc[r][v] = v == NV - 1 ? V::loadm(p, m) : V::load(p);
                if (scale) acc[r][v] = V::mul(acc[r][v], V::set1(beta));
            }
        }
    for (int k = 0; k < K; ++k) {
        // The same row of the next column stripe: B read in place comes in as many streams as K has steps,
        // more than the hardware prefetcher follows. (For packed B this is the next row, already on its way.)
        for (int line = 0; line < NV * W * 4; line += 64)
            _mm_prefetch(reinterpret_cast<const char *>(b + k * bs + NV * W) + line, _MM_HINT_T0);
        T bv[NV];
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v)
            bv[v] = MASK_B && v == NV - 1 ? V::loadm(b + k * bs + v * W, m) : V::load(b + k * bs + v * W);
        const float *ak = a + k * PANEL;
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const T ar = V::set1(ak[r]);
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) acc[r][v] = V::add(acc[r][v], V::mul(ar, bv[v]));
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            float *p = c + r * ldc + v * W;
            if constexpr (SUM_FIRST) {
                T cv = v == NV - 1 ? V::loadm(p, m) : V::load(p);
                if (scale) cv = V::mul(cv, V::set1(beta));
                acc[r][v] = V::add(cv, acc[r][v]);
            }
            if (v == NV - 1)
                V::storem(p, m, acc[r][v]);
            else
                V::store(p, acc[r][v]);
        }
}

template <class V>
using MicroKernel = void (*)(int, const float *, const float *, long, float *, long, float, bool, typename V::Mask);

// Kernels for every row count 1..PANEL, vector count 1..NV, masked or plain B loads, both accumulation modes.
template <class V, int PANEL, int NV>
struct KernelTable {
    MicroKernel<V> fn[PANEL][NV][2][2];

    template <int R, int N>
    void fill_one() {
        fn[R - 1][N - 1][0][0] = micro_kernel<V, PANEL, R, N, false, false>;
        fn[R - 1][N - 1][0][1] = micro_kernel<V, PANEL, R, N, false, true>;
        fn[R - 1][N - 1][1][0] = micro_kernel<V, PANEL, R, N, true, false>;
        fn[R - 1][N - 1][1][1] = micro_kernel<V, PANEL, R, N, true, true>;
    }
    template <int R, int... Ns>
    void fill_row(std::integer_sequence<int, Ns...>) {
        (fill_one<R, Ns + 1>(), ...);
    }
    template <int... Rs>
    void fill(std::integer_sequence<int, Rs...>) {
        (fill_row<Rs + 1>(std::make_integer_sequence<int, NV>{}), ...);
    }
    KernelTable() { fill(std::make_integer_sequence<int, PANEL>{}); }
};

// Walks one tile: column stripes outside (a stripe of B stays in the near caches), row panels inside.
template <class V, int PANEL, int NV>
QX_KERNEL_TARGET void run_tile(const GemmTile &t) {
    static const KernelTable<V, PANEL, NV> table;
    constexpr int W = V::W, NR = W * NV;
    for (int j = t.n0; j < t.n1; j += NR) {
        const int cols = t.n1 - j < NR ? t.n1 - j : NR;
        const int nv = (cols + W - 1) / W;
        const typename V::Mask m = V::mask_of(cols - (nv - 1) * W);
        const float *b = t.b_packed ? t.B + static_cast<long>(j / NR) * t.K * NR : t.B + j;
        const long bs = t.b_packed ? NR : t.ldb;
        const int mask_b = !t.b_packed && cols % W != 0;
        for (int i = t.m0; i < t.m1; i += PANEL) {
            const int rows = t.m1 - i < PANEL ? t.m1 - i : PANEL;
            const float *a = t.apack + static_cast<long>(i / PANEL) * PANEL * t.K;
            // This panel's tile of C in the next stripe is loaded one pass over the panels from now. The rows
            // of C are too many streams for the hardware prefetcher, so ask for the lines into L2 now.
            if (j + NR < t.n1)
                for (int r = 0; r < rows; ++r)
                    for (int line = 0; line < NR * 4; line += 64)
                        _mm_prefetch(reinterpret_cast<const char *>(t.C + (i + r) * t.ldc + j + NR) + line,
                                     _MM_HINT_T1);
            table.fn[rows - 1][nv - 1][mask_b][t.sum_first](t.K, a, b, bs, t.C + i * t.ldc + j, t.ldc, t.beta,
                                                            t.scale, m);
        }
    }
}

// B transposed, roles swapped: the vector lanes run over rows i of C (packed ALPHA * op(A) read as a stripe of
// width `vs`), and the broadcast values come straight from R rows j of the caller's B (b(j, k) at j * ldb + k),
// so B needs no transposing copy. The products are summed from zero across all of K and each sum is added to C
// once, at C[i * ldc + j]; `rows_i` lanes of the last vector are real.
template <class V, int R, int NV>
QX_KERNEL_TARGET void micro_kernel_swapped(int K, const float *b, long ldb, const float *av, long vs, float *c, long ldc,
                          float beta, bool scale, int rows_i) {
    using T = typename V::T;
    constexpr int W = V::W;
    T acc[R][NV];
    const float *brow[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        brow[r] = b + r * ldb;
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) acc[r][v] = V::zero();
    }
    for (int k = 0; k < K; ++k) {
        T bv[NV];
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) bv[v] = V::load(av + k * vs + v * W);
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const T ar = V::set1(brow[r][k]);
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) acc[r][v] = V::add(acc[r][v], V::mul(ar, bv[v]));
        }
    }
    float sums[W * NV];
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) V::store(sums + v * W, acc[r][v]);
        for (int l = 0; l < rows_i; ++l) {
            float &out = c[l * ldc + r];
            out = (scale ? out * beta : out) + sums[l];
        }
    }
}

template <class V, int PANEL, int NV>
struct SwappedTable {
    using Fn = void (*)(int, const float *, long, const float *, long, float *, long, float, bool, int);
    Fn fn[PANEL][NV];
    template <int R, int... Ns>
    void fill_row(std::integer_sequence<int, Ns...>) {
        ((fn[R - 1][Ns] = micro_kernel_swapped<V, R, Ns + 1>), ...);
    }
    template <int... Rs>
    void fill(std::integer_sequence<int, Rs...>) {
        (fill_row<Rs + 1>(std::make_integer_sequence<int, NV>{}), ...);
    }
    SwappedTable() { fill(std::make_integer_sequence<int, PANEL>{}); }
};

// A tile for the swapped kernel: m0 is a multiple of the stripe width W * NV, n0 of PANEL; apack holds
// ALPHA * op(A) in stripes of W * NV rows. Rows of B outside (a panel of B stays in the near caches), stripes
// of A inside.
template <class V, int PANEL, int NV>
QX_KERNEL_TARGET void run_tile_swapped(const GemmTile &t) {
    static const SwappedTable<V, PANEL, NV> table;
    constexpr int W = V::W, NR = W * NV;
    for (int j = t.n0; j < t.n1; j += PANEL) {
        const int rows_j = t.n1 - j < PANEL ? t.n1 - j : PANEL;
        for (int i = t.m0; i < t.m1; i += NR) {
            const int rows_i = t.m1 - i < NR ? t.m1 - i : NR;
            const int nv = (rows_i + W - 1) / W;
            const float *av = t.apack + static_cast<long>(i / NR) * NR * t.K;
            table.fn[rows_j - 1][nv - 1](t.K, t.B + j * t.ldb, t.ldb, av, NR, t.C + i * t.ldc + j, t.ldc, t.beta,
                                         t.scale, rows_i);
        }
    }
}

}  // namespace
