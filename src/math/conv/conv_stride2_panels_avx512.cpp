// The stride-2 gather into packed panels for AVX-512: 31 floats of an input row per 16 output columns, the even
// ones picked by one permute; masked loads at the borders, so no float outside the row is read. Each run of an
// output row's columns goes straight into its panels through masked stores, placed by a table the call works out
// once (through a row of the call's own, copied into the panels a vector at a time, the copy was a third of the
// gather's time on the residual detector's 104 -> 52 layer).
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "math/conv/conv_stride2_panels.h"
#include "math/lane_masks.h"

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

// One run of up to 16 columns of one output row, as a tap row of the column matrix gathers it: where it reads in
// its input row, which of the floats there lie inside the row (three loads of 16: the 2 * 16 + 2 floats from the
// first tap's column hold all three taps' vectors of a 3x3 row, even floats, odd floats and even floats from the
// third), and where its columns go in the panels: a run may end in the next panel, so two masked stores, the
// second from an address as far before the next panel's start as the lanes the first one takes. The same for every
// channel and ky of a call, so the three-tap rows (kx = 0) work them out once per call: anew for every channel and
// ky, the borders and masks cost as much as the loads and permutes themselves.
struct Segment {
    int oy, x;               // output row; first float read, from the input row's start
    __mmask16 in[3];         // the floats of each load inside the input row
    long at[2];              // where lane 0 of each store goes, from the tap row's start in the first panel
    __mmask16 part[2];       // the lanes of each store
};

// The segments of columns [n0, n0 + n) for tap rows starting at x0 = kx - pad, `taps` (1 or 3) of them, into
// panels of nr columns panel_size floats apart.
void segments_of(const Stride2Columns &s, int x0, int taps, int n0, int n, int nr, long panel_size,
                 std::vector<Segment> &out) {
    out.clear();
    int oy = n0 / s.out_w, ox = n0 % s.out_w;
    for (int j = 0; j < n; ++oy, ox = 0) {
        const int run = std::min(n - j, s.out_w - ox);
        for (int k = 0; k < run; k += 16) {
            const int count = std::min(16, run - k);
            const int x = x0 + 2 * (ox + k), span = 2 * count - 1 + (taps - 1);  // floats the vectors read
            const int lo = std::clamp(-x, 0, span), hi = std::clamp(s.width - x, lo, span);
            const uint64_t inside = ((1ULL << hi) - 1) >> lo << lo;
            Segment g;
            g.oy = oy;
            g.x = x;
            for (int q = 0; q < 3; ++q) g.in[q] = static_cast<__mmask16>(inside >> (16 * q));
            const int column = j + k, panel = column / nr, room = nr - column % nr;
            const __mmask16 lanes = first_lanes(count);
            g.at[0] = panel * panel_size + column % nr;
            g.at[1] = (panel + 1) * panel_size - room;
            g.part[0] = static_cast<__mmask16>(lanes & first_lanes(room));
            g.part[1] = static_cast<__mmask16>(lanes & ~g.part[0]);
            out.push_back(g);
        }
        j += run;
    }
}

// Vector v into the panels as segment g places it, in tap row t (rows nr apart).
QX_KERNEL_TARGET inline void store_segment(float *row_out, const Segment &g, long t_offset, __m512 v) {
    _mm512_mask_storeu_ps(row_out + g.at[0] + t_offset, g.part[0], v);
    if (g.part[1]) _mm512_mask_storeu_ps(row_out + g.at[1] + t_offset, g.part[1], v);
}

// Tap rows `Rows` (1, or 3: the taps kx = 0, 1, 2 of one (channel, ky)) of the column matrix, the columns that
// `segments` cut, straight into their panels. Masked loads: no float outside the input row is read.
template <int Rows>
QX_KERNEL_TARGET void gather_rows(const Stride2Columns &s, const float *plane, int ky,
                                  const std::vector<Segment> &segments, int nr, float *row_out, const char *next,
                                  long fetch, long last_fetch) {
    static_assert(Rows == 1 || Rows == 3, "one tap or the three of a 3x3 row");
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const __m512i third = _mm512_setr_epi32(2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 0);
    const __m512 zero = _mm512_setzero_ps();
    const int y0 = ky - s.pad;
    for (const Segment &g : segments) {
        if (fetch < last_fetch) _mm_prefetch(next + 64 * fetch++, _MM_HINT_T0);
        const int iy = y0 + 2 * g.oy;
        if (iy < 0 || iy >= s.height) {
            for (int t = 0; t < Rows; ++t) store_segment(row_out, g, static_cast<long>(t) * nr, zero);
            continue;
        }
        const float *src = plane + static_cast<long>(iy) * s.width + g.x;
        const __m512 a = _mm512_maskz_loadu_ps(g.in[0], src);
        const __m512 b = _mm512_maskz_loadu_ps(g.in[1], src + 16);
        // Lanes past the run read floats the first tap does not: the masked stores leave them out.
        store_segment(row_out, g, 0, _mm512_permutex2var_ps(a, even, b));
        if constexpr (Rows == 3) {
            const __m512 c = _mm512_maskz_loadu_ps(g.in[2], src + 32);
            store_segment(row_out, g, nr, _mm512_permutex2var_ps(a, odd, b));
            // The third tap's last lane is the first float of the next 16.
            const __m512 v2 = _mm512_mask_permutexvar_ps(_mm512_permutex2var_ps(a, third, b), 0x8000,
                                                         _mm512_setzero_si512(), c);
            store_segment(row_out, g, 2L * nr, v2);
        }
    }
    while (fetch < last_fetch) _mm_prefetch(next + 64 * fetch++, _MM_HINT_T0);
}

// The call's segments, the calling thread's own, grown once: those of its three-tap rows, and of the one-tap row at
// hand.
thread_local std::vector<Segment> three_segments, one_segments;

}  // namespace

QX_KERNEL_TARGET void pack_stride2_panels_avx512(const Stride2Panels &p, int k0, int kc, int n0, int n1, int nr,
                                                 float *out) {
    const Stride2Columns &s = p.columns;
    const int taps = s.size * s.size, n = n1 - n0, padded = (n + nr - 1) / nr * nr;
    const long plane_size = static_cast<long>(s.height) * s.width, panel_size = static_cast<long>(kc) * nr;
    // The next plane's band is fetched a share per row of this plane (its taps), one line per vector gathered, so
    // that it arrives while this plane is gathered instead of every first read of a line waiting on memory (in a
    // burst, the misses filled the core's line buffers and the prefetches themselves stalled).
    const Band band = band_of(s, n0, n1);
    const long band_lines = band.count / 16 + 1;
    const bool three = s.size == 3;
    if (three) segments_of(s, -s.pad, 3, n0, n, nr, panel_size, three_segments);
    // The last panel's columns past n1, in each tap row.
    const int tail = n % nr;
    float *last_panel = out + static_cast<long>(padded / nr - 1) * panel_size;
    for (int k = 0; k < kc;) {
        const int r = k0 + k, c = r / taps, tap = r % taps, ky = tap / s.size, kx = tap % s.size;
        const int rows = three && kx == 0 && k + 3 <= kc ? 3 : 1;
        const float *plane = s.image + c * plane_size;
        const char *next = reinterpret_cast<const char *>(plane + plane_size + band.first);
        const long line = band_lines * tap / taps;
        const long last_line = c + 1 < p.channels ? band_lines * (tap + rows) / taps : 0;
        float *row_out = out + static_cast<long>(k) * nr;
        if (rows == 3) {
            gather_rows<3>(s, plane, ky, three_segments, nr, row_out, next, line, last_line);
        } else {
            segments_of(s, kx - s.pad, 1, n0, n, nr, panel_size, one_segments);
            gather_rows<1>(s, plane, ky, one_segments, nr, row_out, next, line, last_line);
        }
        if (tail)
            for (int t = 0; t < rows; ++t)
                for (int x = tail; x < nr; x += 16)
                    _mm512_mask_storeu_ps(last_panel + static_cast<long>(k + t) * nr + x, first_lanes(nr - x),
                                          _mm512_setzero_ps());
        k += rows;
    }
}
