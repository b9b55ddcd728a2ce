// The direct convolution's AVX-512 kernel: 8 filters x up to 48 output columns in 24 registers.
#define QX_KERNEL_TARGET __attribute__((target("avx512f")))
#include "math/fused_vectors.h"
#include "math/conv_direct_impl.h"

namespace {
QX_KERNEL_TARGET void rows_avx512(const DirectRows &d) { direct_rows<V512, 8>(d); }
}  // namespace

DirectKernelInfo conv_direct_kernel_avx512() { return {V512::W, rows_avx512}; }
