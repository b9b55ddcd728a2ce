// Random test data: the one generator of the tests' uniform floats (the suites' own helpers call it with their
// ranges and argument orders). Defined in test_random.cpp, compiled optimised with the oracles.
#pragma once

#include <cstddef>
#include <vector>

namespace qxtest {

// n floats drawn uniformly from [lo, hi) by a Mersenne twister seeded with `seed`.
std::vector<float> uniform_floats(std::size_t n, unsigned seed, float lo, float hi);

}  // namespace qxtest
