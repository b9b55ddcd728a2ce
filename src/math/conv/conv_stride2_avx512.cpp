// The packed-weight stride-2 kernels for AVX-512: 24, 12 and 8 filters x 1, 2 and 3 vectors (24 accumulators).

#define QX_KERNEL_TARGET __attribute__((target("avx512f")))
#include "math/fused_vectors.h"
#include "math/conv/conv_stride2_impl.h"

namespace {
QX_KERNEL_TARGET void packed_rows_avx512(const DirectRows &d) { packed_rows<V512, 24, 12, 8>(d); }
}  // namespace

PackedKernelInfo conv_stride2_kernel_avx512() { return {{V512::W, packed_rows_avx512}, {24, 12, 8}}; }
