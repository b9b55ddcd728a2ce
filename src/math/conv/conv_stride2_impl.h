// The stride-2 direct convolution's kernels over weights packed per block of filters: the direct convolution's
// register kernel with its packed-weight reads (conv_direct_impl.h), included by each instruction-set file after
// defining QX_KERNEL_TARGET. Internal linkage only.
#pragma once

#include "math/conv/conv_direct_impl.h"

namespace {

// Every filter over one output row's column block, in the blocks stride2_filter_block gives (the blocks the
// weights were packed in).
template <class V, int F1, int F2, int F3>
QX_KERNEL_TARGET void packed_rows(const DirectRows &d) {
    direct_rows<V, F1, F2, F3, true>(d);
}

}  // namespace
