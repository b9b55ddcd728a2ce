// The direct convolution's register-blocked kernel, written once over a vector type and included by each
// instruction-set file after defining QX_KERNEL_TARGET (as gemm_fused_impl.h is). Internal linkage only.
#pragma once

#include <utility>

#include "math/conv_direct.h"

#ifndef QX_KERNEL_TARGET
#error "define QX_KERNEL_TARGET (the instruction set's target attribute) before including this file"
#endif

namespace {

// R filters x NV vectors of output columns; the chain and the epilogue are those of fused_micro.
template <class V, int R, int NV>
QX_KERNEL_TARGET void direct_micro(const DirectRows &d, int f0) {
    using T = typename V::T;
    constexpr int W = V::W;
    // Index of the last vector holding real columns, and a mask for its 1 to W live lanes. With W
    // = 16 and cols = 40, last_v is 2 and the mask covers 8 lanes; with cols = 32, last_v is 1 and
    // the mask is full.
    const int last_v = (d.cols - 1) / W;
    const typename V::Mask m = V::mask_of(d.cols - last_v * W);
    float *c = d.c + f0 * d.ldc;
    T acc[R][NV];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            // Vectors past last_v start from zero, since c has no columns there to read. With
            // load_c the others resume the sums an earlier range of k left in c.
            if (!d.load_c || v > last_v) {
                acc[r][v] = V::zero();
            } else {
                const float *p = c + r * d.ldc + v * W;
                acc[r][v] = v == last_v ? V::loadm(p, m) : V::load(p);
            }
        }
    const float *wrow[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) wrow[r] = d.w + (f0 + r) * d.ldw;
    for (int k = d.k0; k < d.k1; ++k) {
        const float *b = d.b + d.tapoff[k];
        T bv[NV];
#pragma GCC unroll 4
        // Whole vectors even at the right edge: NV * W floats must be readable from each tap's
        // offset, however small cols is.
        for (int v = 0; v < NV; ++v) bv[v] = V::load(b + v * W);
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const T ar = V::set1(wrow[r][k]);
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) acc[r][v] = V::fmadd(ar, bv[v], acc[r][v]);
        }
    }
    // Scale, bias and activation belong to the finished sum, so a call that leaves partial sums
    // for a later load_c must pass a null epilogue.
    const FusedEpilogue *ep = d.epilogue;
    if (ep) {
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const T scale = V::set1(ep->scale ? ep->scale[f0 + r] : 1.0f);
            const T bias = V::set1(ep->bias ? ep->bias[f0 + r] : 0.0f);
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) {
                T x = acc[r][v];
                if (ep->scale) x = V::mul(x, scale);
                if (ep->bias) x = V::add(x, bias);
                // The larger of x and 0.1x needs no branch: -2 gives -0.2, 3 stays 3.
                if (ep->activation == FusedActivation::kLeaky) x = V::max(x, V::mul(x, V::set1(.1f)));
                else if (ep->activation == FusedActivation::kRelu) x = V::max(x, V::zero());
                acc[r][v] = x;
            }
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            if (v > last_v) continue;
            float *p = c + r * d.ldc + v * W;
            if (v == last_v) V::storem(p, m, acc[r][v]);
            else V::store(p, acc[r][v]);
        }
    // A custom activation works on memory, so it runs after the stores, on the d.cols real values
    // of each row, scale and bias already in.
    if (ep && ep->activation == FusedActivation::kCustom)
        for (int r = 0; r < R; ++r) ep->apply(c + r * d.ldc, d.cols, ep->ctx);
}

using DirectMicro = void (*)(const DirectRows &, int);

// Kernels indexed by [NV - 1][R - 1], so that both loop bounds are compile-time constants in each.
template <class V, int FB>
struct DirectTable {
    DirectMicro fn[3][FB];
    template <int NV, int... Rs>
    void fill(std::integer_sequence<int, Rs...>) {
        ((fn[NV - 1][Rs] = direct_micro<V, Rs + 1, NV>), ...);
    }
    DirectTable() {
        fill<1>(std::make_integer_sequence<int, FB>{});
        fill<2>(std::make_integer_sequence<int, FB>{});
        fill<3>(std::make_integer_sequence<int, FB>{});
    }
};

// Every filter, FB at a time, over one output row's column block.
template <class V, int FB>
QX_KERNEL_TARGET void direct_rows(const DirectRows &d) {
    static const DirectTable<V, FB> table;
    // d.vectors must be 1 to 3.
    const DirectMicro *fns = table.fn[d.vectors - 1];
    for (int f = 0; f < d.filters; f += FB) {
        // 20 filters with FB = 8 run as 8, 8 and 4.
        const int rows = d.filters - f < FB ? d.filters - f : FB;
        fns[rows - 1](d, f);
    }
}

}  // namespace
