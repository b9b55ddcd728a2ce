// The deconvolutional layer of a detector's upsampling path (4 x 4 kernels, stride 2, 256 to 128 channels on a
// 26 x 26 input, batch 8): forward and backward on one thread and on every core. Its side-by-side partner is
// bench/side_by_side/deconv_torch.py (PyTorch's ConvTranspose2d on the same shape and thread counts);
// bench/side_by_side/deconv_interleaved.py times the two in interleaved rounds and prints the table of
// docs/performance.md.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "layers/deconvolutional_layer.h"
#include "network/layer.h"
#include "bench_quiet.h"

namespace {

struct DeconvShape {
    int batch = 8, hw = 26, c = 256, n = 128, size = 4, stride = 2;
};

std::vector<float> random_values(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.f, 1.f);
    std::vector<float> v(n);
    for (float &x : v) x = dist(gen);
    return v;
}

// range(0): 0 forward, 1 backward; range(1): threads (0: every core). The fastest of 5 runs per iteration.
void BM_Deconvolutional(benchmark::State &state) {
    const DeconvShape s;
    omp_set_num_threads(state.range(1) ? static_cast<int>(state.range(1)) : omp_get_num_procs());
    layer l;
    {
        QuietStderr quiet;
        l = make_deconvolutional_layer(s.batch, s.hw, s.hw, s.c, s.n, s.size, s.stride, LINEAR);
    }
    std::vector<float> x = random_values(static_cast<std::size_t>(s.batch) * l.inputs, 1);
    std::vector<float> dx(x.size(), 0.f);
    network_state st{};
    st.input = x.data();
    st.delta = dx.data();
    st.train = 1;
    forward_deconvolutional_layer(l, st);
    std::vector<float> d = random_values(static_cast<std::size_t>(s.batch) * l.outputs, 2);
    double best = 1e300;
    for (auto _ : state)
        for (int r = 0; r < 5; ++r) {
            if (state.range(0)) std::copy(d.begin(), d.end(), l.delta);
            const auto t = std::chrono::steady_clock::now();
            if (state.range(0)) backward_deconvolutional_layer(l, st);
            else forward_deconvolutional_layer(l, st);
            best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t)
                                      .count());
        }
    const double products = 2.0 * s.batch * s.hw * s.hw * s.c * s.n * s.size * s.size;
    state.counters["ms"] = best;
    state.counters["GFLOPs"] = products * (state.range(0) ? 2 : 1) / best / 1e6;
    state.SetLabel(state.range(0) ? "backward" : "forward");
    free_layer(l);
}

}  // namespace

BENCHMARK(BM_Deconvolutional)->ArgsProduct({{0, 1}, {1, 0}})->Iterations(1)->Unit(benchmark::kMillisecond);
