// The input gradient of 3x3 stride-2 pad-1 layers as the transposed convolution itself: every input pixel gathers
// the deltas of the outputs that read it. Split by the parity of its row and column, a pixel is reached by a fixed
// set of one, two or four taps, and the pixels of one parity along a row read consecutive output columns, so 16 of
// them fill a register and each filter's delta row is one vector load. The multiply and col2im this replaces write
// and read back a column matrix nine values per output position, for a layer of only 8 to 32 channels.
//
// The tasks (blocks of channels by bands of input rows) sum by output phase
// (convolutional_input_gradient_stride2_phases_avx512.cpp): one chain per pixel over every tap and filter, in an
// order of its own, fixed whatever the thread count.
#include "layers/convolutional/convolutional_input_gradient_stride2.h"

#include <omp.h>

#include <algorithm>
#include <vector>

#include "core/cpu_features.h"
#include "core/parallel.h"
#include "layers/convolutional/convolutional_forward_pieces.h"
#include "layers/convolutional/convolutional_input_gradient_stride2_phases.h"
#include "math/gemm_fused.h"

namespace {

// Channels of a task, input rows of a task.
constexpr int kChannels = kGatheredChannelBlock, kRows = 8;

}  // namespace

bool input_gradient_stride2_applies(const layer &l) {
    return !omp_in_parallel() &&
           conv_input_gradient_kernel(convolutional_dispatch_shape(l, true)) == ConvInputKernel::kStride2Gathered;
}

const float *input_gradient_stride2_weights(const layer &l) {
    const int cg = l.c / l.groups, m = l.n / l.groups;
    // Each group's weights by tap, filter and channel.
    static thread_local std::vector<float> by_tap;
    if (by_tap.size() < (size_t)l.nweights) by_tap.resize(l.nweights);
    float *wt = by_tap.data();
    const size_t per_group = (size_t)l.nweights / l.groups;
    for (int j = 0; j < l.groups; ++j)
        for (int f = 0; f < m; ++f)
            for (int ch = 0; ch < cg; ++ch)
                for (int tap = 0; tap < 9; ++tap)
                    wt[j * per_group + ((size_t)tap * m + f) * cg + ch] =
                        l.weights[j * per_group + ((size_t)f * cg + ch) * 9 + tap];
    // Laid out once for every task in the order the sums by phase read them.
    static thread_local std::vector<float> by_phase;
    if (by_phase.size() < (size_t)l.nweights) by_phase.resize(l.nweights);
    const Stride2PhaseSizes z{cg, m, l.h, l.w, l.out_h, l.out_w};
    for (int j = 0; j < l.groups; ++j)
        input_gradient_stride2_phase_weights(z, wt + j * per_group, by_phase.data() + j * per_group);
    return by_phase.data();
}

long input_gradient_stride2_tasks(const layer &l) {
    const int blocks = l.c / l.groups / kChannels, bands = (l.h + kRows - 1) / kRows;
    return (long)l.batch * l.groups * blocks * bands;
}

void input_gradient_stride2_task(const layer &l, const float *by_tap, network_state state, long t, bool store) {
    const Stride2PhaseSizes z{l.c / l.groups, l.n / l.groups, l.h, l.w, l.out_h, l.out_w};
    const int blocks = z.cg / kChannels, bands = (l.h + kRows - 1) / kRows;
    const size_t image = (size_t)z.cg * l.h * l.w, deltas = (size_t)z.m * z.oh * z.ow;
    const size_t per_group = (size_t)l.nweights / l.groups;
    const long g = t / ((long)blocks * bands);
    const int rest = (int)(t % ((long)blocks * bands)), block = rest / bands, band = rest % bands;
    const int y0 = band * kRows, y1 = std::min(l.h, y0 + kRows);
    const float *w = by_tap + (g % l.groups) * per_group;
    const float *delta = l.delta + g * deltas;
    float *prev = state.delta + g * image;
    input_gradient_stride2_phase_rows(z, w, delta, prev, block * kChannels, kChannels, y0, y1, store);
}

void input_gradient_stride2(const layer &l, network_state state, bool store) {
    const float *wt = input_gradient_stride2_weights(l);
    parallel_for(input_gradient_stride2_tasks(l),
                 [&](long t) { input_gradient_stride2_task(l, wt, state, t, store); });
}
