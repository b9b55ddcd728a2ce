// The vector forms of exp, logistic, swish and mish against the library's scalar forms (and mish against its
// value in double precision), the same bits on every instruction-set family and at every place in an array, and
// nothing written past the end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/cpu_features.h"
#include "math/activations.h"

namespace {
namespace qxt_math_test_activations_vector {

struct Family {
    int avx, fma_avx2, avx512;
    const char *name;
};

std::vector<Family> families() {
    const CpuFeatures f = detect_cpu_features();
    std::vector<Family> out{{0, 0, 0, "plain"}};
    if (f.fma_avx2) out.push_back({1, 1, 0, "avx2"});
    if (f.avx512) out.push_back({1, 1, 1, "avx512"});
    return out;
}

class VectorActivations : public ::testing::Test {
  protected:
    void TearDown() override { force_cpu_features(-1, -1, -1); }
};

// Evenly spaced points over [lo, hi], both ends included.
std::vector<float> sweep(float lo, float hi, int count) {
    std::vector<float> x(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) x[static_cast<size_t>(i)] = lo + (hi - lo) * static_cast<float>(i) / (count - 1);
    return x;
}

float scalar_mish(float x) {
    std::vector<float> keep(1), out(1);
    activate_array_mish(&x, 1, keep.data(), out.data());
    return out[0];
}

float scalar_swish(float x) {
    float s = 0, out = 0;
    activate_array_swish(&x, 1, &s, &out);
    return out;
}

double exact_mish(double x) { return x * std::tanh(std::log1p(std::exp(x))); }

// One routine run over x, the result (and a kept array, for swish and mish).
struct Routine {
    const char *name;
    void (*run)(const std::vector<float> &x, std::vector<float> &out, std::vector<float> &kept);
    float (*scalar)(float);
};

const Routine kRoutines[] = {
    {"exp", [](const std::vector<float> &x, std::vector<float> &out,
               std::vector<float> &) { exp_array_vector(x.data(), (int)x.size(), out.data()); },
     [](float v) { return std::exp(v); }},
    {"logistic", [](const std::vector<float> &x, std::vector<float> &out,
                    std::vector<float> &) { logistic_array_vector(x.data(), (int)x.size(), out.data()); },
     logistic_activate},
    {"swish", [](const std::vector<float> &x, std::vector<float> &out,
                 std::vector<float> &kept) { swish_array_vector(x.data(), (int)x.size(), kept.data(), out.data()); },
     scalar_swish},
    {"mish", [](const std::vector<float> &x, std::vector<float> &out,
                std::vector<float> &kept) { mish_array_vector(x.data(), (int)x.size(), kept.data(), out.data()); },
     scalar_mish},
};

std::vector<float> run(const Routine &r, const std::vector<float> &x, std::vector<float> *kept = nullptr) {
    std::vector<float> out(x.size()), k(x.size());
    r.run(x, out, k);
    if (kept) *kept = k;
    return out;
}

// Relative error against the scalar form over the ranges where the floats are normal. Below x = -1 the scalar
// mish rounds 1 + e^x before its logarithm and keeps few digits (it is 0 below about -17): there the two agree
// only within that rounding, |x| 2.5e-7, and the next test holds the vector form to the exact value.
TEST_F(VectorActivations, MatchTheScalarFormsWithin1e6OnEveryFamily) {
    struct Range {
        const char *routine;
        float lo, hi;
    };
    const Range ranges[] = {
        {"exp", -87.0f, 88.5f}, {"exp", -1.0f, 1.0f},       {"logistic", -80.0f, 80.0f}, {"logistic", -2.0f, 2.0f},
        {"swish", -80.0f, 80.0f}, {"swish", -1e-3f, 1e-3f}, {"mish", -1.0f, 30.0f},      {"mish", -1.0f, 1.0f},
        {"mish", -30.0f, -1.0f},
    };
    for (const Family &f : families()) {
        force_cpu_features(f.avx, f.fma_avx2, f.avx512);
        for (const Range &range : ranges) {
            const Routine *r = nullptr;
            for (const Routine &each : kRoutines)
                if (std::string(each.name) == range.routine) r = &each;
            ASSERT_NE(r, nullptr);
            const std::vector<float> x = sweep(range.lo, range.hi, 20001);
            const std::vector<float> got = run(*r, x);
            const bool lossy = std::string(r->name) == "mish" && range.hi <= -1.0f;
            for (size_t i = 0; i < x.size(); ++i) {
                const float want = r->scalar(x[i]);
                const float bound = lossy ? 2.5e-7f * std::fabs(x[i]) : 1e-6f * std::fabs(want);
                ASSERT_LE(std::fabs(got[i] - want), bound)
                    << r->name << " on " << f.name << " at x=" << x[i] << ": " << got[i] << " vs " << want;
            }
        }
    }
}

// Where the scalar mish loses digits (negative x) the vector form keeps them: within a few float roundings of
// the exact value everywhere.
TEST_F(VectorActivations, MishIsNearTheExactValue) {
    const std::vector<float> x = sweep(-60.0f, 25.0f, 40001);
    const std::vector<float> got = run(kRoutines[3], x);
    for (size_t i = 0; i < x.size(); ++i) {
        const double want = exact_mish(x[i]);
        ASSERT_LE(std::fabs(got[i] - want), 6e-7 * std::fabs(want) + 1e-40) << "x=" << x[i];
    }
}

// Mish on the range where it is computed (-80 to 20) is x n / (n + 2) with n = e (e + 2) and e the vector exp's
// value: its own shortcut to e^x (one power of two, no clamps) must give exp's bits, on every family.
TEST_F(VectorActivations, MishIsItsFormulaOverTheVectorExp) {
    std::vector<float> x = sweep(-80.0f, 20.0f, 30001);
    for (float v : {-79.99f, -69.3f, -0.3466f, 0.3466f, 1e-30f, -1e-30f, 19.999f}) x.push_back(v);
    for (const Family &f : families()) {
        force_cpu_features(f.avx, f.fma_avx2, f.avx512);
        const std::vector<float> got = run(kRoutines[3], x), e = run(kRoutines[0], x);
        for (size_t i = 0; i < x.size(); ++i) {
            const float n = e[i] * (e[i] + 2.0f);
            ASSERT_EQ(got[i], x[i] * (n / (n + 2.0f))) << f.name << " at x=" << x[i];
        }
    }
}

// Kept arrays: swish keeps its logistic values, mish its input, as the gradients read them.
TEST_F(VectorActivations, SwishAndMishKeepWhatTheirGradientsRead) {
    const std::vector<float> x = sweep(-9.0f, 9.0f, 37);
    std::vector<float> kept;
    const std::vector<float> swish = run(kRoutines[2], x, &kept);
    const std::vector<float> logistic = run(kRoutines[1], x);
    EXPECT_EQ(kept, logistic);
    for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(swish[i], x[i] * logistic[i]);
    run(kRoutines[3], x, &kept);
    EXPECT_EQ(kept, x);
}

// Infinities, NaN, overflow and underflow come out as the scalar forms give them.
TEST_F(VectorActivations, SpecialValuesAsTheScalarForms) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> x = {inf,    -inf,   nan,    0.0f,   -0.0f,    88.8f, 100.0f, 1e30f, -104.0f,
                                  -200.0f, -1e30f, 20.5f, 45.0f, -80.5f, -95.0f, -3000.0f, 87.9f, 95.0f};
    for (const Family &f : families()) {
        force_cpu_features(f.avx, f.fma_avx2, f.avx512);
        for (const Routine &r : kRoutines) {
            const std::vector<float> got = run(r, x);
            for (size_t i = 0; i < x.size(); ++i) {
                const float want = r.scalar(x[i]);
                if (std::isnan(want)) {
                    EXPECT_TRUE(std::isnan(got[i])) << r.name << " on " << f.name << " at x=" << x[i];
                } else {
                    EXPECT_EQ(got[i], want) << r.name << " on " << f.name << " at x=" << x[i];
                }
            }
        }
    }
}

// Subnormal results of exp: one rounding, so within one unit of the smallest subnormal.
TEST_F(VectorActivations, ExpRoundsOnceIntoTheSubnormals) {
    const std::vector<float> x = sweep(-103.0f, -87.5f, 2001);
    for (const Family &f : families()) {
        force_cpu_features(f.avx, f.fma_avx2, f.avx512);
        const std::vector<float> got = run(kRoutines[0], x);
        for (size_t i = 0; i < x.size(); ++i)
            ASSERT_LE(std::fabs(got[i] - std::exp(x[i])), std::numeric_limits<float>::denorm_min() * 1.5f +
                                                              1e-6f * std::exp(x[i]))
                << f.name << " at x=" << x[i];
    }
}

// The bits of a value depend neither on the family, nor on its place in the array, nor on the array's length
// (tails go through the same lanes); in place works; nothing past n is written.
TEST_F(VectorActivations, SameBitsOnEveryFamilyAndAtEveryPlace) {
    // Long enough for the blocks of four vectors the logistic takes at once on every family (64 floats on AVX-512).
    const std::vector<float> values = sweep(-25.0f, 25.0f, 150);
    for (const Routine &r : kRoutines) {
        std::vector<float> first;
        for (const Family &f : families()) {
            force_cpu_features(f.avx, f.fma_avx2, f.avx512);
            const std::vector<float> whole = run(r, values);
            if (first.empty()) first = whole;
            EXPECT_EQ(whole, first) << r.name << " on " << f.name;
            // Every length 1..40, and lengths about one and two blocks of four AVX-512 vectors, from every offset
            // 0..17 of the same values.
            std::vector<int> lengths;
            for (int n = 1; n <= 40; ++n) lengths.push_back(n);
            for (int n : {63, 64, 65, 79, 80, 127, 128, 129}) lengths.push_back(n);
            for (int offset = 0; offset < 18; ++offset)
                for (int n : lengths) {
                    if (offset + n > (int)values.size()) continue;
                    std::vector<float> x(values.begin() + offset, values.begin() + offset + n);
                    std::vector<float> out(x.size() + 1, 7.0f), kept(x.size() + 1, 7.0f);
                    if (std::string(r.name) == "exp") exp_array_vector(x.data(), n, out.data());
                    else if (std::string(r.name) == "logistic") logistic_array_vector(x.data(), n, out.data());
                    else if (std::string(r.name) == "swish") swish_array_vector(x.data(), n, kept.data(), out.data());
                    else mish_array_vector(x.data(), n, kept.data(), out.data());
                    ASSERT_EQ(out[(size_t)n], 7.0f) << r.name << ": wrote past the end";
                    ASSERT_EQ(kept[(size_t)n], 7.0f) << r.name << ": kept past the end";
                    for (int i = 0; i < n; ++i)
                        ASSERT_EQ(out[(size_t)i], first[(size_t)(offset + i)])
                            << r.name << " on " << f.name << " offset " << offset << " length " << n;
                    // In place, as the convolution calls it.
                    if (std::string(r.name) == "mish") {
                        std::vector<float> y = x, keep(x.size());
                        mish_array_vector(y.data(), n, keep.data(), y.data());
                        for (int i = 0; i < n; ++i) ASSERT_EQ(y[(size_t)i], out[(size_t)i]);
                        EXPECT_EQ(keep, x);
                    }
                }
        }
    }
}

// Where the power of two of the exponential reaches the ends of the float range (results overflowing, subnormal,
// or a 2^128 that only the product makes finite): each family's way of scaling by it rounds once, to the same bits.
TEST_F(VectorActivations, SameBitsOnEveryFamilyAtTheEndsOfTheRange) {
    std::vector<float> values = sweep(-110.0f, -70.0f, 8001);
    const std::vector<float> high = sweep(70.0f, 100.0f, 6001);
    values.insert(values.end(), high.begin(), high.end());
    for (const Routine &r : kRoutines) {
        std::vector<float> first;
        for (const Family &f : families()) {
            force_cpu_features(f.avx, f.fma_avx2, f.avx512);
            const std::vector<float> got = run(r, values);
            if (first.empty()) first = got;
            for (size_t i = 0; i < values.size(); ++i)
                ASSERT_EQ(got[i], first[i]) << r.name << " on " << f.name << " at x=" << values[i];
        }
    }
}

}  // namespace qxt_math_test_activations_vector
}  // namespace
