// The convolution's direct path (few input channels, stride 2) against packing columns for the fused multiply,
// and small multiplies read in place against packed, side by side in one run on the layer shapes of the
// side-by-side detectors (bench/side_by_side/*.cfg), on one thread and on every core. Repetitions of the two
// paths are interleaved and the fastest of each is reported. GFLOP/s count 2 * n * c * size^2 * out_h * out_w.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdio>
#include <vector>

#include "math/conv_direct.h"
#include "layers/convolutional_layer.h"
#include "math/gemm_fused.h"
#include "network/layer.h"
#include "network/network.h"
#include "bench_interleaved.h"
#include "bench_quiet.h"

namespace {

struct Shape {
    int n, c, hw, size, stride, groups = 1;
    ACTIVATION activation = LEAKY;
};
// Filters, channels, input height = width, size, stride (groups).
const Shape kShapes[] = {
    // detect416_groups: the two stride-2 layers at the input, 1x1 layers on the small maps
    {16, 3, 416, 3, 2}, {32, 16, 208, 3, 2}, {128, 128, 26, 1, 1}, {128, 256, 13, 1, 1}, {256, 384, 13, 1, 1},
    // detect512_mish_spp: the 3-channel input layer and the stride-2 layers
    {32, 3, 512, 3, 1}, {64, 32, 512, 3, 2}, {128, 64, 256, 3, 2}, {256, 128, 128, 3, 2}, {512, 256, 64, 3, 2},
    {1024, 512, 32, 3, 2},
    // depth-wise layers (one channel a group): the direct path takes them too
    {64, 64, 104, 3, 1, 64}, {128, 128, 52, 3, 2, 128},
    // the wide stride-2 layers of detect512_mish_spp with their activation
    {64, 32, 512, 3, 2, 1, MISH}, {128, 64, 256, 3, 2, 1, MISH}, {256, 128, 128, 3, 2, 1, MISH},
    {512, 256, 64, 3, 2, 1, MISH},
    // detect512_mish_spp's input layer with its activation
    {32, 3, 512, 3, 1, 1, MISH},
    // 3-channel stride-1 layers of fewer filters (where the direct path takes over from the fused multiply)
    {16, 3, 416, 3, 1}, {8, 3, 416, 3, 1},
};

layer quiet_layer(const Shape &s) {
    QuietStderr quiet;
    layer l = make_convolutional_layer(1, 1, s.hw, s.hw, s.c, s.n, s.groups, s.size, s.stride, s.stride, 1, s.size / 2,
                                       s.activation, 0, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, 0);
    return l;
}

using Switch = void (*)(bool after);
const Switch kConvSwitches[] = {
    [](bool after) { set_gemm_fused_in_place(after); },
    // The direct path's stride-2 kernels over weights packed per block of filters against read in place.
    set_conv_direct_stride2_packed,
    // Stride-2 direct layers copying each input row once into both column phases against once per phase.
    set_conv_direct_stride2_split_copy,
    // Stride-2 direct layers of 32-64 filters on the filter-lane kernel against the column-lane kernels.
    set_conv_direct_filter_lanes,
    // The filter-lane kernel reading the image in place against from the phase-split row buffer.
    set_conv_direct_lanes_in_place,
    // Stride-2 layers of 16-31 filters on the filter-lane kernel against the column-lane kernels.
    set_conv_direct_lanes_one_vector,
    // The filter-lane kernel asking each output row's lines into the cache before its multiply-adds against not.
    set_conv_direct_lanes_fetch_output,
    // The column-lane kernels over weights in place: rows in blocks of three vectors and a narrower last one against
    // blocks of one width.
    set_conv_direct_tail_blocks,
    // The filter-lane kernel taking a single border column straight from the image against from a copy.
    set_conv_direct_lanes_border_in_place,
    // The filter-lane kernel computing mish as it transposes each row into the output against on each finished row.
    set_conv_direct_lanes_mish,
    // The filter-lane kernel storing column groups that start on cache lines against 16 from column 0.
    set_conv_direct_lanes_line_groups,
    // The filter-lane kernel writing the kept input's whole lines past the cache against through it.
    set_conv_direct_lanes_stream_keep,
    // The three above at once.
    [](bool after) {
        set_conv_direct_lanes_mish(after);
        set_conv_direct_lanes_line_groups(after);
        set_conv_direct_lanes_stream_keep(after);
    },
};
constexpr int kConvSwitchCount = static_cast<int>(sizeof kConvSwitches / sizeof kConvSwitches[0]);

// range(0): index into kShapes; range(1): threads (0: every core); range(2): the switch (kConvSwitches).
// Cold: the caches are filled with other data before every call, as a network's other layers leave them (the
// layer's input and output come from memory), instead of the same arrays call after call.
void conv_before_after(benchmark::State &state, bool cold) {
    const Switch path = kConvSwitches[state.range(2)];
    const Shape &s = kShapes[state.range(0)];
    omp_set_num_threads(state.range(1) ? static_cast<int>(state.range(1)) : omp_get_num_procs());
    layer l = quiet_layer(s);
    qx_bench::RandomForward in(l, .1f);
    const qx_bench::BeforeAfter t = qx_bench::interleaved(
        state, 9,
        [&](bool after) {
            path(after);
            if (cold) qx_bench::evict_caches();
        },
        [&] { forward_convolutional_layer(l, in.st); });
    path(true);
    const double flops = 2.0 * l.nweights * l.out_h * l.out_w;
    qx_bench::report(state, t);
    state.counters["after_GFLOPs"] = flops / t.after_ms / 1e6;
    free_layer(l);
}

void BM_ConvDirectBeforeAfter(benchmark::State &state) { conv_before_after(state, false); }
void BM_ConvDirectCold(benchmark::State &state) { conv_before_after(state, true); }

}  // namespace

BENCHMARK(BM_ConvDirectBeforeAfter)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(sizeof kShapes / sizeof kShapes[0]) - 1, 1),
                   {1, 0},
                   benchmark::CreateDenseRange(0, kConvSwitchCount - 1, 1)})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ConvDirectCold)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(sizeof kShapes / sizeof kShapes[0]) - 1, 1),
                   {1, 0},
                   benchmark::CreateDenseRange(0, kConvSwitchCount - 1, 1)})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
