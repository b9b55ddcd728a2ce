// The input gradient of 3x3 stride-2 pad-1 layers by output phase: the weights laid out in the order the register
// tiles read them, and the walk over input rows that hands each row's chains to the processor's tiles (AVX-512 or
// AVX2). An input pixel of even row and column is reached by one tap, one of odd row or column by two, one of odd
// row and column by four; the pixels of one column parity along a row read consecutive output columns.
//
// Order of sums, fixed whatever the thread count and the instruction set: per pixel and channel one chain from zero
// over the reaching kernel rows in increasing order, then the filters in increasing order, then the kernel columns
// (the odd pixels' left tap before the right); the chain is then stored, or added to what the gradient held.
#include "layers/convolutional/convolutional_input_gradient_stride2_phases.h"

#include <vector>

#include "core/cpu_features.h"

namespace {

constexpr int kTile = kStride2PhaseTile;

using Stride2PhaseRow = void (*)(const Stride2PhaseSizes &, const Stride2RowSteps &, float *, bool);

}  // namespace

void input_gradient_stride2_phase_weights(const Stride2PhaseSizes &z, const float *by_tap, float *out) {
    const size_t per_row = (size_t)z.m * 3 * kTile, per_tile = 3 * per_row;
    const int order[3] = {1, 0, 2};
    for (int t = 0; t < z.cg / kTile; ++t)
        for (int k = 0; k < 3; ++k)
            for (int f = 0; f < z.m; ++f)
                for (int kx = 0; kx < 3; ++kx)
                    for (int c = 0; c < kTile; ++c)
                        out[t * per_tile + k * per_row + ((size_t)f * 3 + kx) * kTile + c] =
                            by_tap[((size_t)(order[k] * 3 + kx) * z.m + f) * z.cg + t * kTile + c];
}

void input_gradient_stride2_phase_rows(const Stride2PhaseSizes &z, const float *weights, const float *delta,
                                       float *prev, int c0, int channels, int y0, int y1, bool store) {
    static thread_local std::vector<const float *> rows;
    rows.resize(2 * (size_t)z.m);
    const size_t per_row = (size_t)z.m * 3 * kTile, per_tile = 3 * per_row;
    const float *taps = weights + (size_t)c0 / kTile * per_tile;
    const size_t plane = (size_t)z.h * z.w, out_plane = (size_t)z.oh * z.ow;
    const Stride2PhaseRow phase_row =
        cpu_has_avx512() ? input_gradient_stride2_phase_row_avx512 : input_gradient_stride2_phase_row_avx2;
    for (int y = y0; y < y1; ++y) {
        // Kernel row ky reaches input row y from output row (y + 1 - ky) / 2 when that is whole and inside.
        size_t first = 0;
        int steps = 0;
        if (y % 2 == 0) {
            for (int f = 0; f < z.m; ++f) rows[steps++] = delta + f * out_plane + (size_t)(y / 2) * z.ow;
        } else {
            // Laid-out rows 1 and 2 (kernel rows 0 and 2); the bottom row of an even height misses kernel row 0.
            first = (y + 1) / 2 < z.oh ? 1 : 2;
            for (int r = (int)first; r <= 2; ++r) {
                const int oy = r == 1 ? (y + 1) / 2 : (y - 1) / 2;
                for (int f = 0; f < z.m; ++f) rows[steps++] = delta + f * out_plane + (size_t)oy * z.ow;
            }
        }
        for (int t = 0; t < channels / kTile; ++t) {
            const Stride2RowSteps row{rows.data(), taps + t * per_tile + first * per_row, steps};
            float *out = prev + (size_t)(c0 + t * kTile) * plane + (size_t)y * z.w;
            phase_row(z, row, out, store);
        }
    }
}
