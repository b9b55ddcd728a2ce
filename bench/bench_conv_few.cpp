// The first layers of the benchmark detectors taken apart: the few-channel direct convolution with and without
// its activation, and the vector mish alone over the same number of values (with and without writing the kept
// activation input), on one thread and on every core, so that the cost of each part is plain.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "core/parallel.h"
#include "layers/convolutional/convolutional_layer.h"
#include "math/activations.h"
#include "network/layer.h"
#include "network/network.h"
#include "bench_interleaved.h"
#include "bench_quiet.h"

namespace {

struct FirstLayer {
    int n, c, hw, stride;
    ACTIVATION a;
    const char *what;
    bool drop_kept = false;  // no activation input kept: what writing it costs
};
const FirstLayer kLayers[] = {
    {32, 3, 512, 1, MISH, "large L0 mish"},
    {32, 3, 512, 1, LINEAR, "large L0 linear"},
    {16, 3, 416, 2, LEAKY, "small L0 leaky"},
    {32, 3, 512, 1, MISH, "large L0 mish, input not kept", true},
};

layer quiet_layer(const FirstLayer &s) {
    QuietStderr quiet;
    layer l = make_convolutional_layer(1, 1, s.hw, s.hw, s.c, s.n, 1, 3, s.stride, s.stride, 1, 1, s.a, 1, 0, 0, 0, 0,
                                       0, 0, nullptr, 0, 0, 0);
    return l;
}

int threads_of(const benchmark::State &state) {
    return state.range(1) ? static_cast<int>(state.range(1)) : omp_get_num_procs();
}

template <class F>
double fastest(benchmark::State &state, F &&f) {
    double best = 1e300;
    for (auto _ : state)
        for (int r = 0; r < 15; ++r) {
            const auto t = std::chrono::steady_clock::now();
            f();
            best = std::min(best, qx_bench::ms_since(t));
        }
    return best;
}

// range(0): index into kLayers; range(1): threads (0: every core).
void BM_FirstLayer(benchmark::State &state) {
    const FirstLayer &s = kLayers[state.range(0)];
    omp_set_num_threads(threads_of(state));
    layer l = quiet_layer(s);
    qx_bench::RandomForward in(l, .3f);
    float *const kept = l.activation_input;
    if (s.drop_kept) l.activation_input = nullptr;
    const double ms = fastest(state, [&] { forward_convolutional_layer(l, in.st); });
    l.activation_input = kept;
    state.counters["ms"] = ms;
    state.counters["GFLOPs"] = 2.0 * l.nweights * l.out_h * l.out_w / ms / 1e6;
    state.SetLabel(s.what);
    free_layer(l);
}

// The vector mish over as many values as the large detector's first output (32 planes of 512 x 512) in row
// segments of `range(0)` values, as the epilogue hands them over, each thread its share of rows; range(2) 1 keeps
// the input; range(3) 1 runs over one 8192-value block again and again (in L1: the arithmetic and the calls
// alone), 0 over the whole output (the memory traffic too).
void BM_MishSegments(benchmark::State &state) {
    const int seg = static_cast<int>(state.range(0));
    omp_set_num_threads(threads_of(state));
    const bool keep = state.range(2) != 0;
    const long total = 32L * 512 * 512;
    const long span = state.range(3) ? 8192 : total;
    std::vector<float> x(static_cast<size_t>(span)), kept(x.size()), out(x.size());
    std::mt19937 gen(3);
    std::normal_distribution<float> dist(0.f, 2.f);
    for (float &v : x) v = dist(gen);
    const double ms = fastest(state, [&] {
        parallel_for(total / seg, [&](long i) {
            const long at = i * seg % span;
            // Out of place: mish again and again over its own output would sink into the subnormals.
            mish_array_vector(x.data() + at, seg, keep ? kept.data() + at : nullptr, out.data() + at);
        });
    });
    state.counters["ms"] = ms;
    state.counters["ns_per_value"] = ms * 1e6 / static_cast<double>(total);
}

// The large detector's first layer with its kept input where the layer allocates it (before) and in a buffer
// whose offset within a page differs from the output's (after), interleaved: what the two arrays' lines
// competing for the same cache sets cost. range(0): offset in floats; range(1): threads.
void BM_FirstLayerKeptOffset(benchmark::State &state) {
    const FirstLayer &s = kLayers[0];
    omp_set_num_threads(threads_of(state));
    layer l = quiet_layer(s);
    qx_bench::RandomForward in(l, .3f);
    std::vector<float> shifted(static_cast<size_t>(l.outputs) + 4096, 1.f);
    float *const kept = l.activation_input;
    const qx_bench::BeforeAfter t = qx_bench::interleaved(
        state, 25, [&](bool after) { l.activation_input = after ? shifted.data() + state.range(0) : kept; },
        [&] { forward_convolutional_layer(l, in.st); });
    l.activation_input = kept;
    qx_bench::report(state, t);
    free_layer(l);
}

}  // namespace

BENCHMARK(BM_FirstLayerKeptOffset)
    ->ArgsProduct({{0, 16, 528}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FirstLayer)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MishSegments)
    ->ArgsProduct({{32, 512}, {1, 0}, {0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
