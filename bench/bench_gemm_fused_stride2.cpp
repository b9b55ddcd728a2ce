// The deep stride-2 3x3 layers of the large side-by-side detector (bench/side_by_side/detect512_mish_spp.cfg:
// mish, batch normalization) on the fused multiply, a path switch off and on in turn in one process. Cold: the
// caches are filled with other data before every call, as the network's other layers leave them. GFLOP/s count
// 2 * n * c * 9 * out_h * out_w.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <vector>

#include "bench_interleaved.h"
#include "bench_quiet.h"
#include "layers/convolutional_layer.h"
#include "math/conv_stride2_panels.h"
#include "math/gemm_fused.h"
#include "network/layer.h"

namespace {

struct Shape {
    int n, c, hw;
};
// Filters, channels, input height = width: the layers L5, L12, L19, L26, L1.
const Shape kShapes[] = {{128, 64, 256}, {256, 128, 128}, {512, 256, 64}, {1024, 512, 32}, {64, 32, 512}};

layer quiet_layer(const Shape &s) {
    QuietStderr quiet;
    return make_convolutional_layer(1, 1, s.hw, s.hw, s.c, s.n, 1, 3, 2, 2, 1, 1, MISH, 1, 0, 0, 0, 0, 0, 0, nullptr,
                                    0, 0, 0);
}

using Switch = void (*)(bool after);
const Switch kSwitches[] = {
    // The column matrix gathered straight into the panels with the next channel fetched ahead (new), or a row at a
    // time into scratch and copied into the panels (old).
    set_stride2_panels,
    // The gather into the panels fetching the next channel's rows ahead (new) or not (old).
    set_stride2_panels_fetch_ahead,
    // The fused multiply fetching the kept weights of its next tile into L2 while a tile runs (new) or not (old).
    set_gemm_fused_fetch_a,
    // Full register tiles over whole packed panels on a kernel of that shape alone (new) or of any width (old).
    set_gemm_fused_full_tiles,
    // The gather into the panels taking the three taps of a 3x3 row from one load of the input (new) or each on its
    // own (old).
    set_stride2_panels_three_taps,
    // The fused multiply cutting the last round of its tiles into pieces dealt after the whole ones (new) or every
    // tile whole (old): on several threads only.
    set_gemm_fused_split_last_round,
    // On several threads, each tile gathering its own blocks of the column matrix as it goes (new) or the whole
    // matrix packed once before the tiles run (old).
    set_stride2_panels_tile_gather,
    // The gather into the panels on code compiled for one tap or three (new) or taking the count at run time (old).
    set_stride2_panels_fixed_rows,
};
constexpr int kSwitchCount = static_cast<int>(sizeof kSwitches / sizeof kSwitches[0]);

// range(0): index into kShapes; range(1): threads (0: every core); range(2): the switch; range(3): 1 cold.
void BM_Stride2BeforeAfter(benchmark::State &state) {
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
    const qx_bench::BeforeAfter t = qx_bench::interleaved(
        state, 15,
        [&](bool after) {
            path(after);
            if (cold) qx_bench::evict_caches();
        },
        [&] { forward_convolutional_layer(l, in.st); });
    // Every path as it runs by default.
    set_stride2_panels(true);
    set_stride2_panels_fetch_ahead(true);
    set_gemm_fused_fetch_a(true);
    set_gemm_fused_full_tiles(true);
    set_stride2_panels_three_taps(true);
    set_gemm_fused_split_last_round(true);
    set_stride2_panels_tile_gather(true);
    set_stride2_panels_fixed_rows(true);
    qx_bench::report(state, t);
    state.counters["after_GFLOPs"] = 2.0 * l.nweights * l.out_h * l.out_w / t.after_ms / 1e6;
    free_layer(l);
}

}  // namespace

BENCHMARK(BM_Stride2BeforeAfter)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1, 8}, benchmark::CreateDenseRange(0, kSwitchCount - 1, 1), {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
