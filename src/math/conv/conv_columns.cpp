// The column matrix packed piece by piece straight from the image: runs of whole panel rows copied at once, the
// pieces at the borders and the ends of rows zero-filled around their copy or stride-2 gather.
#include "math/conv/conv_columns.h"

#include <algorithm>
#include <cstring>

#include "math/conv/panel_rows.h"
#include "math/gemm_fused.h"

void pack_image_columns(const void *ctx, int k0, int kc, int n0, int n1, int nr, float *out) {
    const ImageColumns &l = *static_cast<const ImageColumns *>(ctx);
    const int taps = l.size * l.size, pad = l.pad;
    const GatherStride2 gather = gather_stride2_routine();
    const CopyPanelRows copy_rows = copy_panel_rows_routine();
    for (int k = 0; k < kc; ++k) {
        const int row = k0 + k;
        const int ch = row / taps, ky = row % taps / l.size, kx = row % taps % l.size;
        const float *plane = l.image + (size_t)ch * l.height * l.width;
        const int x0 = kx * l.dilation - pad, y0 = ky * l.dilation - pad;
        int lo, hi;
        inside_columns(x0, l.width, l.stride_x, l.out_w, lo, hi);
        int oy = n0 / l.out_w, ox = n0 % l.out_w;
        int panel = 0, col = 0;  // of column j
        for (int j = n0; j < n1;) {
            const int len = std::min({l.out_w - ox, n1 - j, nr - col});
            float *dst = out + (long)panel * kc * nr + (long)k * nr + col;
            const int iy = y0 + oy * l.stride_y;
            if (iy < 0 || iy >= l.height) {
                std::fill(dst, dst + len, 0.f);
            } else {
                const float *in_row = plane + (size_t)iy * l.width;
                const int a = std::clamp(lo - ox, 0, len), b = std::clamp(hi - ox, a, len);
                if (l.stride_x == 1 && a == 0 && b == nr) {
                    // Whole panel rows inside the image (the common case), as many as follow in this image row, in
                    // one call (copy_panel_rows_routine: whole vectors, where a copy per panel row in this baseline
                    // file took 16-byte moves; 1.05x-1.1x on the 3-channel input layer at 512 on one thread).
                    const int panels = std::min({(l.out_w - ox) / nr, (n1 - j) / nr, (hi - ox) / nr});
                    copy_rows(dst, (long)kc * nr, in_row + x0 + ox, nr, panels);
                    j += panels * nr;
                    ox += panels * nr;
                    if (ox == l.out_w) {
                        ox = 0;
                        ++oy;
                    }
                    panel += panels;
                    continue;
                }
                std::fill(dst, dst + a, 0.f);
                if (l.stride_x == 1) std::copy(in_row + x0 + ox + a, in_row + x0 + ox + b, dst + a);
                else if (l.stride_x == 2 && b > a) gather(dst + a, in_row + x0 + (ox + a) * 2, b - a);
                else
                    for (int t = a; t < b; ++t) dst[t] = in_row[x0 + (ox + t) * l.stride_x];
                std::fill(dst + b, dst + len, 0.f);
            }
            j += len;
            ox += len;
            if (ox == l.out_w) {
                ox = 0;
                ++oy;
            }
            col += len;
            if (col == nr) {
                col = 0;
                ++panel;
            }
        }
        const int tail = (n1 - n0) % nr;
        if (tail) {
            float *dst = out + (long)((n1 - n0) / nr) * kc * nr + (long)k * nr;
            std::fill(dst + tail, dst + nr, 0.f);
        }
    }
}
