// The worker pool's trace of forward passes and training steps summed up (see bench_round_trace.h).
#include "bench_round_trace.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "bench_interleaved.h"

namespace qx_bench {
namespace {

// Condenses the worker pool's log of parallel loops into benchmark counters and a text label.
// report_round_trace lets sum_trace walk passes, their spans and each span's rounds, while
// add_round files every round's times in TraceSums; set_counters and tail_list then reduce those
// to medians, quantiles and per-pass averages. Spans are matched by index, so all passes must list
// the same spans in the same order, and there must be at least one pass with one span. Times
// arrive in nanoseconds and are reported in microseconds.
double quantile_of(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Picks a sample without interpolating: five values at q = 0.9 give index 4, the largest. The
    // cap keeps q = 1 inside the vector.
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

double us(long long ns) { return static_cast<double>(ns) / 1e3; }

// The whole trace's figures, and per span (index into a pass's spans) its time outside loops, its idle tails and
// its time in loops, one entry per pass.
struct TraceSums {
    // Lengths differ: wake and tail times exist only for rounds that a worker joined, caller waits
    // for every round, and gaps for every round but a pass's first.
    std::vector<double> pass_us, in_rounds_us, gaps_us, wake_asleep_us, wake_awake_us, tails_us, caller_wait_us;
    // Indexed by span, then by pass.
    std::vector<std::vector<double>> outside, tails, inside;
    // A round with three sleeping workers adds 1 to asleep_rounds and 3 to asleep_workers.
    long asleep_rounds = 0, rounds = 0, long_gaps = 0, asleep_workers = 0, joined = 0, caller_late = 0;
    double wake_sum = 0, caller_late_sum = 0;
};

// First thread out of items to the last (none when the caller ran every item alone).
double tail_of(const ParallelRoundTrace &t) {
    if (t.joined == 0) return 0;
    // If the caller finishes at 900 ns and the workers between 400 and 700 ns, the tail is 500 ns,
    // or 0.5 us.
    return us(std::max(t.caller_done_ns, t.last_done_ns) - std::min(t.caller_done_ns, t.first_done_ns));
}

// Files one round in the sums and adds its tail to the running total of the span it belongs to.
void add_round(TraceSums &s, const ParallelRoundTrace &t, double &span_tail) {
    ++s.rounds;
    if (t.joined > 0) {
        // Measured to the last worker's start, so the slowest one to arrive sets the figure.
        const double wake = us(t.last_start_ns - t.call_ns);
        (t.asleep > 0 ? s.wake_asleep_us : s.wake_awake_us).push_back(wake);
        if (t.asleep > 0) s.wake_sum += wake;
        // From the last worker's finish to the caller's return: a caller that slept waiting for it pays a
        // wake-up here.
        const double late = us(t.end_ns - std::max(t.last_done_ns, t.caller_done_ns));
        s.caller_late_sum += late;
        s.caller_late += late > 20;
        s.tails_us.push_back(tail_of(t));
        span_tail += s.tails_us.back();
    }
    // Runs from the caller's own last item to its return, so unlike `late` it includes waiting for
    // workers still busy; rounds the caller ran alone count too.
    s.caller_wait_us.push_back(us(t.end_ns - t.caller_done_ns));
    s.asleep_rounds += t.asleep > 0;
    s.asleep_workers += t.asleep;
    s.joined += t.joined;
}

TraceSums sum_trace(const std::vector<ParallelRoundTrace> &trace, long recorded, const std::vector<TracedPass> &passes) {
    TraceSums s;
    const size_t spans = passes[0].spans.size();
    s.outside.resize(spans);
    s.tails.resize(spans);
    s.inside.resize(spans);
    // Round numbers need not start at 0, but the trace does: with a base of 500, round 503 is
    // trace[3].
    const long base = passes[0].spans[0].first_round;
    for (const TracedPass &pass : passes) {
        double inside = 0;
        // Reset for each pass, so the pause between passes is no gap, yet kept across spans, so
        // the time between two layers' loops is one.
        const ParallelRoundTrace *previous = nullptr;
        for (size_t k = 0; k < spans; ++k) {
            const TracedSpan &sp = pass.spans[k];
            double span_inside = 0, span_tail = 0;
            // Rounds past `recorded` have no entry to read. Their time would be counted as outside
            // loops below, so the split holds only for spans recorded in full.
            for (long r = sp.first_round - base; r < sp.first_round - base + sp.rounds && r < recorded; ++r) {
                const ParallelRoundTrace &t = trace[static_cast<size_t>(r)];
                span_inside += us(t.end_ns - t.call_ns);
                if (previous) {
                    s.gaps_us.push_back(us(t.call_ns - previous->end_ns));
                    s.long_gaps += s.gaps_us.back() > 30;
                }
                previous = &t;
                add_round(s, t, span_tail);
            }
            inside += span_inside;
            s.tails[k].push_back(span_tail);
            s.inside[k].push_back(span_inside);
            // What the loops leave over: a span of 120 us with 90 us in loops spent 30 us outside.
            s.outside[k].push_back(us(sp.end_ns - sp.begin_ns) - span_inside);
        }
        s.pass_us.push_back(us(pass.end_ns - pass.begin_ns));
        s.in_rounds_us.push_back(inside);
    }
    return s;
}

double sum_of(const std::vector<double> &v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum;
}

void set_counters(benchmark::State &state, const TraceSums &s, double passes) {
    // At least 1, so a trace without rounds gives zero averages instead of a division by zero.
    const double rounds = static_cast<double>(std::max(1L, s.rounds));
    state.counters["pass_us_median"] = median(s.pass_us);
    state.counters["in_rounds_us_median"] = median(s.in_rounds_us);
    state.counters["rounds_per_pass"] = static_cast<double>(s.rounds) / passes;
    state.counters["asleep_rounds_per_pass"] = static_cast<double>(s.asleep_rounds) / passes;
    state.counters["asleep_workers_per_round"] = static_cast<double>(s.asleep_workers) / rounds;
    state.counters["joined_per_round"] = static_cast<double>(s.joined) / rounds;
    state.counters["wake_us_per_pass_asleep"] = s.wake_sum / passes;
    state.counters["caller_late_us_per_pass"] = s.caller_late_sum / passes;
    state.counters["caller_late_over_20us_per_pass"] = static_cast<double>(s.caller_late) / passes;
    state.counters["gap_us_median"] = median(s.gaps_us);
    state.counters["gap_us_p90"] = quantile_of(s.gaps_us, 0.9);
    state.counters["gaps_over_30us_per_pass"] = static_cast<double>(s.long_gaps) / passes;
    state.counters["gap_us_per_pass"] = sum_of(s.gaps_us) / passes;
    state.counters["wake_us_median_asleep"] = median(s.wake_asleep_us);
    state.counters["wake_us_median_awake"] = median(s.wake_awake_us);
    state.counters["tail_us_median"] = median(s.tails_us);
    state.counters["caller_wait_us_median"] = median(s.caller_wait_us);
    state.counters["tail_us_per_pass"] = sum_of(s.tails_us) / passes;
    state.counters["caller_wait_us_per_pass"] = sum_of(s.caller_wait_us) / passes;
}

// The spans of `kind`, most of `per_span` first (at most `listed`).
std::vector<size_t> top_spans(const TracedPass &pass, char kind, const std::vector<double> &per_span, int listed) {
    std::vector<size_t> order;
    for (size_t k = 0; k < pass.spans.size(); ++k)
        if (pass.spans[k].kind == kind) order.push_back(k);
    // Stable, so spans with equal times stay in the order of the pass.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return per_span[a] > per_span[b]; });
    // Only ever shortens the list; growing it would append index 0 as if it were a chosen span.
    order.resize(std::min(order.size(), static_cast<size_t>(listed)));
    return order;
}

std::vector<double> medians(const std::vector<std::vector<double>> &per_span) {
    std::vector<double> m(per_span.size());
    for (size_t k = 0; k < per_span.size(); ++k) m[k] = median(per_span[k]);
    return m;
}

// Kind, layer, type and loop count: kind f, layer 3, type 0 with 2 loops reads "f3(t0,2)".
std::string span_name(const TracedSpan &sp) {
    char one[48];
    std::snprintf(one, sizeof one, "%c%d(t%d,%ld)", sp.kind, sp.layer, sp.type, sp.rounds);
    return one;
}

// Each span with its median tail, its median time in loops and its loops of the last pass.
std::string tail_list(const std::vector<ParallelRoundTrace> &trace, long recorded, const std::vector<TracedPass> &passes,
                      const TraceSums &s, const std::vector<size_t> &spans) {
    const long base = passes[0].spans[0].first_round;
    std::string label;
    for (size_t k : spans) {
        // Loop details come from the last pass alone, while the two medians printed before them
        // cover all passes.
        const TracedSpan &sp = passes.back().spans[k];
        char one[96];
        std::snprintf(one, sizeof one, " %s:%.1f/%.1f[", span_name(sp).c_str(), median(s.tails[k]),
                      median(s.inside[k]));
        label += one;
        for (long r = sp.first_round - base; r < sp.first_round - base + sp.rounds && r < recorded; ++r) {
            const ParallelRoundTrace &t = trace[static_cast<size_t>(r)];
            // One loop reads "64:1/20/j7": 64 items, a 1 us tail, 20 us in all, 7 workers joined.
            std::snprintf(one, sizeof one, "%s%ld:%.0f/%.0f/j%d", r > sp.first_round - base ? "," : "", t.items,
                          tail_of(t), us(t.end_ns - t.call_ns), t.joined);
            label += one;
        }
        label += "]";
    }
    return label;
}

}  // namespace

void report_round_trace(benchmark::State &state, const std::vector<ParallelRoundTrace> &trace, long recorded,
                        const std::vector<TracedPass> &passes, int listed) {
    const TraceSums s = sum_trace(trace, recorded, passes);
    set_counters(state, s, static_cast<double>(passes.size()));
    const std::vector<double> outside = medians(s.outside), tails = medians(s.tails);
    std::string kinds;
    // Collects each kind once, in order of first appearance, which fixes the order of the label's
    // sections.
    for (const TracedSpan &sp : passes[0].spans)
        if (kinds.find(sp.kind) == std::string::npos) kinds += sp.kind;
    std::string label;
    for (char kind : kinds) {
        double kind_outside = 0;
        // Sums every span of the kind, not just the listed ones; being a sum of medians, it can
        // differ from the median of the pass totals.
        for (size_t k = 0; k < outside.size(); ++k) kind_outside += passes[0].spans[k].kind == kind ? outside[k] : 0;
        state.counters[std::string("outside_us_sum_of_medians_") + kind] = kind_outside;
        char head[96];
        std::snprintf(head, sizeof head, "%s%c outside loops (us, median; %.0f in all; layer(type,loops)):",
                      label.empty() ? "" : "; ", kind, kind_outside);
        label += head;
        for (size_t k : top_spans(passes[0], kind, outside, listed)) {
            std::snprintf(head, sizeof head, " %s:%.1f", span_name(passes[0].spans[k]).c_str(), outside[k]);
            label += head;
        }
    }
    // A separate loop, so that the outside times of all kinds come before the first list of tails.
    for (char kind : kinds) {
        label += std::string("; ") + kind +
                 " idle tails (us, median; of the layer's us in loops; items:tail/time/joined per loop of the last "
                 "pass):";
        label += tail_list(trace, recorded, passes, s, top_spans(passes[0], kind, tails, listed));
    }
    state.SetLabel(label);
}

}  // namespace qx_bench
