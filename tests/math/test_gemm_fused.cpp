// The layers' fused multiply against a scalar oracle of its arithmetic (one fused multiply-add chain per
// element in increasing k, then scale, bias and activation), bit for bit on the FMA kernels; the plain kernel
// within rounding of it; thread counts and tilings that cannot change a bit.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/cpu_features.h"
#include "math/gemm_fused.h"
#include "test_gemm_util.h"

namespace {
namespace qxt_math_test_gemm_fused {

using qx_test::Canvas;
using qx_test::random_floats;
using qx_test::same_bits;

struct Shape {
    int M, N, K;
};

// Ragged sizes around both kernels' tiles (8 x 48 and 4 x 24), depths across the depth blocks (128 and 256),
// an empty depth, a single column; last panels one and two vectors wide, ragged, over several depth blocks (their
// kernel reads the zero-padded panel whole and must store only the valid columns).
const Shape kShapes[] = {{1, 1, 1},   {3, 5, 0},    {8, 48, 27},   {9, 49, 128}, {7, 47, 129},
                         {13, 100, 300}, {33, 1, 40}, {4, 24, 257}, {70, 169, 64}, {16, 500, 9},
                         {17, 73, 300}, {11, 58, 260},
                         {200, 70, 150}};  // several row tiles: B packed once, shared by them

// A row of the epilogue table: accumulation, then scale, bias and activation.
struct Oracle {
    bool accumulate = false;
    const float *scale = nullptr, *bias = nullptr;
    FusedActivation activation = FusedActivation::kNone;
};

struct Forced {
    FusedKernel kernel;
    const char *name;
};

std::vector<Forced> kernels() {
    const CpuFeatures f = detect_cpu_features();
    std::vector<Forced> out{{FusedKernel::kPlain, "plain"}};
    if (f.fma_avx2) out.push_back({FusedKernel::kAvx2, "avx2"});
    if (f.avx512) out.push_back({FusedKernel::kAvx512, "avx512"});
    return out;
}

void force(FusedKernel k) {
    switch (k) {
        case FusedKernel::kPlain: force_cpu_features(1, 0, 0); break;
        case FusedKernel::kAvx2: force_cpu_features(1, 1, 0); break;
        case FusedKernel::kAvx512: force_cpu_features(1, 1, 1); break;
    }
}

void run_case(const Forced &f, const Shape &s, const Oracle &o, unsigned seed) {
    const int lda = s.K + 3, ldb = s.N + 2, ldc = s.N + 5;
    const std::vector<float> A = random_floats((size_t)s.M * lda + 1, seed);
    const std::vector<float> B = random_floats((size_t)std::max(s.K, 1) * ldb + 1, seed + 1);
    Canvas got(s.M, ldc, seed + 2), want(s.M, ldc, seed + 2);
    FusedEpilogue ep;
    ep.scale = o.scale;
    ep.bias = o.bias;
    ep.activation = o.activation;
    const bool with_epilogue = o.scale || o.bias || o.activation != FusedActivation::kNone;
    gemm_fused(s.M, s.N, s.K, A.data(), lda, B.data(), ldb, got.c(), ldc, o.accumulate,
               with_epilogue ? &ep : nullptr);
    const bool fma = f.kernel != FusedKernel::kPlain;
    qx_test::fused_oracle(s.M, s.N, s.K, A.data(), lda, B.data(), ldb, want.c(), ldc, o.accumulate, &ep, fma);
    ASSERT_TRUE(got.canaries_intact()) << f.name << " M=" << s.M << " N=" << s.N << " K=" << s.K;
    if (fma) {
        EXPECT_TRUE(same_bits(got.all(), want.all())) << f.name << " M=" << s.M << " N=" << s.N << " K=" << s.K;
        return;
    }
    // The plain kernel rounds each product: the same sums within rounding of K terms.
    for (size_t i = 0; i < got.all().size(); ++i)
        ASSERT_NEAR(got.all()[i], want.all()[i], 1e-5f * (1 + s.K)) << f.name << " at " << i;
}

class FusedGemm : public ::testing::Test {
  protected:
    void TearDown() override { force_cpu_features(-1, -1, -1); }
};

TEST_F(FusedGemm, EveryKernelMatchesTheFmaChainOnRaggedShapes) {
    const std::vector<float> scale = random_floats(256, 91), bias = random_floats(256, 92);  // rows of any shape
    const Oracle epilogues[] = {
        {},
        {true, nullptr, nullptr, FusedActivation::kNone},
        {false, nullptr, bias.data(), FusedActivation::kLeaky},
        {false, scale.data(), bias.data(), FusedActivation::kRelu},
        {true, scale.data(), nullptr, FusedActivation::kLeaky},
    };
    for (const Forced &f : kernels()) {
        force(f.kernel);
        ASSERT_EQ(gemm_fused_kernel(), f.kernel);
        unsigned seed = 1;
        for (const Shape &s : kShapes)
            for (const Oracle &o : epilogues) run_case(f, s, o, seed += 3);
    }
}

// The custom activation sees every element of C once, after scale and bias.
TEST_F(FusedGemm, CustomActivationSeesEveryFinishedElementOnce) {
    const Shape s{19, 70, 140};
    const std::vector<float> A = random_floats((size_t)s.M * s.K, 5), B = random_floats((size_t)s.K * s.N, 6);
    const std::vector<float> bias = random_floats(s.M, 7);
    std::vector<float> got((size_t)s.M * s.N), want(got.size());
    FusedEpilogue ep;
    ep.bias = bias.data();
    ep.activation = FusedActivation::kCustom;
    ep.apply = [](float *v, int n, void *) {
        for (int i = 0; i < n; ++i) v[i] = v[i] * 2 + 1000;
    };
    gemm_fused(s.M, s.N, s.K, A.data(), s.K, B.data(), s.N, got.data(), s.N, false, &ep);
    FusedEpilogue plain;
    plain.bias = bias.data();
    gemm_fused(s.M, s.N, s.K, A.data(), s.K, B.data(), s.N, want.data(), s.N, false, &plain);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i] * 2 + 1000) << i;
}

TEST_F(FusedGemm, ThreadCountsGiveTheSameBits) {
    const int saved = omp_get_max_threads();
    const Shape s{96, 700, 300};
    const std::vector<float> A = random_floats((size_t)s.M * s.K, 11), B = random_floats((size_t)s.K * s.N, 12);
    const std::vector<float> bias = random_floats(s.M, 13);
    FusedEpilogue ep;
    ep.bias = bias.data();
    ep.activation = FusedActivation::kLeaky;
    for (const Forced &f : kernels()) {
        force(f.kernel);
        std::vector<float> first;
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            std::vector<float> c((size_t)s.M * s.N, 7.0f);
            gemm_fused(s.M, s.N, s.K, A.data(), s.K, B.data(), s.N, c.data(), s.N, false, &ep);
            if (first.empty()) first = c;
            EXPECT_TRUE(same_bits(c, first)) << f.name << " threads=" << threads;
        }
    }
    omp_set_num_threads(saved);
}

// Every other float of a row, exactly as many as asked, never reading past the last one it needs (the source
// ends right there: AddressSanitizer would see an overrun).
TEST_F(FusedGemm, GatherStride2TakesEveryOtherFloatAndStopsAtTheLast) {
    for (const Forced &f : kernels()) {
        force(f.kernel);
        for (int n = 1; n <= 40; ++n) {
            const std::vector<float> src = random_floats(static_cast<size_t>(2 * n - 1), n);
            std::vector<float> dst(static_cast<size_t>(n) + 1, -7.f);
            gather_stride2(dst.data(), src.data(), n);
            for (int t = 0; t < n; ++t) ASSERT_EQ(dst[t], src[2 * t]) << f.name << " n " << n << " t " << t;
            ASSERT_EQ(dst[n], -7.f) << f.name << " wrote past n = " << n;
        }
    }
}

// The transposing packs of the weight gradient: whole 16 x 16 (AVX2: 8 x 8) blocks and a ragged tail of depths, a
// row stride wider than the depth, and a panel wider than the block whose other columns they leave alone.
TEST_F(FusedGemm, TransposedPackPutsRowCOfTheSourceInColumnC) {
    struct Packer {
        const char *name;
        bool usable;
        int columns;
        void (*pack)(const float *, long, int, int, float *);
    };
    const Packer packers[] = {{"AVX-512", cpu_has_avx512() != 0, 16, pack_transposed16_avx512},
                              {"AVX2", cpu_has_fma_avx2() != 0, 8, pack_transposed8_avx2}};
    constexpr int kNr = 48;
    for (const Packer &p : packers) {
        if (!p.usable) continue;
        for (int kc : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 48, 100}) {
            const long lds = kc + 5;
            const std::vector<float> src = random_floats(static_cast<size_t>(p.columns * lds), kc + 3);
            std::vector<float> out(static_cast<size_t>(std::max(kc, 1)) * kNr, -7.f);
            p.pack(src.data(), lds, kc, kNr, out.data());
            for (int k = 0; k < kc; ++k)
                for (int c = 0; c < kNr; ++c) {
                    const float want = c < p.columns ? src[static_cast<size_t>(c * lds + k)] : -7.f;
                    ASSERT_EQ(out[static_cast<size_t>(k) * kNr + c], want)
                        << p.name << ": kc " << kc << " k " << k << " c " << c;
                }
        }
    }
}

// The last columns of a product taken by rows in vectors from A stored transposed: the FMA chain of every element,
// so the bits of the register tiles, over whole passes of 64 rows and a ragged last vector of rows, one to seven
// columns after a tiled part (or none), and a depth of zero.
TEST_F(FusedGemm, ColumnsFromTransposedAGiveTheTileChain) {
    if (!cpu_has_fma_avx2()) GTEST_SKIP() << "AVX2 and FMA only";
    struct Case {
        int M, N, n0, K;
    };
    const Case cases[] = {{512, 169, 168, 256}, {77, 13, 8, 33}, {64, 7, 0, 5}, {130, 676, 672, 40}, {9, 3, 1, 0}};
    unsigned seed = 50;
    for (const Case &c : cases)
        for (bool accumulate : {false, true}) {
            const int lda = c.K + 3, ldat = c.M + 3, ldb = c.N + 2, ldc = c.N + 5;
            const std::vector<float> A = random_floats((size_t)c.M * lda + 1, seed++);
            const std::vector<float> B = random_floats((size_t)std::max(c.K, 1) * ldb + 1, seed++);
            std::vector<float> At((size_t)std::max(c.K, 1) * ldat + 1);
            for (int i = 0; i < c.M; ++i)
                for (int k = 0; k < c.K; ++k) At[(size_t)k * ldat + i] = A[(size_t)i * lda + k];
            Canvas got(c.M, ldc, seed), want(c.M, ldc, seed);
            ++seed;
            force(FusedKernel::kAvx2);
            if (c.n0 > 0) gemm_fused(c.M, c.n0, c.K, A.data(), lda, B.data(), ldb, got.c(), ldc, accumulate, nullptr);
            gemm_fused_columns_at_avx2(c.M, c.N, c.n0, c.K, At.data(), ldat, B.data(), ldb, got.c(), ldc, accumulate);
            force_cpu_features(-1, -1, -1);
            FusedEpilogue none;
            qx_test::fused_oracle(c.M, c.N, c.K, A.data(), lda, B.data(), ldb, want.c(), ldc, accumulate, &none, true);
            ASSERT_TRUE(got.canaries_intact()) << "M=" << c.M << " N=" << c.N;
            EXPECT_TRUE(same_bits(got.all(), want.all()))
                << "M=" << c.M << " N=" << c.N << " from " << c.n0 << " K=" << c.K << " accumulate " << accumulate;
        }
}

}  // namespace qxt_math_test_gemm_fused
}  // namespace
