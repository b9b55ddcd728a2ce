// Stride-2 column packing: each column-matrix row gathered once per output row into a line-sized scratch row,
// then dealt to the panels in copies of constant size.
#include "math/conv/conv_stride2_columns.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/cpu_features.h"
#include "math/conv/conv_columns.h"
#include "math/conv/conv_stride2_copy.h"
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


long phase_plane_floats(const Stride2Columns &s) { return (long)(s.out_h + 1) * (s.out_w + 1); }

// Columns [n0, n1) of the column-matrix row of tap (c, ky, kx) from the phase planes, run by run: the parity and
// the shift of a 3x3 pad-1 tap (input 2 o + k - 1 = 2 (o + shift) + parity) pick a plane and a start in it.
void copy_phase_runs(const Stride2Columns &s, int c, int ky, int kx, int n0, int n1, float *dst) {
    const int py = (ky + 1) & 1, px = (kx + 1) & 1, sy = ky == 0 ? -1 : 0, sx = kx == 0 ? -1 : 0;
    const long pw = s.out_w + 1;
    const float *plane = s.phases + ((long)c * 4 + py * 2 + px) * phase_plane_floats(s) + (sy + 1) * pw + sx + 1;
    int oy = n0 / s.out_w, ox = n0 % s.out_w;
    for (int j = n0; j < n1; ox = 0, ++oy) {
        const int len = std::min(s.out_w - ox, n1 - j);
        std::memcpy(dst + (j - n0), plane + oy * pw + ox, len * sizeof(float));
        j += len;
    }
}

}  // namespace

bool stride2_phases_apply(const Stride2Columns &s) { return s.size == 3 && s.pad == 1 && !cpu_has_avx512(); }

long stride2_phase_floats(const Stride2Columns &s, int channels) {
    return 4L * channels * phase_plane_floats(s);
}

void stride2_phase_planes(const Stride2Columns &s, int channels, float *out) {
    const long plane = phase_plane_floats(s), pw = s.out_w + 1;
    const SplitStride2Row split = split_stride2_row_routine();
    for (int c = 0; c < channels; ++c) {
        float *planes = out + (long)c * 4 * plane;
        for (int py = 0; py < 2; ++py) {
            float *even = planes + (long)py * 2 * plane, *odd = even + plane;
            // Row -1, and the rows past the image's last one of this parity, are zeros.
            std::fill(even, even + pw, 0.f);
            std::fill(odd, odd + pw, 0.f);
            for (int i = 0; i < s.out_h; ++i) {
                const int y = 2 * i + py;
                float *e = even + (i + 1) * pw, *o = odd + (i + 1) * pw;
                // Padding 2 puts input column 2 (j - 1) + parity at j: column -1 of each parity is a zero.
                if (y < s.height) {
                    split(s.image + ((long)c * s.height + y) * s.width, s.width, 2, (int)pw, e, o, 4L * s.width);
                } else {
                    std::fill(e, e + pw, 0.f);
                    std::fill(o, o + pw, 0.f);
                }
            }
        }
    }
}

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
        if (s.phases) {
            copy_phase_runs(s, c, ky, kx, n0, n1, row.data());
        } else {
            const float *plane = s.image + (long)c * s.height * s.width;
            gather_row(s, plane, kx - s.pad, ky - s.pad, n0, n1, gather, row.data());
        }
        for (int p = 0; p < panels; ++p)
            copy_panel_row(out + (long)p * kc * nr + (long)k * nr, row.data() + (long)p * nr, nr);
    }
}
