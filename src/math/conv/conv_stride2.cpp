// The packed-weight kernels' dispatch, their plain family and the weight packing.
#include "math/conv/conv_stride2.h"

#include "math/gemm_fused.h"

#define QX_KERNEL_TARGET  // the plain kernel is baseline code
#include "math/fused_vectors.h"
#include "math/conv/conv_stride2_impl.h"
#undef QX_KERNEL_TARGET

namespace {
void packed_rows_plain(const DirectRows &d) { packed_rows<V1, 4, 4, 4>(d); }
}  // namespace

// The limits {4, 4, 4} must equal the template arguments of packed_rows_plain: weights packed for
// another limit would be split into different blocks than the kernel reads.
PackedKernelInfo conv_stride2_kernel_plain() { return {{V1::W, packed_rows_plain}, {4, 4, 4}}; }

// Follows the fused multiply's kernel choice instead of testing the processor again.
PackedKernelInfo conv_stride2_kernel() {
    switch (gemm_fused_kernel()) {
        case FusedKernel::kAvx512: return conv_stride2_kernel_avx512();
        case FusedKernel::kAvx2: return conv_stride2_kernel_avx2();
        case FusedKernel::kPlain: break;
    }
    return conv_stride2_kernel_plain();
}

void pack_stride2_weights(const float *weights, int filters, int K, int most, float *out) {
    const int per = stride2_filter_block(filters, most);
    for (int f0 = 0; f0 < filters; f0 += per) {
        const int rows = filters - f0 < per ? filters - f0 : per;
        // The blocks before this one are full, so exactly f0 * K floats precede it; the cast keeps
        // the product from overflowing int.
        float *block = out + (long)f0 * K;
        for (int r = 0; r < rows; ++r) {
            const float *src = weights + (long)(f0 + r) * K;
            // The stride is rows, not per, so a short last block has no gaps: 10 filters at most 4
            // run as 4, 4 and 2, and the last block's tap k starts at 2 * k.
            for (int k = 0; k < K; ++k) block[(long)k * rows + r] = src[k];
        }
    }
}
