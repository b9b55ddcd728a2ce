// The worker pool's trace of a pass summed up, for the benchmarks that trace forward passes and training steps:
// each pass is cut into spans (a layer's forward, its backward, its update) and the loops each span started are
// weighed for the time inside them, the time outside them (serial work), the gaps between them, the wake-ups and
// the idle tails (first thread out of items to the last).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "core/parallel.h"

namespace qx_bench {

// One span of a pass: the steady-clock times around it and the loops it handed to the pool.
struct TracedSpan {
    long long begin_ns = 0, end_ns = 0;
    long first_round = 0, rounds = 0;
    char kind = 'L';  // printed before the layer index: L forward, B backward, U update
    int layer = 0, type = 0;
};

// One pass: its spans in the order they ran, and the pass's own begin and end.
struct TracedPass {
    std::vector<TracedSpan> spans;
    long long begin_ns = 0, end_ns = 0;
};

inline long long steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs `work` as a span of `pass` (kind, layer index and type are only printed).
template <class Work>
void traced_span(TracedPass &pass, char kind, int layer, int type, Work &&work) {
    TracedSpan s;
    s.kind = kind;
    s.layer = layer;
    s.type = type;
    s.first_round = parallel_rounds();
    s.begin_ns = steady_ns();
    work();
    s.end_ns = steady_ns();
    s.rounds = parallel_rounds() - s.first_round;
    pass.spans.push_back(s);
}

// Sets the state's counters (per pass, in microseconds) and a label naming the spans with the most time outside
// their loops and those with the longest idle tails, the latter with every loop of the last pass as
// items:tail/time/workers joined. Every pass must have the same spans in the same order; `recorded` loops of
// `trace` start with the first loop of the first pass. `listed` spans of each kind are named.
void report_round_trace(benchmark::State &state, const std::vector<ParallelRoundTrace> &trace, long recorded,
                        const std::vector<TracedPass> &passes, int listed);

// Records every loop of `passes` runs of run_pass(pass) per iteration of the state (room for `loops_per_pass` loops
// each), run_pass cutting its pass into spans with traced_span, and reports them with report_round_trace (12 spans
// of each kind named).
template <class RunPass>
void trace_passes(benchmark::State &state, int passes, long loops_per_pass, RunPass &&run_pass) {
    std::vector<ParallelRoundTrace> trace(static_cast<size_t>(passes) * loops_per_pass);
    std::vector<TracedPass> traced(static_cast<size_t>(passes));
    long recorded = 0;
    for (auto _ : state) {
        parallel_trace_start(trace.data(), static_cast<long>(trace.size()));
        for (TracedPass &pass : traced) {
            pass.begin_ns = steady_ns();
            run_pass(pass);
            pass.end_ns = steady_ns();
        }
        recorded = parallel_trace_stop();
    }
    report_round_trace(state, trace, recorded, traced, 12);
}

}  // namespace qx_bench
