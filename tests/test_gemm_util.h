// Shared helpers of the multiply tests: random data, C inside canaries, the documented arithmetic as an oracle.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/cpu_features.h"

namespace qx_test {

// Floats in [-2, 2) with full mantissas, so that every rounding step shows.
inline std::vector<float> random_floats(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    std::vector<float> v(n);
    for (float &x : v) x = dist(gen);
    return v;
}

inline bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// rows x ld floats of C with canary rows before and after; c() points at element (0, 0).
class Canvas {
  public:
    static constexpr int kGuard = 16;
    static constexpr float kCanary = -12345.5f;
    Canvas(int rows, int ld, unsigned seed) : inner_(static_cast<std::size_t>(rows) * ld) {
        data_.assign(inner_ + 2 * kGuard, kCanary);
        const std::vector<float> v = random_floats(inner_, seed);
        std::copy(v.begin(), v.end(), c());
    }
    float *c() { return data_.data() + kGuard; }
    const std::vector<float> &all() const { return data_; }
    bool canaries_intact() const {
        for (int i = 0; i < kGuard; ++i)
            if (data_[i] != kCanary || data_[kGuard + inner_ + i] != kCanary) return false;
        return true;
    }

  private:
    std::size_t inner_;
    std::vector<float> data_;
};

// The documented arithmetic, written out plainly: BETA scaling unless BETA == 1; then per element the K
// products (ALPHA * a) * b in increasing k, added to C one by one, or (B transposed) summed from zero and
// added once.
inline void oracle_gemm(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B,
                        int ldb, float BETA, float *C, int ldc) {
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) {
            float &c = C[static_cast<std::size_t>(i) * ldc + j];
            if (BETA != 1) c *= BETA;
            float s = 0;
            for (int k = 0; k < K; ++k) {
                const float a = ALPHA * (TA ? A[static_cast<std::size_t>(k) * lda + i] : A[static_cast<std::size_t>(i) * lda + k]);
                const float b = TB ? B[static_cast<std::size_t>(j) * ldb + k] : B[static_cast<std::size_t>(k) * ldb + j];
                const float p = a * b;
                if (TB)
                    s += p;
                else
                    c += p;
            }
            if (TB) c += s;
        }
}

struct FeatureSet {
    int avx, fma_avx2, avx512;
    std::string name() const {
        return avx512 ? "avx512" : fma_avx2 ? "fma_avx2" : avx ? "avx" : "plain";
    }
};

// Every feature combination this processor can run, from plain up to what it has.
inline std::vector<FeatureSet> supported_feature_sets() {
    const CpuFeatures f = detect_cpu_features();
    std::vector<FeatureSet> sets{{0, 0, 0}};
    if (f.avx) sets.push_back({1, 0, 0});
    if (f.fma_avx2) sets.push_back({1, 1, 0});
    if (f.avx512) sets.push_back({1, 1, 1});
    return sets;
}

}  // namespace qx_test
