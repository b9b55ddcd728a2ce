// The stride-2 gather into packed panels for AVX-512: 31 floats of an input row per 16 output columns, the even
// ones picked by one permute and stored straight into their panel; masked loads at the borders, so no float
// outside the row is read. Output rows a multiple of 16 wide keep every vector inside one output row.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "math/conv_stride2_panels.h"

#define QX_KERNEL_TARGET __attribute__((target("avx512f")))

namespace {

// The floats [first, first + count) of a plane that columns [n0, n1) read: whole input rows, contiguous.
struct Band {
    long first = 0, count = 0;
};
Band band_of(const Stride2Columns &s, int n0, int n1) {
    const int oy0 = n0 / s.out_w, oy1 = (n1 - 1) / s.out_w;
    const int lo = std::max(0, 2 * oy0 - s.pad), hi = std::min(s.height - 1, 2 * oy1 + s.size - 1 - s.pad);
    Band b;
    if (hi >= lo) {
        b.first = static_cast<long>(lo) * s.width;
        b.count = static_cast<long>(hi - lo + 1) * s.width;
    }
    return b;
}

}  // namespace

QX_KERNEL_TARGET void pack_stride2_panels_avx512(const Stride2Panels &p, int k0, int kc, int n0, int n1, int nr,
                                                 float *out) {
    const Stride2Columns &s = p.columns;
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const int taps = s.size * s.size, n = n1 - n0, padded = (n + nr - 1) / nr * nr;
    const long plane_size = static_cast<long>(s.height) * s.width, panel_size = static_cast<long>(kc) * nr;
    // The next plane's band is fetched a share per row of this plane (its taps), so that it arrives while this
    // plane is gathered instead of every first read of a line waiting on memory.
    const Band band = band_of(s, n0, n1);
    const long band_lines = band.count / 16 + 1;
    const bool ahead = stride2_panels_fetch_ahead();
    for (int k = 0; k < kc; ++k) {
        const int r = k0 + k, c = r / taps, tap = r % taps, ky = tap / s.size, kx = tap % s.size;
        const float *plane = s.image + c * plane_size;
        // This row's share of the next plane's lines, one per vector gathered: in a burst, the misses filled the
        // core's line buffers and the prefetches themselves stalled.
        const char *next = reinterpret_cast<const char *>(plane + plane_size + band.first);
        long line = band_lines * tap / taps, last_line = ahead && c + 1 < p.channels ? band_lines * (tap + 1) / taps : 0;
        const int x0 = kx - s.pad, y0 = ky - s.pad;
        float *row_out = out + static_cast<long>(k) * nr;
        int oy = n0 / s.out_w, ox = n0 % s.out_w;
        for (int j = 0; j < n; j += 16) {
            if (line < last_line) _mm_prefetch(next + 64 * line++, _MM_HINT_T0);
            __m512 v = _mm512_setzero_ps();
            const int iy = y0 + 2 * oy;
            if (iy >= 0 && iy < s.height) {
                const int x = x0 + 2 * ox, span = 2 * std::min(16, n - j) - 1;  // floats the vector reads
                const int lo = std::clamp(-x, 0, span), hi = std::clamp(s.width - x, lo, span);
                const uint64_t inside = ((1ULL << hi) - 1) >> lo << lo;
                const float *src = plane + static_cast<long>(iy) * s.width + x;
                const __m512 a = _mm512_maskz_loadu_ps(static_cast<__mmask16>(inside), src);
                const __m512 b = _mm512_maskz_loadu_ps(static_cast<__mmask16>(inside >> 16), src + 16);
                v = _mm512_permutex2var_ps(a, even, b);
            }
            _mm512_storeu_ps(row_out + static_cast<long>(j / nr) * panel_size + j % nr, v);
            ox += 16;
            if (ox == s.out_w) {
                ox = 0;
                ++oy;
            }
        }
        while (line < last_line) _mm_prefetch(next + 64 * line++, _MM_HINT_T0);
        // The last panel's columns past n1.
        for (int j = (n + 15) / 16 * 16; j < padded; j += 16)
            _mm512_storeu_ps(row_out + static_cast<long>(j / nr) * panel_size + j % nr, _mm512_setzero_ps());
    }
}
