// The deep stride-2 3x3 layers of the large side-by-side detector (bench/side_by_side/detect512_mish_spp.cfg:
// mish, batch normalization) and of the residual one (detect416_residual.cfg: leaky) on the kernels the layer
// chooses: the fused multiply, except the large detector's 32 -> 64 layer (the filter-lane direct kernel) and the
// residual one's 32 -> 64 layer at 104 -> 52 (input rows staged channels-last, conv_stride2_staged.h). Cold: the
// caches are filled with other data before every call, as the network's other layers leave them. GFLOP/s count
// 2 * n * c * 9 * out_h * out_w.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <vector>

#include "bench_interleaved.h"
#include "bench_quiet.h"
#include "layers/convolutional/convolutional_layer.h"
#include "math/gemm_fused.h"
#include "network/layer.h"

namespace {

struct Shape {
    int n, c, hw;
    ACTIVATION a;
};
// Filters, channels, input height = width: the large detector's layers L5, L12, L19, L26, L1, then the residual
// detector's layers 5, 12 and 19.
const Shape kShapes[] = {{128, 64, 256, MISH},  {256, 128, 128, MISH}, {512, 256, 64, MISH}, {1024, 512, 32, MISH},
                         {64, 32, 512, MISH},   {64, 32, 104, LEAKY},  {128, 64, 52, LEAKY}, {256, 128, 26, LEAKY}};

layer quiet_layer(const Shape &s) {
    QuietStderr quiet;
    return make_convolutional_layer(1, 1, s.hw, s.hw, s.c, s.n, 1, 3, 2, 2, 1, 1, s.a, 1, 0, 0, 0, 0, 0, 0, nullptr,
                                    0, 0, 0);
}

// range(0): index into kShapes; range(1): threads (0: every core); range(2): 1 cold.
void BM_Stride2(benchmark::State &state) {
    const Shape &s = kShapes[state.range(0)];
    const bool cold = state.range(2) != 0;
    omp_set_num_threads(state.range(1) ? static_cast<int>(state.range(1)) : omp_get_num_procs());
    layer l = quiet_layer(s);
    qx_bench::RandomForward in(l, .05f);
    for (int i = 0; i < l.n; ++i) {
        l.rolling_variance[i] = 1.0f + 0.01f * static_cast<float>(i % 7);
        l.scales[i] = 1.0f;
    }
    const double ms = qx_bench::fastest_call(
        state, 15, [&] { if (cold) qx_bench::evict_caches(); }, [&] { forward_convolutional_layer(l, in.st); });
    state.counters["ms"] = ms;
    state.counters["GFLOPs"] = 2.0 * l.nweights * l.out_h * l.out_w / ms / 1e6;
    free_layer(l);
}

}  // namespace

BENCHMARK(BM_Stride2)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {1, 8}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
