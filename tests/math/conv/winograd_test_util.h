// What the Winograd path tests share: a row of a shape table, He-scaled weights and inputs as after batch norm and
// leaky, the kernel families by name, a convolution with canaries on either side of its output, folded batch norm
// with leaky for the output transform, and the distance from the exact convolution.
#pragma once

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "core/cpu_features.h"
#include "math/gemm_fused.h"
#include "math/conv/winograd.h"
#include "test_conv_util.h"

namespace wintest {

struct Shape {
    int M, C, H, W;
    const char *what;
};

inline std::vector<float> he_weights(const Shape &s, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, std::sqrt(2.0f / (9.0f * s.C)));
    std::vector<float> w(static_cast<size_t>(s.M) * s.C * 9);
    for (float &x : w) x = normal(gen);
    return w;
}

// Inputs as after batch norm and leaky.
inline std::vector<float> leaky_input(const Shape &s, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(s.C) * s.H * s.W);
    for (float &v : x) {
        const float z = normal(gen);
        v = z > 0 ? z : .1f * z;
    }
    return x;
}

// A kernel family of the fused multiply, which Winograd's products and transforms follow.
struct Forced {
    int avx2, avx512;
    const char *name;
    void force() const { force_cpu_features(1, avx2, avx512); }
    FusedKernel kernel() const { return avx512 ? FusedKernel::kAvx512 : avx2 ? FusedKernel::kAvx2 : FusedKernel::kPlain; }
};

inline std::vector<Forced> families() {
    const CpuFeatures f = detect_cpu_features();
    std::vector<Forced> out{{0, 0, "plain"}};
    if (f.fma_avx2) out.push_back({1, 0, "avx2"});
    if (f.avx512) out.push_back({1, 1, "avx512"});
    return out;
}

// Output with a canary on either side, so a store past the planes shows.
constexpr float kCanary = -7777.25f;

inline std::vector<float> convolve(const WinogradFilters &f, const Shape &s, const std::vector<float> &in,
                                   const FusedEpilogue *ep) {
    const size_t n = static_cast<size_t>(s.M) * s.H * s.W;
    std::vector<float> out(n + 2, kCanary);
    winograd_convolve_prepared(f, s.H, s.W, in.data(), out.data() + 1, ep);
    EXPECT_EQ(out.front(), kCanary);
    EXPECT_EQ(out.back(), kCanary);
    return std::vector<float>(out.begin() + 1, out.end() - 1);
}

// From raw weights: prepared once (the layers' kept filters) or transformed on the call; canaries as above.
inline std::vector<float> convolve(const std::vector<float> &w, const Shape &s, const std::vector<float> &in,
                                   const FusedEpilogue *ep, bool prepared) {
    if (prepared) {
        WinogradFilters f;
        winograd_prepare_filters(w.data(), s.M, s.C, f);
        return convolve(f, s, in, ep);
    }
    const size_t n = static_cast<size_t>(s.M) * s.H * s.W;
    std::vector<float> out(n + 2, kCanary);
    winograd_convolve(w.data(), s.M, s.C, s.H, s.W, in.data(), out.data() + 1, ep);
    EXPECT_EQ(out.front(), kCanary);
    EXPECT_EQ(out.back(), kCanary);
    return std::vector<float>(out.begin() + 1, out.end() - 1);
}

// Folded batch norm (scales and biases of a few different values) with leaky, for up to `filters` filters.
struct FoldedLeaky {
    std::vector<float> scale, bias;
    FusedEpilogue ep;
    explicit FoldedLeaky(int filters) : scale(static_cast<size_t>(filters)), bias(static_cast<size_t>(filters)) {
        for (int m = 0; m < filters; ++m) {
            scale[static_cast<size_t>(m)] = .5f + m % 7 * .125f;
            bias[static_cast<size_t>(m)] = -.25f + m % 5 * .0625f;
        }
        ep.scale = scale.data();
        ep.bias = bias.data();
        ep.activation = FusedActivation::kLeaky;
    }
    FoldedLeaky(const FoldedLeaky &) = delete;
    FoldedLeaky &operator=(const FoldedLeaky &) = delete;
};

// Every value of got within `relative` of the largest magnitude of the exact values (a NaN is never within).
inline ::testing::AssertionResult within_of_largest(const std::vector<float> &got, const std::vector<float> &exact,
                                                    float relative) {
    if (got.size() != exact.size())
        return ::testing::AssertionFailure() << got.size() << " values, not " << exact.size();
    float largest = 0;
    for (float v : exact) largest = std::max(largest, std::fabs(v));
    for (size_t i = 0; i < got.size(); ++i)
        if (!(std::fabs(got[i] - exact[i]) <= relative * largest))
            return ::testing::AssertionFailure() << got[i] << " at " << i << " instead of " << exact[i]
                                                 << " (largest magnitude " << largest << ")";
    return ::testing::AssertionSuccess();
}

// For each of `cases` runs, run(c) on one thread, then on 3 and 8 threads: the same bits (`what(c)` names the case
// in a failure). The work items' cut follows the thread count; their arithmetic never may.
template <class Run, class What>
void expect_bits_of_one_thread_on_more(int cases, Run run, What what) {
    for (int c = 0; c < cases; ++c) {
        omp_set_num_threads(1);
        const std::vector<float> want = run(c);
        for (int threads : {3, 8}) {
            omp_set_num_threads(threads);
            EXPECT_TRUE(convtest::same_bits(want, run(c))) << what(c) << ", " << threads << " threads";
        }
    }
}

}  // namespace wintest
