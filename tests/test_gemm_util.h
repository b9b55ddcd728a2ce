// Shared helpers of the multiply tests: random data, C inside canaries, the documented arithmetic as an oracle,
// and the fused multiply's cases, kernel families and arithmetic.
#pragma once

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/cpu_features.h"
#include "math/gemm_fused.h"

namespace qx_test {

// Floats in [-2, 2) with full mantissas, so that every rounding step shows.
std::vector<float> random_floats(std::size_t n, unsigned seed);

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
void oracle_gemm(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B,
                 int ldb, float BETA, float *C, int ldc);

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

// The fused multiply's kernel families on this processor, as the features that select them: plain (AVX without
// FMA), AVX2 with FMA, AVX-512.
inline std::vector<FeatureSet> fused_kernel_families() {
    const CpuFeatures f = detect_cpu_features();
    std::vector<FeatureSet> sets{{1, 0, 0}};
    if (f.fma_avx2) sets.push_back({1, 1, 0});
    if (f.avx512) sets.push_back({1, 1, 1});
    return sets;
}

inline void force_features(const FeatureSet &f) { force_cpu_features(f.avx, f.fma_avx2, f.avx512); }

// A fused-multiply case: A (M x K), B (K x N) and a starting C (M x N), each row followed by a gap (row strides
// past the widths), which a kernel walking by the width instead of the stride would read or write. A, B and C come
// from three seeds in a row from `seed`, which is moved past them.
struct PaddedCase {
    int M, N, K, lda, ldb, ldc;
    std::vector<float> A, B, C;
};
inline PaddedCase padded_case(int M, int N, int K, int lda, int ldb, int ldc, unsigned &seed) {
    PaddedCase c{M, N, K, lda, ldb, ldc, {}, {}, {}};
    c.A = random_floats(static_cast<std::size_t>(M) * lda, seed++);
    c.B = random_floats(static_cast<std::size_t>(K) * ldb, seed++);
    c.C = random_floats(static_cast<std::size_t>(M) * ldc, seed++);
    return c;
}

// K rows of B with a row stride of ldb whose array ends at the last row's last column, so that AddressSanitizer sees
// any read past it.
inline std::vector<float> rows_ending_at_last_column(int K, int N, int ldb, unsigned seed) {
    return random_floats(static_cast<std::size_t>(K - 1) * ldb + N, seed);
}

// Scale and bias per row (from seed and seed + 1) for up to `rows` rows, then an activation: the epilogue of a layer
// with batch normalization folded in.
struct RowEpilogue {
    std::vector<float> scale, bias;
    FusedEpilogue ep;
    RowEpilogue(int rows, unsigned seed, FusedActivation activation)
        : scale(random_floats(rows, seed)), bias(random_floats(rows, seed + 1)) {
        ep.scale = scale.data();
        ep.bias = bias.data();
        ep.activation = activation;
    }
    RowEpilogue(const RowEpilogue &) = delete;
    RowEpilogue &operator=(const RowEpilogue &) = delete;
};

// The fused multiply's arithmetic written out plainly: each element a chain from zero (or C when accumulating) over
// k increasing, each step one fused multiply-add (or with `fused` false a rounded product, then the sum); then scale,
// bias and leaky or relu as `ep` has them (null: none). A custom activation is left to the caller.
void fused_oracle(int M, int N, int K, const float *A, int lda, const float *B, int ldb, float *C, int ldc,
                  bool accumulate, const FusedEpilogue *ep, bool fused = true);

// The case's C after the fused kernels' chain of every element and the epilogue; the gaps keep C's values.
inline std::vector<float> fma_chain(const PaddedCase &c, bool accumulate, const FusedEpilogue *ep) {
    std::vector<float> out = c.C;
    fused_oracle(c.M, c.N, c.K, c.A.data(), c.lda, c.B.data(), c.ldb, out.data(), c.ldc, accumulate, ep);
    return out;
}

// The fused multiply of A (M x K, rows of K) and B into C of row stride ldc inside canaries (C drawn from
// canvas_seed): the whole canvas, the canaries checked.
inline std::vector<float> fused_on_canvas(int M, int N, int K, const std::vector<float> &A, const std::vector<float> &B,
                                          int ldb, int ldc, bool accumulate, const FusedEpilogue *ep,
                                          unsigned canvas_seed, const char *what) {
    Canvas C(M, ldc, canvas_seed);
    gemm_fused(M, N, K, A.data(), K, B.data(), ldb, C.c(), ldc, accumulate, ep);
    EXPECT_TRUE(C.canaries_intact()) << what;
    return C.all();
}

// The case's product through gemm_fused_packed, A as it lies and packed whole, storing and accumulating, on 1, 3
// and 8 threads: the bits of the fused multiply-add chain every time (the gaps of C kept).
inline void expect_fma_chain(const PaddedCase &p, const FusedEpilogue *ep, const char *what) {
    FusedPackedA kept;
    gemm_fused_pack_a(p.M, p.K, p.A.data(), p.lda, kept);
    for (bool accumulate : {false, true}) {
        const std::vector<float> want = fma_chain(p, accumulate, ep);
        for (bool packed_a : {false, true})
            for (int threads : {1, 3, 8}) {
                omp_set_num_threads(threads);
                std::vector<float> c = p.C;
                gemm_fused_packed(p.M, p.N, p.K, p.A.data(), p.lda, packed_a ? &kept : nullptr, p.B.data(), p.ldb,
                                  c.data(), p.ldc, accumulate, ep);
                EXPECT_TRUE(same_bits(c, want))
                    << what << " accumulate=" << accumulate << " packed A=" << packed_a << " threads=" << threads;
            }
    }
}

}  // namespace qx_test
