// What the before/after benchmarks share: one path timed against another in the same process, call after call
// alternately, the fastest of each kept (a slow spell of the machine then hits both alike); and a layer's forward
// on random input.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "bench_clock.h"
#include "quillax/network.h"

namespace qx_bench {

struct BeforeAfter {
    double before_ms = 1e300, after_ms = 1e300;
};

// Which side (0 before, 1 after) goes k-th (0 or 1) in round r: the order swaps every round, so that neither side
// always follows the other (on several threads the second call of a pair finds the workers awake and the data of
// the first in the cache, which favoured whichever side always came second by 5-20 % on 8 threads).
inline int first_then_second(int r, int k) { return r % 2 == 0 ? k : 1 - k; }

// Every call's milliseconds of `run` with the path off (times[0], before) and on (times[1], after), over `rounds`
// rounds of one call each way per iteration of the state. set_path(after) runs untimed before each call.
template <class SetPath, class Run>
void interleaved_times(benchmark::State &state, int rounds, SetPath &&set_path, Run &&run,
                       std::vector<double> (&times)[2]) {
    for (auto _ : state)
        for (int r = 0; r < rounds; ++r)
            for (int k = 0; k < 2; ++k) {
                const int after = first_then_second(r, k);
                set_path(after == 1);
                const auto t = std::chrono::steady_clock::now();
                run();
                times[after].push_back(ms_since(t));
            }
}

// The fastest call of each side, as interleaved_times runs them.
template <class SetPath, class Run>
BeforeAfter interleaved(benchmark::State &state, int rounds, SetPath &&set_path, Run &&run) {
    std::vector<double> times[2];
    interleaved_times(state, rounds, set_path, run, times);
    BeforeAfter best;
    for (double t : times[0]) best.before_ms = std::min(best.before_ms, t);
    for (double t : times[1]) best.after_ms = std::min(best.after_ms, t);
    return best;
}

// The fastest of `rounds` calls of `run` per iteration of the state, before_each() untimed before each call.
template <class BeforeEach, class Run>
double fastest_call(benchmark::State &state, int rounds, BeforeEach &&before_each, Run &&run) {
    double best = 1e300;
    for (auto _ : state)
        for (int r = 0; r < rounds; ++r) {
            before_each();
            const auto t = std::chrono::steady_clock::now();
            run();
            best = std::min(best, ms_since(t));
        }
    return best;
}

// The median of v (0 when empty).
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Each side's median and fastest call, as interleaved_times keeps them.
inline void report_times(benchmark::State &state, const std::vector<double> (&times)[2]) {
    state.counters["before_median_ms"] = median(times[0]);
    state.counters["after_median_ms"] = median(times[1]);
    state.counters["before_min_ms"] = *std::min_element(times[0].begin(), times[0].end());
    state.counters["after_min_ms"] = *std::min_element(times[1].begin(), times[1].end());
}

// The pair under the names a benchmark gives its two paths, and before / after as "speedup".
inline void report(benchmark::State &state, const BeforeAfter &t, const char *before = "before_ms",
                   const char *after = "after_ms") {
    state.counters[before] = t.before_ms;
    state.counters[after] = t.after_ms;
    state.counters["speedup"] = t.before_ms / t.after_ms;
}

// Writes and reads an array larger than the caches, so that a layer's arrays start the next call cold.
inline void evict_caches() {
    static std::vector<float> junk(16L << 20);
    float sum = 0;
    for (size_t i = 0; i < junk.size(); i += 16) {
        junk[i] += 1.0f;
        sum += junk[i];
    }
    benchmark::DoNotOptimize(sum);
}

// A layer's forward on one image: input in [-1, 1) and then the weights (times weight_scale) drawn from one
// stream, and a workspace of the layer's size.
struct RandomForward {
    std::vector<float> x, ws;
    network_state st{};
    RandomForward(layer &l, float weight_scale)
        : x(static_cast<size_t>(l.inputs)), ws(l.workspace_size / sizeof(float) + 1) {
        std::mt19937 gen(5);
        std::uniform_real_distribution<float> dist(-1.f, 1.f);
        for (float &v : x) v = dist(gen);
        for (int i = 0; i < l.nweights; ++i) l.weights[i] = dist(gen) * weight_scale;
        st.input = x.data();
        st.workspace = ws.data();
    }
    RandomForward(const RandomForward &) = delete;
    RandomForward &operator=(const RandomForward &) = delete;
};

}  // namespace qx_bench
