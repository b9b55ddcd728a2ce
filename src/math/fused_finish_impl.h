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
    if (ep) {
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const T scale = V::set1(ep->scale ? ep->scale[row0 + r] : 1.0f);
            const T bias = V::set1(ep->bias ? ep->bias[row0 + r] : 0.0f);
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) {
                T x = acc[r][v];
                if (ep->scale) x = V::mul(x, scale);
                if (ep->bias) x = V::add(x, bias);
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
            float *p = c + r * ldc + v * W;
            if (v == last_v) V::storem(p, m, acc[r][v]);
            else V::store(p, acc[r][v]);
        }
    if (ep && ep->activation == FusedActivation::kCustom)
        for (int r = 0; r < R; ++r) ep->apply(c + r * ldc, cols, ep->ctx);
}

}  // namespace
