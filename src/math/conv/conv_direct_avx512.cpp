// The direct convolution's AVX-512 kernel: 24 accumulators, 24 filters x 16 columns up to 8 filters x 48.
#define QX_KERNEL_TARGET __attribute__((target("avx512f")))
#include "math/fused_vectors.h"
#include "math/conv/conv_direct_impl.h"

namespace {
QX_KERNEL_TARGET void rows_avx512(const DirectRows &d) { direct_rows<V512, 24, 12, 8>(d); }
}  // namespace

DirectKernelInfo conv_direct_kernel_avx512() { return {V512::W, rows_avx512}; }
