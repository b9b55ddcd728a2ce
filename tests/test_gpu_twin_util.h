// Helpers for the tests that compare GPU routines with their CPU twins. The device copies and comparisons work
// on either back end; the fixture that resets the host back end's controls exists under that back end only.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gpu/quil_cuda.h"
#include "test_random.h"

#if QX_GPU_HOST
#include "gpu/host/testing.h"
#endif

namespace gpu_twin {

// A device copy of host values, freed on scope exit.
class DeviceVector {
public:
    explicit DeviceVector(const std::vector<float> &host)
        : n_(host.size()), p_(cuda_make_array(const_cast<float *>(host.data()), host.size())) {}
    explicit DeviceVector(std::size_t n) : DeviceVector(std::vector<float>(n, 0.f)) {}
    ~DeviceVector() { cuda_free(p_); }
    DeviceVector(const DeviceVector &) = delete;
    DeviceVector &operator=(const DeviceVector &) = delete;
    float *get() const { return p_; }
    std::vector<float> pull() const {
        std::vector<float> out(n_);
        cuda_pull_array(p_, out.data(), n_);
        return out;
    }

private:
    std::size_t n_;
    float *p_;
};

inline std::vector<float> random_floats(std::size_t n, float lo, float hi, unsigned seed) {
    return qxtest::uniform_floats(n, seed, lo, hi);
}

// Small integers: every sum and product of a few of them is exact in single precision.
inline std::vector<float> random_integers(std::size_t n, int lo, int hi, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(lo, hi);
    std::vector<float> v(n);
    for (float &x : v) x = static_cast<float>(dist(gen));
    return v;
}

// Bit-for-bit equality (NaN payloads and the sign of zero included), reporting the first difference.
inline ::testing::AssertionResult same_bits(const std::vector<float> &expected, const std::vector<float> &actual) {
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure() << "sizes " << expected.size() << " and " << actual.size();
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (std::memcmp(&expected[i], &actual[i], sizeof(float)) != 0)
            return ::testing::AssertionFailure() << "element " << i << ": expected " << expected[i] << ", got "
                                                 << actual[i];
    return ::testing::AssertionSuccess();
}

// Equality within `ulps` units in the last place (NaN equal to NaN).
inline ::testing::AssertionResult within_ulps(const std::vector<float> &expected, const std::vector<float> &actual,
                                              int ulps) {
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure() << "sizes " << expected.size() << " and " << actual.size();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        float e = expected[i], a = actual[i];
        if (e != e && a != a) continue;
        float step = std::nextafter(std::fabs(e), INFINITY) - std::fabs(e);
        if (!(std::fabs(e - a) <= ulps * step))
            return ::testing::AssertionFailure() << "element " << i << ": expected " << e << ", got " << a;
    }
    return ::testing::AssertionSuccess();
}

// The status checks print the failing location on standard output; death tests read standard error.
inline void stdout_to_stderr() {
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

#if QX_GPU_HOST
// Every test starts from the back end's defaults (one device, no injected failures, no sticky error).
class GpuTwinTest : public ::testing::Test {
protected:
    void SetUp() override { gpu_host::reset_for_tests(); }
    void TearDown() override { gpu_host::reset_for_tests(); }
};
#endif

}  // namespace gpu_twin
