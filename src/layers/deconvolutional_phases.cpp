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

#include <algorithm>
#include <vector>

#include "core/lanes.h"
#include "core/parallel.h"
#include "layers/layer_common.h"
#include "math/gemm_fused.h"
#include "math/im2col.h"

namespace {

// Phase outputs of a piece of filters: their rows (s^2 per filter, k^2 c floats each) fill at most this many
// floats, so the interleave reads them back from the core's cache.
constexpr long kPieceFloats = 1L << 17;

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

}  // namespace

bool deconvolutional_by_phases(const layer &l) { return l.size % l.stride == 0; }

// Image after image: the input unrolled once (k^2 c rows of the phase columns, the channels spread over the threads),
// then parts of the phase columns spread over the threads, each multiplying every phase row with its columns into a
// block of its own and writing its output pixels (no other part writes them). The parts are whole panels of the
// multiply where the width allows, so the tail panel is the whole product's.
void forward_deconvolutional_phases(const layer &l, const network_state &state) {
    const int s = l.stride, k = l.size / s, ph = l.out_h / s, pw = l.out_w / s, plane = ph * pw;
    const int depth = l.c * k * k, rows = l.n * s * s, spatial = l.out_h * l.out_w;
    const long parts_wanted = std::clamp(
        std::max(((long)rows * plane + kPieceFloats - 1) / kPieceFloats, (long)parallel_threads()), 1L, (long)plane);
    constexpr int kPanel = 48;
    int width = (int)((plane + parts_wanted - 1) / parts_wanted);
    if (width >= kPanel) width = width / kPanel * kPanel;
    const int parts = (plane + width - 1) / width;
    const float *wp = phase_weights(l);
    static thread_local FusedPackedA packed;
    gemm_fused_pack_a(rows, depth, wp, depth, packed);
    static thread_local std::vector<float> unrolled;
    if (unrolled.size() < (size_t)depth * plane) unrolled.resize((size_t)depth * plane);
    float *cols = unrolled.data();  // the workers see the calling thread's arrays through these pointers
    const FusedPackedA *pa = &packed;
    for (int b = 0; b < l.batch; ++b) {
        const float *im = state.input + (size_t)b * l.inputs;
        for_each_index(l.c, worth_threads((long)depth * plane), [&](long ch) {
            im2col_cpu(im + (size_t)ch * l.h * l.w, 1, l.h, l.w, k, 1, k - 1, cols + (size_t)ch * k * k * plane);
        });
        float *out = l.output + (size_t)b * l.outputs;
        parallel_for(parts, [&](long t) {
            const int j0 = (int)t * width, j1 = t == parts - 1 ? plane : j0 + width;
            static thread_local std::vector<float> phases;
            if (phases.size() < (size_t)rows * (j1 - j0)) phases.resize((size_t)rows * (j1 - j0));
            gemm_fused_packed(rows, j1 - j0, depth, wp, depth, pa, cols + j0, plane, phases.data(), j1 - j0, false,
                              nullptr);
            interleave_phases(l, phases.data(), j1 - j0, j0, j1, out);
        });
    }
    const ACTIVATION a = (ACTIVATION)l.activation;
    if (a != LINEAR) bias_and_activate(l.output, l.activation_input, nullptr, l.batch, l.n, spatial, a);
}
