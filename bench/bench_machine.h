// What a benchmark needs of the machine it runs on: the thread count an argument asks for (0: every core), the
// label that gives the load beside a figure (a figure on several cores depends on the machine's other work), and
// the processor time the process has used.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace qx_bench {

// The thread count in argument `index` of the state; 0 there means every core.
inline int thread_count(const benchmark::State &state, int index = 0) {
    const int threads = static_cast<int>(state.range(index));
    return threads > 0 ? threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Labels the run "load=<one-minute load average>/<cores>"; with_wait_policy puts the OMP_WAIT_POLICY the caller
// set (which the library's own workers do not need) before it, since spinning workers change the figure too.
inline void label_with_load(benchmark::State &state, bool with_wait_policy) {
    double load[1] = {0};
    getloadavg(load, 1);
    char text[32];
    std::snprintf(text, sizeof text, "load=%.1f/%u", load[0], std::thread::hardware_concurrency());
    std::string label = text;
    if (with_wait_policy) {
        const char *policy = std::getenv("OMP_WAIT_POLICY");
        label = std::string("OMP_WAIT_POLICY=") + (policy ? policy : "(default)") + " " + label;
    }
    state.SetLabel(label);
}

// Processor seconds of the whole process so far, every thread's (a loader pool's as well): on a shared machine the
// cost of a piece of work that waiting for a processor does not change.
inline double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

}  // namespace qx_bench
