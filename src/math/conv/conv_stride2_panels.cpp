// Stride-2 column packing into the panels: the AVX-512 gather where the processor has it and the panels are whole
// vectors wide, else the row packer.
#include "math/conv/conv_stride2_panels.h"

#include "core/cpu_features.h"

bool stride2_panels_gather_per_tile(const void *ctx, int row_tiles) {
    if (row_tiles > kGatherRowTiles) return false;
    // Only where the gather takes one output row per vector (rows a multiple of 16 wide): narrower rows fill a
    // vector from several rows, and gathered again for every row tile they cost more than the one shared copy
    // (the residual detector's 52 -> 26 and 26 -> 13 layers on 8 threads ran 1.15x-1.45x slower per tile, in
    // interleaved runs on a machine loaded three times over).
    const Stride2Panels &s = *static_cast<const Stride2Panels *>(ctx);
    return cpu_has_avx512() && s.columns.out_w % 16 == 0;
}

void pack_stride2_panels(const void *ctx, int k0, int kc, int n0, int n1, int nr, float *out) {
    const Stride2Panels &s = *static_cast<const Stride2Panels *>(ctx);
    if (cpu_has_avx512() && nr % 16 == 0)
        pack_stride2_panels_avx512(s, k0, kc, n0, n1, nr, out);
    else
        pack_stride2_columns(&s.columns, k0, kc, n0, n1, nr, out);
}
