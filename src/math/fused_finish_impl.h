// The end of a register tile shared by the fused multiply and the direct convolution, so that both give the
// same bits: per-row scale and bias, leaky or relu in registers, the store (the last vector masked to `cols`),
// then the caller's activation on each finished row. Included after QX_KERNEL_TARGET is defined, like the
// kernels that use it. Internal linkage only.
#pragma once

#include "math/gemm_fused.h"

#ifndef QX_KERNEL_TARGET
#error "define QX_KERNEL_TARGET (the instruction set's target attribute) before including this file"
#endif

namespace {

// acc holds rows row0 .. row0 + R - 1 of C (at c, rows ldc apart) over `cols` columns, last_v the index of the
// last vector that holds any and m its mask.
template <class V, int R, int NV>
QX_KERNEL_TARGET inline __attribute__((always_inline)) void finish_tile(typename V::T (&acc)[R][NV],
                                                                        const FusedEpilogue *ep, int row0, float *c,
                                                                        long ldc, int cols, int last_v,
                                                                        typename V::Mask m) {
    using T = typename V::T;
    constexpr int W = V::W;
    // Each step over the whole tile behind one test: tested per vector, the tests and jumps of a 24-vector tile cost
    // about as much as the steps themselves, a fifth of a 32-deep register tile's time. The same operations on
    // every element, in the same order.
    if (ep && ep->scale) {
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const T scale = V::set1(ep->scale[row0 + r]);
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) acc[r][v] = V::mul(acc[r][v], scale);
        }
    }
    if (ep && ep->bias) {
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const T bias = V::set1(ep->bias[row0 + r]);
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) acc[r][v] = V::add(acc[r][v], bias);
        }
    }
    if (ep && ep->activation == FusedActivation::kLeaky) {
        const T tenth = V::set1(.1f);
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) acc[r][v] = V::max(acc[r][v], V::mul(acc[r][v], tenth));
    } else if (ep && ep->activation == FusedActivation::kRelu) {
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) acc[r][v] = V::max(acc[r][v], V::zero());
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            if (v > last_v) continue;
            float *p = c + r * ldc + v * W;
            if (v == last_v) V::storem(p, m, acc[r][v]);
            else V::store(p, acc[r][v]);
        }
    if (ep && ep->activation == FusedActivation::kCustom)
        for (int r = 0; r < R; ++r) ep->apply(c + r * ldc, cols, ep->ctx);
}

}  // namespace
