// The register-tiled micro-kernel, written once over a vector type and included by each instruction-set file
// after it has switched its target on. Everything here has internal linkage, so no instantiation is shared
// between files compiled for different processors.
#pragma once

#include <utility>  // already included by the file before its target switch

#include "gemm.h"

namespace {

// V provides: T (vector), W (lanes), Mask, load, loadm (masked, no fault beyond the mask), store, storem, set1,
// zero, add, mul, mask_of(n) (the first n lanes).
template <class V, int PANEL, int R, int NV, bool MASK_B, bool SUM_FIRST>
void micro_kernel(int K, const float *a, const float *b, long bs, float *c, long ldc, float beta, bool scale,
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
void run_tile(const GemmTile &t) {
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
            table.fn[rows - 1][nv - 1][mask_b][t.sum_first](t.K, a, b, bs, t.C + i * t.ldc + j, t.ldc, t.beta,
                                                            t.scale, m);
        }
    }
}

}  // namespace
