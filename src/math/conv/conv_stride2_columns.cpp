// Stride-2 column packing: each column-matrix row gathered once per output row into a line-sized scratch row,
// then dealt to the panels in copies of constant size.
#include "math/conv/conv_stride2_columns.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "math/conv/conv_columns.h"
#include "math/gemm_fused.h"

namespace {

thread_local std::vector<float> scratch_row;

// Columns [n0, n1) of column-matrix row (plane, x0, y0) into dst, row of output after row of output.
void gather_row(const Stride2Columns &s, const float *plane, int x0, int y0, int n0, int n1, GatherStride2 gather,
                float *dst) {
    int lo, hi;
    inside_columns(x0, s.width, 2, s.out_w, lo, hi);
    int oy = n0 / s.out_w, ox = n0 % s.out_w;
    for (int j = n0; j < n1; ox = 0, ++oy) {
        const int len = std::min(s.out_w - ox, n1 - j);
        float *d = dst + (j - n0);
        const int iy = y0 + 2 * oy;
        if (iy < 0 || iy >= s.height) {
            std::fill(d, d + len, 0.f);
        } else {
            const int a = std::clamp(lo - ox, 0, len), b = std::clamp(hi - ox, a, len);
            std::fill(d, d + a, 0.f);
            if (b > a) gather(d + a, plane + (long)iy * s.width + x0 + 2 * (ox + a), b - a);
            std::fill(d + b, d + len, 0.f);
        }
        j += len;
    }
}


}  // namespace

void pack_stride2_columns(const void *ctx, int k0, int kc, int n0, int n1, int nr, float *out) {
    const Stride2Columns &s = *static_cast<const Stride2Columns *>(ctx);
    const int taps = s.size * s.size, n = n1 - n0, panels = (n + nr - 1) / nr;
    const GatherStride2 gather = gather_stride2_routine();
    std::vector<float> &row = scratch_row;
    if ((long)row.size() < (long)panels * nr) row.resize((size_t)panels * nr);
    // The last panel's columns past n1 stay zero in the scratch row for every k.
    std::fill(row.begin() + n, row.begin() + (long)panels * nr, 0.f);
    for (int k = 0; k < kc; ++k) {
        const int r = k0 + k, c = r / taps, ky = r % taps / s.size, kx = r % s.size;
        const float *plane = s.image + (long)c * s.height * s.width;
        gather_row(s, plane, kx - s.pad, ky - s.pad, n0, n1, gather, row.data());
        for (int p = 0; p < panels; ++p)
            copy_panel_row(out + (long)p * kc * nr + (long)k * nr, row.data() + (long)p * nr, nr);
    }
}
