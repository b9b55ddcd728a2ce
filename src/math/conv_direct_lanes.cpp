// The filter-lane kernel's dispatch and weight packing.
#include "math/conv_direct_lanes.h"

LanesRowFn conv_direct_lanes_routine() {
    // Keyed to the fused multiply's kernel choice, so any kernel but kAvx512 there yields null
    // here.
    return gemm_fused_kernel() == FusedKernel::kAvx512 ? conv_direct_lanes_avx512() : nullptr;
}

void pack_lanes_weights(const float *weights, int filters, int K, float *out) {
    const int F = lanes_padded_filters(filters);
    // With 40 filters F is 48: each tap fills 48 consecutive floats, the last 8 zero.
    for (int k = 0; k < K; ++k)
        for (int f = 0; f < F; ++f) out[(long)k * F + f] = f < filters ? weights[(long)f * K + k] : 0.0f;
}
