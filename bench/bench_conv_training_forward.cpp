// The training forward of the small detector's first layers (batch 8, batch norm with batch statistics, leaky)
// as it runs, call after call: the median and the fastest (a change is compared by building two commits side by
// side).
// The convolution alone (the same layer, linear and without batch norm) is timed beside them, to show what the
// normalization's passes cost on top. The detection heads' 1x1 layers (linear, no batch norm) as well.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <random>
#include <vector>

#include "layers/convolutional/convolutional_layer.h"
#include "network/layer.h"
#include "network/network.h"
#include "bench_interleaved.h"

namespace {

struct Shape {
    int c, n, hw, stride, size, bn;
    const char *what;
};

const Shape kShapes[] = {
    {3, 16, 416, 2, 3, 1, "L0 3->16 s2 @416"},
    {16, 32, 208, 2, 3, 1, "L1 16->32 s2 @208"},
    {32, 32, 104, 1, 3, 1, "L2 32->32 @104"},
    {16, 16, 104, 1, 3, 1, "L4 16->16 @104"},
    {64, 64, 52, 1, 3, 1, "L10 64->64 @52"},
    {32, 32, 104, 1, 1, 1, "L7 1x1 32->32 @104"},
    {64, 64, 52, 1, 1, 1, "L15 1x1 64->64 @52"},
    {128, 128, 26, 1, 1, 1, "L23 1x1 128->128 @26"},
    {256, 128, 13, 1, 1, 1, "L27 1x1 256->128 @13"},
    // The detection heads: linear, no batch normalization.
    {256, 255, 13, 1, 1, 0, "L29 head 1x1 256->255 @13"},
    {128, 255, 26, 1, 1, 0, "L36 head 1x1 128->255 @26"},
    {256, 256, 13, 1, 3, 1, "L26 256->256 @13"},
    {128, 256, 13, 1, 3, 1, "L28 128->256 @13"},
};

constexpr int kShapeCount = static_cast<int>(sizeof kShapes / sizeof kShapes[0]);

layer training_layer(const Shape &s, int batch, ACTIVATION a, int bn) {
    return make_convolutional_layer(batch, 1, s.hw, s.hw, s.c, s.n, 1, s.size, s.stride, s.stride, 1, s.size / 2, a,
                                    bn, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, 1);
}

// range(0): index into kShapes; range(1): threads (0: every core).
void BM_ConvTrainingForward(benchmark::State &state) {
    const Shape &s = kShapes[state.range(0)];
    const int threads = static_cast<int>(state.range(1));
    omp_set_num_threads(threads > 0 ? threads : omp_get_num_procs());
    constexpr int kBatch = 8;
    layer l = training_layer(s, kBatch, s.bn ? LEAKY : LINEAR, s.bn), bare = training_layer(s, kBatch, LINEAR, 0);
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> dist(-1.f, 1.f);
    std::vector<float> x((size_t)l.inputs * kBatch), ws(std::max(l.workspace_size, bare.workspace_size) / 4 + 1);
    for (float &v : x) v = dist(gen);
    for (int i = 0; i < l.nweights; ++i) bare.weights[i] = l.weights[i] = dist(gen) * .2f;
    network_state st{};
    st.input = x.data();
    st.workspace = ws.data();
    st.train = 1;
    std::vector<double> times, conv;
    for (auto _ : state)
        for (int r = 0; r < 15; ++r) {
            auto t = std::chrono::steady_clock::now();
            forward_convolutional_layer(l, st);
            times.push_back(qx_bench::ms_since(t));
            t = std::chrono::steady_clock::now();
            forward_convolutional_layer(bare, st);
            conv.push_back(qx_bench::ms_since(t));
        }
    state.counters["median_ms"] = qx_bench::median(times);
    state.counters["fastest_ms"] = *std::min_element(times.begin(), times.end());
    state.counters["conv_only_median_ms"] = qx_bench::median(conv);
    state.SetLabel(s.what);
    free_layer(l);
    free_layer(bare);
}

BENCHMARK(BM_ConvTrainingForward)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kShapeCount - 1, 1), {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
