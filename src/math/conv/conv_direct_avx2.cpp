// The direct convolution's AVX2/FMA kernel: 12 accumulators, 12 filters x 8 columns up to 4 filters x 24.
#define QX_KERNEL_TARGET __attribute__((target("avx2,fma")))
#include "math/fused_vectors.h"
#include "math/conv/conv_direct_impl.h"

namespace {
QX_KERNEL_TARGET void rows_avx2(const DirectRows &d) { direct_rows<V256, 12, 6, 4>(d); }
}  // namespace

DirectKernelInfo conv_direct_kernel_avx2() { return {V256::W, rows_avx2}; }
