// The benchmarks' stopwatch: milliseconds on the steady clock.
#pragma once

#include <chrono>

namespace qx_bench {

inline double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace qx_bench
