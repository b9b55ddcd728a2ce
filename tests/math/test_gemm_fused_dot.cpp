// The connected layer's dot product on AVX-512 against the plain loop: the same bits for every length (whole
// blocks of 16 and every tail), with negative zeros, infinities and NaN among the values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/cpu_features.h"
#include "math/gemm_fused.h"

namespace {
namespace qxt_math_test_gemm_fused_dot {

TEST(GemmFusedDot, WideSumsGiveTheBitsOfThePlainLoop) {
    if (!cpu_has_avx512()) GTEST_SKIP() << "needs AVX-512";
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    const int lengths[] = {0, 1, 7, 15, 16, 17, 31, 32, 33, 255, 256, 1000};
    for (int K : lengths) {
        for (int variant = 0; variant < 3; ++variant) {
            std::vector<float> a(K + 16), b(K + 16);
            for (float &x : a) x = value(rng);
            for (float &x : b) x = value(rng);
            if (variant == 1) {  // only negative zeros: the sum's sign must survive the tail
                for (float &x : a) x = -0.0f;
                for (float &x : b) x = 1.0f;
            }
            if (variant == 2 && K > 2) {
                a[K / 2] = std::numeric_limits<float>::infinity();
                b[K - 1] = std::numeric_limits<float>::quiet_NaN();
            }
            const float plain = dot16_plain(a.data(), b.data(), K), wide = dot16_avx512(a.data(), b.data(), K);
            if (std::isnan(plain)) {
                EXPECT_TRUE(std::isnan(wide)) << "K " << K;
            } else {
                EXPECT_EQ(std::memcmp(&plain, &wide, sizeof plain), 0) << "K " << K << " variant " << variant
                                                                        << ": " << plain << " vs " << wide;
            }
        }
    }
}

// The wide loop reads nothing past the K-th value (the tail's loads are masked): the vectors end right there.
TEST(GemmFusedDot, ReadsNoValuePastTheLength) {
    if (!cpu_has_avx512()) GTEST_SKIP() << "needs AVX-512";
    for (int K : {1, 5, 17, 40}) {
        std::vector<float> a(K, 0.5f), b(K, 2.0f);
        EXPECT_EQ(dot16_avx512(a.data(), b.data(), K), static_cast<float>(K)) << K;
    }
}

}  // namespace qxt_math_test_gemm_fused_dot
}  // namespace
