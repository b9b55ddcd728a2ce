// The stride-2 direct convolution over weights packed per block of filters: the packing's layout on a worked
// example, and the packed kernels against the direct convolution's chain written out (each output one chain of
// multiply-adds over (channel, ky, kx) in increasing order from zero, fused on the FMA kernels), bit for bit, on
// every kernel family and thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <string>
#include <vector>

#include "core/cpu_features.h"
#include "math/conv/conv_direct.h"
#include "math/conv/conv_stride2.h"
#include "test_conv_util.h"

namespace {
namespace qxt_math_conv_test_conv_stride2 {

using convtest::direct_conv_shape;

DirectConvShape shape(int c, int h, int w, int filters, int size, int pad) {
    return direct_conv_shape(c, h, w, filters, size, 2, pad);
}

struct Case {
    DirectConvShape s;
    FusedActivation a;  // kLeaky in registers, or kCustom
    const char *what;
};

// Filter counts that split unevenly into register blocks, rows of 1, 2 and 3 vectors, depth past one block.
const Case kCases[] = {
    {shape(5, 9, 30, 37, 3, 1), FusedActivation::kLeaky, "5 channels, 37 filters, 15 columns"},
    {shape(8, 7, 64, 13, 3, 1), FusedActivation::kCustom, "8 channels, 13 filters, 32 columns"},
    {shape(6, 5, 97, 50, 3, 1), FusedActivation::kLeaky, "6 channels, 50 filters, 49 columns"},
    {shape(6, 4, 211, 20, 3, 1), FusedActivation::kCustom, "custom activation over rows of several blocks"},
    {shape(17, 6, 21, 9, 3, 0), FusedActivation::kCustom, "17 channels (depth past 128 taps), no padding"},
    {shape(7, 8, 11, 5, 5, 2), FusedActivation::kLeaky, "5x5, pad 2"},
    {shape(9, 1, 40, 25, 3, 1), FusedActivation::kCustom, "one input row"},
};

using Conv = convtest::DirectConv;

class ConvStride2 : public ::testing::Test {
  protected:
    void TearDown() override { force_cpu_features(-1, -1, -1); }
};

TEST_F(ConvStride2, PacksEachBlockOfFiltersTapByTap) {
    // 5 filters of 3 taps in blocks of at most 2: blocks of 2, 2 and 1; weight (f, k) = 10 f + k.
    std::vector<float> w(15), out(15, -1.f);
    for (int f = 0; f < 5; ++f)
        for (int k = 0; k < 3; ++k) w[(size_t)f * 3 + k] = 10.f * f + k;
    pack_stride2_weights(w.data(), 5, 3, 2, out.data());
    const std::vector<float> want{0, 10, 1, 11, 2, 12, 20, 30, 21, 31, 22, 32, 40, 41, 42};
    EXPECT_EQ(out, want);
    EXPECT_EQ(stride2_filter_block(32, 24), 16);
    EXPECT_EQ(stride2_filter_block(37, 24), 19);
    EXPECT_EQ(stride2_filter_block(12, 12), 12);
}

TEST_F(ConvStride2, GivesTheChainOnEveryKernelFamily) {
    const CpuFeatures f = detect_cpu_features();
    struct Family {
        int avx, fma, avx512;
        const char *name;
    };
    std::vector<Family> families{{1, 0, 0, "plain"}};
    if (f.fma_avx2) families.push_back({1, 1, 0, "avx2"});
    if (f.avx512) families.push_back({1, 1, 1, "avx512"});
    unsigned seed = 300;
    for (const Case &c : kCases) {
        ASSERT_TRUE(conv_direct_supported(c.s)) << c.what;
        Conv run(c.s, c.a, seed += 10);
        for (const Family &fam : families) {
            force_cpu_features(fam.avx, fam.fma, fam.avx512);
            const bool fused = std::string(fam.name) != "plain";
            EXPECT_EQ(run.out(c.s), convtest::direct_fma_chain(c.s, run.w, run.x, run.ep, fused))
                << c.what << " on " << fam.name;
        }
    }
}

TEST_F(ConvStride2, ThreadCountsGiveTheSameBits) {
    const int saved = omp_get_max_threads();
    for (const DirectConvShape &s : {shape(24, 40, 31, 70, 3, 1), shape(12, 37, 200, 33, 3, 1)}) {
        Conv run(s, FusedActivation::kCustom, 77);
        std::vector<float> first;
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            const std::vector<float> got = run.out(s);
            if (first.empty()) first = got;
            EXPECT_EQ(got, first) << s.channels << " channels, threads=" << threads;
        }
    }
    omp_set_num_threads(saved);
}

}  // namespace qxt_math_conv_test_conv_stride2
}  // namespace
