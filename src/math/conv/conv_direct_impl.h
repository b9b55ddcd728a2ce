// The direct convolution's register-blocked kernel, written once over a vector type and included by each
// instruction-set file after defining QX_KERNEL_TARGET (as gemm_fused_impl.h is). Internal linkage only.
#pragma once

#include <utility>

#include "math/conv/conv_direct.h"
#include "math/conv/conv_stride2.h"
#include "math/fused_finish_impl.h"

#ifndef QX_KERNEL_TARGET
#error "define QX_KERNEL_TARGET (the instruction set's target attribute) before including this file"
#endif

namespace {

// R filters x NV vectors of output columns; the chain and the epilogue are those of fused_micro. Weights read in
// place (filter f's row at d.w + f * d.ldw) or, kPacked, packed per block of filters: the block [f0, f0 + R) at
// d.w + f0 * d.ldw, tap k's R weights side by side at + k * R, read through one pointer at constant offsets (in
// place, R rows took R address registers, more than x86 has at 16 and 24 filters, and the compiler shuttled them
// through vector registers on the multiply-add ports).
template <class V, int R, int NV, bool kPacked>
QX_KERNEL_TARGET void direct_micro(const DirectRows &d, int f0) {
    using T = typename V::T;
    constexpr int W = V::W;
    const int last_v = (d.cols - 1) / W;
    const typename V::Mask m = V::mask_of(d.cols - last_v * W);
    float *c = d.c + f0 * d.ldc;
    T acc[R][NV];
#pragma GCC unroll 24
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            if (!d.load_c || v > last_v) {
                acc[r][v] = V::zero();
            } else {
                const float *p = c + r * d.ldc + v * W;
                acc[r][v] = v == last_v ? V::loadm(p, m) : V::load(p);
            }
        }
    const float *w = d.w + (long)f0 * d.ldw + (long)d.k0 * R;  // packed
    const float *wrow[R];                                        // in place
#pragma GCC unroll 24
    for (int r = 0; r < R; ++r) wrow[r] = d.w + (f0 + r) * d.ldw;
    for (int k = d.k0; k < d.k1; ++k, w += R) {
        const float *b = d.b + d.tapoff[k];
        T bv[NV];
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) bv[v] = V::load(b + v * W);
#pragma GCC unroll 24
        for (int r = 0; r < R; ++r) {
            const T ar = V::set1(kPacked ? w[r] : wrow[r][k]);
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) acc[r][v] = V::fmadd(ar, bv[v], acc[r][v]);
        }
    }
    finish_tile<V, R, NV>(acc, d.epilogue, f0, c, d.ldc, d.cols, last_v, m);
}

using DirectMicro = void (*)(const DirectRows &, int);

// Filters per register block for 1, 2 and 3 vectors of columns: F1 x 1, F2 x 2 and F3 x 3 accumulators, about
// the same count each, so that narrow column blocks still keep every FMA unit busy.
template <class V, int F1, int F2, int F3, bool kPacked>
struct DirectTable {
    DirectMicro one[F1], two[F2], three[F3];
    template <int NV, int... Rs>
    static void fill(DirectMicro *fn, std::integer_sequence<int, Rs...>) {
        ((fn[Rs] = direct_micro<V, Rs + 1, NV, kPacked>), ...);
    }
    DirectTable() {
        fill<1>(one, std::make_integer_sequence<int, F1>{});
        fill<2>(two, std::make_integer_sequence<int, F2>{});
        fill<3>(three, std::make_integer_sequence<int, F3>{});
    }
};

// Every filter over one output row's column block, in blocks of as even a size as the register budget allows
// (32 filters at 24 a block run as 16 + 16, not 24 + 8; packed weights were packed in the same blocks).
template <class V, int F1, int F2, int F3, bool kPacked = false>
QX_KERNEL_TARGET void direct_rows(const DirectRows &d) {
    static const DirectTable<V, F1, F2, F3, kPacked> table;
    const DirectMicro *fns = d.vectors == 1 ? table.one : d.vectors == 2 ? table.two : table.three;
    const int most = d.vectors == 1 ? F1 : d.vectors == 2 ? F2 : F3;
    const int per = stride2_filter_block(d.filters, most);
    for (int f = 0; f < d.filters; f += per) fns[(d.filters - f < per ? d.filters - f : per) - 1](d, f);
}

}  // namespace
