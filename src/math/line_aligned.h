// Scratch arrays whose use starts on a cache line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// n floats in v from its first cache-line boundary, v grown (with a line of slack) when it holds too few and kept
// for the next call. Whole 64-byte vectors stored or loaded from an unaligned base would each span two lines (a
// large allocation lands 16 bytes into one).
inline float *line_aligned(std::vector<float> &v, std::size_t n) {
    constexpr std::size_t kLineFloats = 64 / sizeof(float);
    if (v.size() < n + kLineFloats) v.resize(n + kLineFloats);
    const auto into = reinterpret_cast<std::uintptr_t>(v.data()) / sizeof(float) % kLineFloats;
    return v.data() + (kLineFloats - into) % kLineFloats;
}
