// The benchmarks' stopwatch: milliseconds or seconds on the steady clock.
#pragma once

#include <chrono>

namespace qx_bench {

inline double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The seconds one call of f takes.
template <class F>
double seconds_of(F &&f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace qx_bench
