// Max-pool forward before and after, at the shapes of the two benchmark detectors: the plain window scan (what
// training ran) and the AVX routine (what inference ran) against the layer's forward as it is now, interleaved in
// one process, the minimum of the repetitions of each.
//
// BM_MaxpoolBeforeAfter/<threads, 0 = all>/<shape>: counters before_ms, after_ms and speedup (before / after).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "layers/maxpool_layer.h"
#include "math/gemm_avx.h"
#include "quillax/network.h"

namespace {

struct PoolShape {
    int w, h, c, size, stride, batch, train;
};

// Training: the small detector's three 2x2/2 pools at batch 8. Inference: its first pool at batch 1, and the large
// detector's spatial pyramid (13, 9 and 5 at stride 1 on 16x16x512).
const PoolShape kPoolShapes[] = {
    {104, 104, 64, 2, 2, 8, 1}, {52, 52, 128, 2, 2, 8, 1}, {26, 26, 256, 2, 2, 8, 1}, {104, 104, 64, 2, 2, 1, 0},
    {16, 16, 512, 13, 1, 1, 0}, {16, 16, 512, 9, 1, 1, 0},  {16, 16, 512, 5, 1, 1, 0},
};

double ms_of(auto &&f) {
    const auto t = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

void BM_MaxpoolBeforeAfter(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    omp_set_num_threads(threads > 0 ? threads : omp_get_num_procs());
    const PoolShape &s = kPoolShapes[std::clamp<int64_t>(state.range(1), 0, std::size(kPoolShapes) - 1)];
    layer l = make_maxpool_layer(s.batch, s.h, s.w, s.c, s.size, s.stride, s.stride, s.size - 1, 0, 1, 0, 0, s.train);
    std::vector<float> input(static_cast<size_t>(l.inputs) * l.batch);
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> dist(-1.f, 1.f);
    for (float &v : input) v = dist(gen);
    network_state st{};
    st.input = input.data();
    st.train = s.train;
    auto before = [&] {
        if (s.train)
            forward_maxpool_layer_plain(l, input.data());
        else
            forward_maxpool_layer_avx(input.data(), l.output, l.indexes, l.size, l.w, l.h, l.out_w, l.out_h, l.c,
                                      l.pad, l.stride, l.batch);
    };
    auto after = [&] { l.forward(l, st); };
    double best[2] = {1e300, 1e300};
    for (auto _ : state)
        for (int r = 0; r < 5; ++r) {
            best[0] = std::min(best[0], ms_of(before));
            best[1] = std::min(best[1], ms_of(after));
        }
    state.counters["before_ms"] = best[0];
    state.counters["after_ms"] = best[1];
    state.counters["speedup"] = best[0] / best[1];
    free_layer(l);
}
BENCHMARK(BM_MaxpoolBeforeAfter)
    ->ArgsProduct({{1, 8}, {0, 1, 2, 3, 4, 5, 6}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
