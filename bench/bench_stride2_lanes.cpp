// The large detector's first layers (bench/side_by_side/detect512_mish_spp.cfg: batch normalization and mish) on
// their paths, a path switch off and on in turn in one process. Cold: the caches are filled with other
// data before every call, as the network's other layers leave them. GFLOP/s count 2 * n * c * 9 * out_h * out_w.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <vector>

#include "bench_interleaved.h"
#include "bench_quiet.h"
#include "layers/convolutional_forward.h"
#include "layers/convolutional_layer.h"
#include "math/conv_columns.h"
#include "math/conv_direct.h"
#include "network/layer.h"

namespace {

struct Shape {
    int n, c, hw, stride;
};
// Filters, channels, input height = width, stride: the layers L1 (the filter-lane kernel) and L0 (columns packed for
// the fused multiply).
const Shape kShapes[] = {{64, 32, 512, 2}, {32, 3, 512, 1}};

layer quiet_layer(const Shape &s) {
    QuietStderr quiet;
    return make_convolutional_layer(1, 1, s.hw, s.hw, s.c, s.n, 1, 3, s.stride, s.stride, 1, 1, MISH, 1, 0, 0, 0, 0, 0,
                                    0, nullptr, 0, 0, 0);
}

using Switch = void (*)(bool after);
const Switch kSwitches[] = {
    // The filter-lane kernel's taps in passes whose weights stay in L1 (new) or every tap in one pass (old).
    [](bool after) { set_conv_direct_lanes_depth_bytes(after ? 16 * 1024 : 0); },
    // Columns packed for the fused multiply following each piece's panel (new) or dividing for it (old).
    set_conv_columns_running_panels,
};
constexpr int kSwitchCount = static_cast<int>(sizeof kSwitches / sizeof kSwitches[0]);

void restore_defaults() {
    set_conv_direct_lanes_depth_bytes(16 * 1024);
    set_conv_columns_running_panels(true);
}

// range(0): index into kShapes; range(1): threads (0: every core); range(2): the switch; range(3): 1 cold.
void BM_LanesBeforeAfter(benchmark::State &state) {
    const Switch path = kSwitches[state.range(2)];
    const Shape &s = kShapes[state.range(0)];
    const bool cold = state.range(3) != 0;
    omp_set_num_threads(state.range(1) ? static_cast<int>(state.range(1)) : omp_get_num_procs());
    layer l = quiet_layer(s);
    qx_bench::RandomForward in(l, .05f);
    for (int i = 0; i < l.n; ++i) {
        l.rolling_variance[i] = 1.0f + 0.01f * static_cast<float>(i % 7);
        l.scales[i] = 1.0f;
    }
    std::vector<double> times[2];
    qx_bench::interleaved_times(
        state, 15,
        [&](bool after) {
            path(after);
            if (cold) qx_bench::evict_caches();
        },
        [&] { forward_convolutional_layer(l, in.st); }, times);
    restore_defaults();
    qx_bench::report_times(state, times);
    const double after = qx_bench::median(times[1]);
    state.counters["speedup_median"] = qx_bench::median(times[0]) / after;
    state.counters["after_GFLOPs"] = 2.0 * l.nweights * l.out_h * l.out_w / after / 1e6;
    free_layer(l);
}

}  // namespace

BENCHMARK(BM_LanesBeforeAfter)
    ->ArgsProduct({{0, 1}, {1, 8}, benchmark::CreateDenseRange(0, kSwitchCount - 1, 1), {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
