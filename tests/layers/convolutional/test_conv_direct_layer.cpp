// The convolution's forward with the direct path for few-channel and stride-2 layers: within 1e-4 of the
// reference, and the same bits on every thread count; shapes the direct path does not take (dilation, unequal
// strides) fall back and still match.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/cpu_features.h"
#include "layers/convolutional/convolutional_layer.h"
#include "test_conv_util.h"

namespace {
namespace qxt_layers_convolutional_test_conv_direct_layer {

using namespace convtest;

// batch c h w n groups size sx sy dil pad
const LayerCase kCases[] = {
    {{2, 3, 19, 21, 8, 1, 3, 1, 1, 1, 1}, MISH, 1, "3 channels, 8 filters, stride 1, batch 2, batch norm"},
    {{1, 3, 19, 21, 16, 1, 3, 1, 1, 1, 1}, LEAKY, 1, "3 channels, 16 filters, stride 1: packed columns"},
    {{1, 3, 33, 31, 13, 1, 3, 2, 2, 1, 1}, LEAKY, 1, "3 channels, stride 2, odd sizes"},
    {{2, 1, 16, 15, 8, 1, 3, 2, 2, 1, 0}, RELU, 0, "1 channel, stride 2, no padding, batch 2"},
    {{1, 8, 14, 13, 12, 2, 3, 1, 1, 1, 1}, SWISH, 0, "groups of 4 channels"},
    {{2, 12, 17, 15, 12, 12, 3, 2, 2, 1, 1}, LEAKY, 1, "depth-wise, stride 2, batch 2"},
    {{1, 32, 7, 200, 24, 1, 3, 2, 2, 1, 1}, LEAKY, 1, "32 channels, stride 2, 100 columns"},
    {{2, 16, 5, 193, 20, 1, 3, 2, 2, 1, 1}, LOGISTIC, 0, "16 channels, stride 2, 97 columns, batch 2"},
    {{1, 32, 20, 18, 24, 1, 3, 2, 2, 1, 1}, LEAKY, 1, "32 channels, stride 2, narrow rows stay packed"},
    {{1, 4, 12, 12, 6, 1, 5, 1, 1, 1, 2}, TANH, 0, "5x5, 4 channels"},
    {{1, 3, 15, 14, 6, 1, 3, 1, 1, 2, 2}, LEAKY, 0, "dilation 2 falls back"},
    {{1, 3, 16, 13, 7, 1, 3, 2, 1, 1, 1}, LEAKY, 1, "unequal strides fall back"},
    {{1, 3, 10, 10, 5, 1, 3, 3, 3, 1, 1}, LINEAR, 0, "stride 3 falls back"},
    {{1, 64, 4, 3, 40, 1, 1, 1, 1, 1, 0}, LEAKY, 1, "1x1 with few columns"},
    {{2, 128, 5, 5, 96, 1, 1, 1, 1, 1, 0}, MISH, 0, "1x1 with few columns, batch 2"},
};

// One layer object serves both the direct and the reference forward of a case, so their parameters
// are identical and any difference comes from the path taken.
layer build(const LayerCase &c) { return build_seeded_layer(c.s, c.a, c.bn, 41); }

// The flag picks the path: true runs the reference, false the forward under test. The result comes
// back by value, so it survives the next forward on the same layer.
std::vector<float> forward(layer &l, std::vector<float> &x, bool reference) { return forward_outputs(l, x, reference); }

class ConvDirectLayer : public ::testing::Test {
  protected:
    // Runs after a failed test as well, so a forced instruction-set family does not carry over
    // into the next test.
    void TearDown() override { force_cpu_features(-1, -1, -1); }
};

// Within 1e-4 of the largest output magnitude of the reference.
void expect_close(const std::vector<float> &got, const std::vector<float> &want, const std::string &what) {
    // A size mismatch must stop here, because the loop below indexes both vectors by the size of
    // got.
    ASSERT_EQ(got.size(), want.size()) << what;
    // One absolute tolerance is used for the whole output, so values near zero are not held to a
    // tiny relative error. A largest magnitude of 5 allows 5e-4 everywhere, while an all-zero
    // reference demands exact equality.
    float largest = 0;
    for (float v : want) largest = std::max(largest, std::fabs(v));
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4f * largest) << what << " at " << i;
}

TEST_F(ConvDirectLayer, MatchesTheReference) {
    for (const LayerCase &c : kCases) {
        OwnedLayer l(build(c));
        // inputs counts one image, so the first case needs 2 * 3 * 19 * 21 = 2394 values. The cast
        // makes the product size_t.
        auto x = random_vector((size_t)c.s.batch * l->inputs, 45);
        // C++ leaves the order of these two forward calls open, so neither path may depend on what
        // the other left in the layer.
        expect_close(forward(l.l, x, false), forward(l.l, x, true), c.what);
    }
}

TEST_F(ConvDirectLayer, ThreadCountsGiveTheSameBits) {
    // The OpenMP thread count outlives the test, so it is saved here and put back at the end.
    const int saved = omp_get_max_threads();
    // In the 1x1 rows a column is one spatial position: 13 * 13 = 169 and 7 * 6 = 42.
    const LayerCase cases[] = {
        {{2, 3, 70, 66, 16, 1, 3, 2, 2, 1, 1}, LEAKY, 1, "3 channels, stride 2, batch 2"},
        {{1, 3, 64, 61, 12, 1, 3, 1, 1, 1, 1}, MISH, 1, "3 channels, 12 filters, stride 1"},
        {{1, 64, 26, 26, 64, 1, 3, 2, 2, 1, 1}, LEAKY, 1, "64 channels, stride 2"},
        {{1, 32, 16, 210, 40, 1, 3, 2, 2, 1, 1}, MISH, 1, "32 channels, stride 2, wide rows"},
        {{1, 128, 13, 13, 128, 1, 1, 1, 1, 1, 0}, LEAKY, 1, "1x1, 169 columns"},
        {{1, 256, 7, 6, 96, 1, 1, 1, 1, 1, 0}, LINEAR, 0, "1x1, 42 columns"},
    };
    for (const LayerCase &c : cases) {
        OwnedLayer l(build(c));
        auto x = random_vector((size_t)c.s.batch * l->inputs, 46);
        std::vector<float> first;
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            const std::vector<float> got = forward(l.l, x, false);
            // The list starts with one thread, so the single-threaded result becomes the baseline
            // and the runs with 3 and 8 threads are held to it.
            if (first.empty()) first = got;
            // Exact float equality, with no tolerance. A non-fatal check lets the test reach the
            // line that restores the thread count.
            EXPECT_EQ(got, first) << c.what << " threads=" << threads;
        }
    }
    omp_set_num_threads(saved);
}

// The epilogue's vector activations, looked up once per pass, match the reference's scalar routines, outputs and
// kept inputs alike, on every instruction-set family (the family forced before the pass is the one used).
TEST_F(ConvDirectLayer, VectorActivationsLookedUpOncePerPassMatchTheReference) {
    const LayerCase cases[] = {
        {{2, 3, 21, 35, 8, 1, 3, 1, 1, 1, 1}, MISH, 1, "3 channels, 8 filters, stride 1, batch 2"},
        {{1, 3, 33, 29, 13, 1, 3, 2, 2, 1, 1}, SWISH, 0, "3 channels, stride 2, odd sizes"},
        {{1, 32, 7, 200, 24, 1, 3, 2, 2, 1, 1}, LOGISTIC, 1, "32 channels, stride 2, wide rows"},
        {{1, 16, 9, 11, 40, 1, 1, 1, 1, 1, 0}, MISH, 0, "1x1 through the fused multiply"},
    };
    const CpuFeatures f = detect_cpu_features();
    for (const LayerCase &c : cases) {
        OwnedLayer l(build(c));
        auto x = random_vector((size_t)c.s.batch * l->inputs, 47, -4.f, 4.f);
        for (int family = 0; family < 3; ++family) {
            // Families the processor lacks are skipped, since forcing them would execute
            // instructions it cannot run.
            if ((family == 1 && !f.fma_avx2) || (family == 2 && !f.avx512)) continue;
            // Family 0 forces the flags 0, 0, 0, family 1 forces 1, 1, 0 and family 2 forces 1, 1,
            // 1.
            force_cpu_features(family > 0 ? 1 : 0, family > 0 ? 1 : 0, family == 2 ? 1 : 0);
            const std::vector<float> want = forward(l.l, x, true);
            expect_close(forward(l.l, x, false), want, std::string(c.what) + " family " + std::to_string(family));
        }
        // Lifted before the next case, so that its layer is not built under the last forced
        // family.
        force_cpu_features(-1, -1, -1);
    }
}

}  // namespace qxt_layers_convolutional_test_conv_direct_layer
}  // namespace
