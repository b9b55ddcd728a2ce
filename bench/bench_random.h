// Operands of the kernel benchmarks: random values that every run draws alike, so that two builds time the same
// work.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace qx_bench {

// n floats uniform in [-1, 1) from a generator seeded with `seed`.
inline std::vector<float> random_floats(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float &x : v) x = dist(gen);
    return v;
}

}  // namespace qx_bench
