// The packed-weight stride-2 kernels for AVX2 with FMA: 12, 6 and 4 filters x 1, 2 and 3 vectors.

#define QX_KERNEL_TARGET __attribute__((target("avx2,fma")))
#include "math/fused_vectors.h"
#include "math/conv/conv_stride2_impl.h"

namespace {
QX_KERNEL_TARGET void packed_rows_avx2(const DirectRows &d) { packed_rows<V256, 12, 6, 4>(d); }
}  // namespace

PackedKernelInfo conv_stride2_kernel_avx2() { return {{V256::W, packed_rows_avx2}, {12, 6, 4}}; }
