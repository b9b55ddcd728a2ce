// The tests' uniform floats, compiled optimised in every build (tests/CMakeLists.txt): the sweeps draw millions.
#include "test_random.h"

#include <random>

namespace qxtest {

std::vector<float> uniform_floats(std::size_t n, unsigned seed, float lo, float hi) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float &x : v) x = dist(gen);
    return v;
}

}  // namespace qxtest
