// The deconvolution's forward pass by output phase. With stride s and size = k s, output pixel (s Y + py, s X + px)
// of filter f is reached by kernel taps (py + s a, px + s b) from input pixel (Y - a, X - b), a, b in [0, k): per
// phase a k x k correlation of the input padded by k - 1, whose (h + k - 1) x (w + k - 1) outputs tile the layer's
// output exactly (out_h = s (h + k - 1)). Every phase reads the same unrolled input (row (c, a', b'), a' = k - 1 - a,
// at column Y (w + k - 1) + X), so the s^2 phases of every filter are one product: the phase weights (rows
// (f, py, px)) times the input's columns, packed into the multiply's panels straight from the image, the bias added
// as each tile is finished. The phases' rows are then interleaved into the output planes while they are in the
// core's cache.
//
// Order of sums, fixed by the shape alone: each output value is one chain over (c, a', b') in increasing order,
// from zero, then the bias added, then the activation.
#include "layers/deconvolutional_phases.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "core/cpu_features.h"
#include "core/lanes.h"
#include "core/parallel.h"
#include "layers/layer_common.h"
#include "math/conv/conv_columns.h"
#include "math/gemm_fused.h"
#include "math/lane_masks.h"

namespace {

// Phase outputs of a piece: every phase row over the piece's columns, at most this many floats (about), so the
// interleave reads them back from the core's cache.
constexpr long kPieceFloats = 1L << 17;
// Pieces per thread at least: this machine's threads often run at uneven speeds, and small last pieces let the
// faster ones take over.
constexpr long kPiecesPerThread = 4;
// Columns of the multiply's widest panel: the pieces are whole panels, so that only the last one has a narrow tail.
constexpr int kPanel = 48;

// The weights as the phases' rows: row (f, py, px), column (c, a', b') holds w[c][f][py + s (k - 1 - a')]
// [px + s (k - 1 - b')]; and the bias of each row. Rebuilt on every pass (the weights change between steps); the
// calling thread's arrays.
struct PhaseWeights {
    const float *rows;
    const float *bias;
};
PhaseWeights phase_weights(const layer &l) {
    static thread_local std::vector<float> phases, biases;
    static thread_local std::vector<int> tap;
    const int s = l.stride, k = l.size / s, taps = l.size * l.size, kk = k * k, depth = l.c * kk;
    if (phases.size() < (size_t)l.nweights) phases.resize(l.nweights);
    biases.resize((size_t)l.n * s * s);
    tap.resize(taps);
    // Each tap belongs to one phase and one place in it: tap[phase * k^2 + a' k + b'] is its index in the kernel.
    for (int py = 0; py < s; ++py)
        for (int px = 0; px < s; ++px)
            for (int a = 0; a < k; ++a)
                for (int b = 0; b < k; ++b)
                    tap[(py * s + px) * kk + a * k + b] = (py + s * (k - 1 - a)) * l.size + px + s * (k - 1 - b);
    float *p = phases.data();
    const float *w = l.weights;
    const int *from_tap = tap.data();
    const size_t per_channel = (size_t)l.n * taps;
    // A filter's s^2 rows at a time, channel after channel: each channel's size^2 weights of the filter are one
    // contiguous read.
    for_each_index(l.n, worth_threads(l.nweights), [&](long f) {
        float *rows = p + (size_t)f * s * s * depth;
        for (int ch = 0; ch < l.c; ++ch) {
            const float *from = w + ch * per_channel + (size_t)f * taps;
            for (int ph = 0; ph < s * s; ++ph) {
                float *to = rows + (size_t)ph * depth + (size_t)ch * kk;
                for (int t = 0; t < kk; ++t) to[t] = from[from_tap[ph * kk + t]];
            }
        }
    });
    for (int f = 0; f < l.n; ++f) std::fill_n(biases.begin() + (size_t)f * s * s, s * s, l.biases[f]);
    return {p, biases.data()};
}

// One output row's phase columns [x0, x1) of stride 2: row[2 x] = even[x], row[2 x + 1] = odd[x], the two phases
// interleaved in registers.
__attribute__((target("avx512f"))) void interleave_row2_avx512(const float *even, const float *odd, int x0, int x1,
                                                               float *row) {
    const __m512i low = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i high = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    for (int x = x0; x < x1; x += 16) {
        const int n = x1 - x;
        const __mmask16 m = first_lanes(n);
        const __m512 e = _mm512_maskz_loadu_ps(m, even + x), o = _mm512_maskz_loadu_ps(m, odd + x);
        _mm512_mask_storeu_ps(row + 2 * x, first_lanes(2 * n), _mm512_permutex2var_ps(e, low, o));
        _mm512_mask_storeu_ps(row + 2 * x + 16, first_lanes(2 * n - 16), _mm512_permutex2var_ps(e, high, o));
    }
}

// Phase columns [j0, j1) of one image's output from its phases' rows (row (f, py, px) at
// rows + ((f s + py) s + px) * ld, column j - j0): out[f][s Y + py][s X + px] = row[Y pw + X - j0].
void interleave_phases(const layer &l, const float *rows, long ld, int j0, int j1, float *out) {
    const int s = l.stride, pw = l.out_w / s, spatial = l.out_h * l.out_w;
    const bool vectors = s == 2 && cpu_has_avx512();
    for (int f = 0; f < l.n; ++f) {
        float *o = out + (size_t)f * spatial;
        for (int j = j0; j < j1;) {
            const int y = j / pw, x0 = j % pw, x1 = std::min(pw, x0 + j1 - j);
            for (int py = 0; py < s; ++py) {
                float *row = o + (size_t)(s * y + py) * l.out_w;
                const float *phase = rows + (size_t)(f * s + py) * s * ld + (j - j0) - x0;
                if (vectors) {
                    interleave_row2_avx512(phase, phase + ld, x0, x1, row);
                    continue;
                }
                for (int px = 0; px < s; ++px, phase += ld)
                    for (int x = x0; x < x1; ++x) row[s * x + px] = phase[x];
            }
            j += x1 - x0;
        }
    }
}

// A run of the batch's unrolled inputs as the multiply's right side, packed straight from the images: the images'
// phase columns one after another (column g0 + g is phase pixel divmod((g0 + g) % plane, pw) of image
// (g0 + g) / plane); row (c, a', b') holds image[c][Y + a' - k + 1][X + b' - k + 1], zero outside the image.
struct PhaseColumns {
    const float *input;
    long image;  // floats from one image to the next
    int h, w, k, pw, plane;
    long g0;
};

// FusedSource::pack over PhaseColumns. The columns cut into runs along the phase rows (and at the panels' edges),
// the same for every row of the matrix: each run one or two masked loads of an image row (zero lanes outside it)
// stored into its panel, where pack_image_columns cut the short rows into a copy and fills each call.
__attribute__((target("avx512f"))) void pack_phase_columns_avx512(const PhaseColumns &src, int k0, int kc, int n0,
                                                                  int n1, int nr, float *out) {
    struct Run {
        const float *image;
        long at;      // in a panel row: offset of its first column
        int y, x, n;  // phase row, first phase column, length (at most 32)
    };
    static thread_local std::vector<Run> runs;
    runs.clear();
    for (int j = n0; j < n1;) {
        const long g = src.g0 + j;
        const int q = (int)(g % src.plane), y = q / src.pw, x = q % src.pw, col = (j - n0) % nr;
        const int n = std::min({src.pw - x, n1 - j, nr - col, 32});
        runs.push_back(Run{src.input + g / src.plane * src.image, (long)((j - n0) / nr) * kc * nr + col, y, x, n});
        j += n;
    }
    const int plane = src.h * src.w, taps = src.k * src.k, last = n1 - n0;
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i width = _mm512_set1_epi32(src.w);
    for (int r = 0; r < kc; ++r) {
        const int row = k0 + r, ch = row / taps, dy = row % taps / src.k - (src.k - 1),
                  dx = row % taps % src.k - (src.k - 1);
        float *panel_row = out + (size_t)r * nr;
        for (const Run &run : runs) {
            float *d = panel_row + run.at;
            const int iy = run.y + dy, ix = run.x + dx;
            const __mmask16 first = first_lanes(run.n), second = first_lanes(run.n - 16);
            if (iy < 0 || iy >= src.h) {
                _mm512_mask_storeu_ps(d, first, _mm512_setzero_ps());
                _mm512_mask_storeu_ps(d + 16, second, _mm512_setzero_ps());
                continue;
            }
            // Lanes t with 0 <= ix + t < w (unsigned compares: negative columns wrap past the row's end).
            const __m512i at = _mm512_add_epi32(lane, _mm512_set1_epi32(ix));
            const __mmask16 in0 = _mm512_cmplt_epu32_mask(at, width) & first;
            const __mmask16 in1 = _mm512_cmplt_epu32_mask(_mm512_add_epi32(at, _mm512_set1_epi32(16)), width) & second;
            const float *from = run.image + (size_t)ch * plane + (long)iy * src.w + ix;
            _mm512_mask_storeu_ps(d, first, _mm512_maskz_loadu_ps(in0, from));
            if (second) _mm512_mask_storeu_ps(d + 16, second, _mm512_maskz_loadu_ps(in1, from + 16));
        }
        // The last panel's columns past n1.
        if (last % nr) {
            float *d = panel_row + (long)(last / nr) * kc * nr;
            for (int col = last % nr; col < nr; ++col) d[col] = 0.f;
        }
    }
}

// Elsewhere: pack_image_columns over each image's share of the run.
void pack_phase_columns(const void *ctx, int k0, int kc, int n0, int n1, int nr, float *out) {
    const PhaseColumns &src = *static_cast<const PhaseColumns *>(ctx);
    if (nr % 16 == 0 && cpu_has_avx512()) return pack_phase_columns_avx512(src, k0, kc, n0, n1, nr, out);
    // pack_image_columns writes panel-aligned pieces only: an image boundary inside a panel goes through a
    // scratch block of whole panels, copied into place.
    for (int j = n0; j < n1;) {
        const long g = src.g0 + j;
        const int q = (int)(g % src.plane), n = std::min(n1 - j, src.plane - q);
        const ImageColumns columns{src.input + g / src.plane * src.image, src.h, src.w, src.k, 1, 1, 1, src.k - 1,
                                   src.pw};
        if ((j - n0) % nr == 0) {
            pack_image_columns(&columns, k0, kc, q, q + n, nr, out + (long)((j - n0) / nr) * kc * nr);
        } else {
            // The piece starts inside a panel: pack it aligned in scratch, then place each column.
            static thread_local std::vector<float> scratch;
            const int panels = (n + nr - 1) / nr;
            scratch.resize((size_t)panels * kc * nr);
            pack_image_columns(&columns, k0, kc, q, q + n, nr, scratch.data());
            for (int t = 0; t < n; ++t) {
                const int col = j - n0 + t;
                for (int r = 0; r < kc; ++r)
                    out[(long)(col / nr) * kc * nr + (long)r * nr + col % nr] =
                        scratch[(size_t)(t / nr) * kc * nr + (size_t)r * nr + t % nr];
            }
            // Zeros past n1 in the last panel, which pack_image_columns wrote only in its own scratch.
            if (j + n == n1 && (n1 - n0) % nr)
                for (int r = 0; r < kc; ++r)
                    for (int col = (n1 - n0) % nr; col < nr; ++col)
                        out[(long)((n1 - n0) / nr) * kc * nr + (long)r * nr + col] = 0.f;
        }
        j += n;
    }
}

}  // namespace

// Pieces of the batch's phase columns (the images' one after another) spread over the threads: each packs its
// columns of the unrolled inputs as it goes, multiplies every phase row with them into a block of its own and
// interleaves the block into the output planes (no other piece writes those pixels). The pieces are whole panels
// of the multiply (only the batch's last piece has a narrow tail), each block small enough to stay in the core's
// cache, and enough pieces for every thread.
void forward_deconvolutional_phases(const layer &l, const network_state &state) {
    const int s = l.stride, k = l.size / s, pw = l.out_w / s, plane = (l.out_h / s) * pw;
    const int depth = l.c * k * k, rows = l.n * s * s, spatial = l.out_h * l.out_w;
    const long total = (long)l.batch * plane;
    const long parts_wanted = std::clamp(
        std::max((rows * total + kPieceFloats - 1) / kPieceFloats, kPiecesPerThread * parallel_threads()), 1L, total);
    long width = (total + parts_wanted - 1) / parts_wanted;
    if (width >= kPanel) width = width / kPanel * kPanel;
    const long parts = std::max(1L, total / width);  // the last one takes the rest
    const PhaseWeights wp = phase_weights(l);
    static thread_local FusedPackedA packed;
    gemm_fused_pack_a(rows, depth, wp.rows, depth, packed);
    const FusedPackedA *pa = &packed;
    FusedEpilogue bias;
    bias.bias = wp.bias;
    parallel_for(parts, [&](long t) {
        const long g0 = t * width, g1 = t == parts - 1 ? total : g0 + width;
        const int n = (int)(g1 - g0);
        static thread_local std::vector<float> phases;
        if (phases.size() < (size_t)rows * n) phases.resize((size_t)rows * n);
        const PhaseColumns columns{state.input, l.inputs, l.h, l.w, k, pw, plane, g0};
        gemm_fused_source_packed(rows, n, depth, wp.rows, depth, pa, FusedSource{pack_phase_columns, &columns},
                                 phases.data(), n, false, &bias);
        for (long g = g0; g < g1;) {
            const long b = g / plane;
            const int j0 = (int)(g % plane), j1 = (int)std::min<long>(plane, j0 + (g1 - g));
            interleave_phases(l, phases.data() + (g - g0), n, j0, j1, l.output + b * l.outputs);
            g += j1 - j0;
        }
    });
    const ACTIVATION a = (ACTIVATION)l.activation;
    if (a != LINEAR) bias_and_activate(l.output, l.activation_input, nullptr, l.batch, l.n, spatial, a);
}

bool deconvolutional_by_phases(const layer &l) { return l.size % l.stride == 0; }
