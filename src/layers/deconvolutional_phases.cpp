// The deconvolution's forward pass by output phase. With stride s and size = k s, output pixel (s Y + py, s X + px)
// of filter f is reached by kernel taps (py + s a, px + s b) from input pixel (Y - a, X - b), a, b in [0, k): per
// phase a k x k correlation of the input padded by k - 1, whose (h + k - 1) x (w + k - 1) outputs tile the layer's
// output exactly (out_h = s (h + k - 1)). Every phase reads the same unrolled input (row (c, a', b'), a' = k - 1 - a,
// at column Y (w + k - 1) + X), so the s^2 phases of a block of filters are one product: the phase weights (rows
// (f, py, px)) times the input's columns, packed into the multiply's panels straight from the image. The phases'
// rows are then interleaved into the output planes with the bias, while they are in the core's cache.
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
#include "math/gemm_fused.h"
#include "math/conv/conv_columns.h"

namespace {

// Phase outputs of a piece of filters: their rows (s^2 per filter, k^2 c floats each) fill at most this many
// floats, so the interleave reads them back from the core's cache.
constexpr long kPieceFloats = 1L << 17;
// Pieces per thread at least: this machine's threads often run at uneven speeds, and small last pieces let the
// faster ones take over.
constexpr long kPiecesPerThread = 4;

// The weights as the phases' rows: row (f, py, px), column (c, a', b') holds w[c][f][py + s (k - 1 - a')]
// [px + s (k - 1 - b')]. Rebuilt on every pass (the weights change between steps); the calling thread's array.
const float *phase_weights(const layer &l) {
    static thread_local std::vector<float> phases;
    if (phases.size() < (size_t)l.nweights) phases.resize(l.nweights);
    float *p = phases.data();
    const float *w = l.weights;
    const int s = l.stride, k = l.size / s, taps = l.size * l.size, depth = l.c * k * k;
    const size_t per_channel = (size_t)l.n * taps;
    // A filter's s^2 rows at a time, channel after channel: each channel's size^2 weights of the filter are one
    // contiguous read.
    for_each_index(l.n, worth_threads(l.nweights), [&](long f) {
        float *rows = p + (size_t)f * s * s * depth;
        for (int ch = 0; ch < l.c; ++ch) {
            const float *from = w + ch * per_channel + (size_t)f * taps;
            for (int py = 0; py < s; ++py)
                for (int px = 0; px < s; ++px) {
                    float *to = rows + (size_t)(py * s + px) * depth + (size_t)ch * k * k;
                    for (int a = 0; a < k; ++a)
                        for (int b = 0; b < k; ++b)
                            to[a * k + b] = from[(py + s * (k - 1 - a)) * l.size + px + s * (k - 1 - b)];
                }
        }
    });
    return p;
}

// Phase columns [j0, j1) of one image's output from its phases' rows (row (f, py, px) of the part at
// rows + ((f s + py) s + px) * ld): out[f][s Y + py][s X + px] = row[Y pw + X - j0] + bias[f].
void interleave_phases(const layer &l, const float *rows, long ld, int j0, int j1, float *out) {
    const int s = l.stride, pw = l.out_w / s, spatial = l.out_h * l.out_w;
    for (int f = 0; f < l.n; ++f) {
        const float bias = l.biases[f];
        float *o = out + (size_t)f * spatial;
        for (int j = j0; j < j1;) {
            const int y = j / pw, x0 = j % pw, x1 = std::min(pw, x0 + j1 - j);
            for (int py = 0; py < s; ++py) {
                float *row = o + (size_t)(s * y + py) * l.out_w;
                const float *phase = rows + (size_t)(f * s + py) * s * ld + (j - j0) - x0;
                if (s == 2) {
                    const float *even = phase, *odd = phase + ld;
                    for (int x = x0; x < x1; ++x) {
                        row[2 * x] = even[x] + bias;
                        row[2 * x + 1] = odd[x] + bias;
                    }
                    continue;
                }
                for (int px = 0; px < s; ++px, phase += ld)
                    for (int x = x0; x < x1; ++x) row[s * x + px] = phase[x] + bias;
            }
            j += x1 - x0;
        }
    }
}




// A part of one image's unrolled input as the multiply's right side, packed straight from the image: row
// (c, a', b'), column j0 + j (phase pixel (Y, X) = divmod(j0 + j, pw)) holds image[c][Y + a' - k + 1][X + b' - k + 1],
// zero outside the image.
struct PhaseColumns {
    const float *image;
    int h, w, k, pw, j0;
};

// FusedSource::pack over PhaseColumns. The columns cut into runs along the phase rows (and at the panels' edges),
// the same for every row of the matrix: each run one or two masked loads of an image row (zero lanes outside it)
// stored into its panel, where pack_image_columns cut the short rows into a copy and fills each call.
__attribute__((target("avx512f"))) void pack_phase_columns_avx512(const PhaseColumns &src, int k0, int kc, int n0,
                                                                  int n1, int nr, float *out) {
    struct Run {
        long at;     // in a panel row: offset of its first column
        int y, x, n; // phase row, first phase column, length (at most 32)
    };
    static thread_local std::vector<Run> runs;
    runs.clear();
    for (int j = n0; j < n1;) {
        const int y = (src.j0 + j) / src.pw, x = (src.j0 + j) % src.pw, col = (j - n0) % nr;
        const int n = std::min({src.pw - x, n1 - j, nr - col, 32});
        runs.push_back(Run{(long)((j - n0) / nr) * kc * nr + col, y, x, n});
        j += n;
    }
    const int plane = src.h * src.w, taps = src.k * src.k, last = n1 - n0;
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (int r = 0; r < kc; ++r) {
        const int row = k0 + r, ch = row / taps, dy = row % taps / src.k - (src.k - 1),
                  dx = row % taps % src.k - (src.k - 1);
        const float *base = src.image + (size_t)ch * plane;
        float *panel_row = out + (size_t)r * nr;
        for (const Run &run : runs) {
            float *d = panel_row + run.at;
            const int iy = run.y + dy, ix = run.x + dx;
            const __mmask16 first = (__mmask16)((1u << std::min(run.n, 16)) - 1u);
            const __mmask16 second = (__mmask16)((1u << std::max(run.n - 16, 0)) - 1u);
            if (iy < 0 || iy >= src.h) {
                _mm512_mask_storeu_ps(d, first, _mm512_setzero_ps());
                _mm512_mask_storeu_ps(d + 16, second, _mm512_setzero_ps());
                continue;
            }
            // Lanes t with 0 <= ix + t < w.
            const __m512i at = _mm512_add_epi32(lane, _mm512_set1_epi32(ix));
            const __m512i w = _mm512_set1_epi32(src.w);
            const __mmask16 in0 = _mm512_cmplt_epu32_mask(at, w) & first;
            const __mmask16 in1 = _mm512_cmplt_epu32_mask(_mm512_add_epi32(at, _mm512_set1_epi32(16)), w) & second;
            const float *from = base + (long)iy * src.w + ix;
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

void pack_phase_columns(const void *ctx, int k0, int kc, int n0, int n1, int nr, float *out) {
    const PhaseColumns &src = *static_cast<const PhaseColumns *>(ctx);
    if (nr % 16 == 0 && cpu_has_avx512()) return pack_phase_columns_avx512(src, k0, kc, n0, n1, nr, out);
    const ImageColumns columns{src.image, src.h, src.w, src.k, 1, 1, 1, src.k - 1, src.pw};
    pack_image_columns(&columns, k0, kc, n0 + src.j0, n1 + src.j0, nr, out);
}

}  // namespace

// Pieces of (image, part of the phase columns) spread over the threads: each packs its part of the image's unrolled
// input as it goes, multiplies every phase row with it into a block of its own and interleaves the block into the
// output planes (no other piece writes those pixels). The parts are whole panels of the multiply where the width
// allows (so the tail panel is the whole product's), each block small enough to stay in the core's cache, and
// enough pieces for every thread.
void forward_deconvolutional_phases(const layer &l, const network_state &state) {
    const int s = l.stride, k = l.size / s, pw = l.out_w / s, plane = (l.out_h / s) * pw;
    const int depth = l.c * k * k, rows = l.n * s * s, spatial = l.out_h * l.out_w;
    const long for_threads = (kPiecesPerThread * parallel_threads() + l.batch - 1) / l.batch;
    const long parts_wanted = std::clamp(
        std::max(((long)rows * plane + kPieceFloats - 1) / kPieceFloats, for_threads), 1L, (long)plane);
    constexpr int kPanel = 48;
    int width = (int)((plane + parts_wanted - 1) / parts_wanted);
    if (width >= kPanel) width = width / kPanel * kPanel;
    const int parts = std::max(1, plane / width);  // the last one takes the rest
    const float *wp = phase_weights(l);
    static thread_local FusedPackedA packed;
    gemm_fused_pack_a(rows, depth, wp, depth, packed);
    const FusedPackedA *pa = &packed;
    parallel_for((long)l.batch * parts, [&](long t) {
        const long b = t / parts;
        const int j0 = (int)(t % parts) * width, j1 = t % parts == parts - 1 ? plane : j0 + width;
        static thread_local std::vector<float> phases;
        if (phases.size() < (size_t)rows * (j1 - j0)) phases.resize((size_t)rows * (j1 - j0));
        const PhaseColumns columns{state.input + b * l.inputs, l.h, l.w, k, pw, j0};
        gemm_fused_source_packed(rows, j1 - j0, depth, wp, depth, pa, FusedSource{pack_phase_columns, &columns},
                                 phases.data(), j1 - j0, false, nullptr);
        interleave_phases(l, phases.data(), j1 - j0, j0, j1, l.output + b * l.outputs);
    });
    const ACTIVATION a = (ACTIVATION)l.activation;
    if (a != LINEAR) bias_and_activate(l.output, l.activation_input, nullptr, l.batch, l.n, spatial, a);
}

bool deconvolutional_by_phases(const layer &l) { return l.size % l.stride == 0; }
