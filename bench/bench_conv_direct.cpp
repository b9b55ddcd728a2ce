// The convolution's forward on the layer shapes of the side-by-side detectors (bench/side_by_side/*.cfg), on one
// thread and on every core, warm and cold: the fastest of the repetitions is reported. GFLOP/s count 2 * n * c * size^2 * out_h * out_w.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdio>
#include <vector>

#include "layers/convolutional/convolutional_layer.h"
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

// range(0): index into kShapes; range(1): threads (0: every core).
// Cold: the caches are filled with other data before every call, as a network's other layers leave them (the
// layer's input and output come from memory), instead of the same arrays call after call.
void conv_forward(benchmark::State &state, bool cold) {
    const Shape &s = kShapes[state.range(0)];
    omp_set_num_threads(state.range(1) ? static_cast<int>(state.range(1)) : omp_get_num_procs());
    layer l = quiet_layer(s);
    qx_bench::RandomForward in(l, .1f);
    const double ms = qx_bench::fastest_call(
        state, 9, [&] { if (cold) qx_bench::evict_caches(); }, [&] { forward_convolutional_layer(l, in.st); });
    state.counters["ms"] = ms;
    state.counters["GFLOPs"] = 2.0 * l.nweights * l.out_h * l.out_w / ms / 1e6;
    free_layer(l);
}

void BM_ConvDirect(benchmark::State &state) { conv_forward(state, false); }
void BM_ConvDirectCold(benchmark::State &state) { conv_forward(state, true); }

}  // namespace

BENCHMARK(BM_ConvDirect)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(sizeof kShapes / sizeof kShapes[0]) - 1, 1),
                   {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ConvDirectCold)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(sizeof kShapes / sizeof kShapes[0]) - 1, 1),
                   {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
