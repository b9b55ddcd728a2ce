// The convolution's fused forward against its reference (the exported multiply with separate batch-norm, bias
// and activation passes): within 1e-4 of the largest output magnitude over a table of layer shapes, on every
// kernel family, and bit-identical over thread counts.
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
namespace qxt_layers_convolutional_test_conv_fused {

using namespace convtest;

// batch c h w n groups size sx sy dil pad
const LayerCase kCases[] = {
    {{2, 3, 17, 15, 16, 1, 3, 1, 1, 1, 1}, LEAKY, 1, "3-channel input, odd sizes, batch 2, batch norm"},
    {{1, 3, 20, 20, 8, 1, 3, 2, 2, 1, 1}, LEAKY, 0, "stride 2"},
    {{1, 8, 13, 13, 24, 1, 1, 1, 1, 1, 0}, LINEAR, 0, "1x1 on the input"},
    {{2, 6, 9, 11, 10, 1, 1, 1, 1, 1, 0}, MISH, 1, "1x1, mish keeps its input"},
    {{1, 8, 12, 10, 12, 4, 3, 1, 1, 1, 1}, SWISH, 0, "groups"},
    {{2, 8, 10, 10, 8, 8, 3, 1, 1, 1, 1}, LOGISTIC, 0, "depth-wise"},
    {{1, 4, 15, 14, 6, 1, 3, 1, 1, 2, 1}, RELU, 0, "dilation 2"},
    {{1, 5, 16, 13, 7, 1, 5, 2, 1, 1, 2}, TANH, 1, "5x5, unequal strides"},
    {{1, 4, 7, 9, 9, 1, 3, 3, 2, 1, 0}, NORMALIZE_CHANNELS, 0, "no padding, normalize channels"},
    {{1, 64, 9, 9, 70, 1, 3, 1, 1, 1, 1}, LEAKY, 1, "deep: several depth blocks"},
    {{1, 3, 6, 6, 2, 1, 1, 1, 1, 1, 1}, HARD_MISH, 0, "1x1 with padding unrolls"},
    {{2, 40, 17, 18, 36, 1, 3, 1, 1, 1, 1}, MISH, 1, "Winograd, odd sizes, batch 2"},
    {{1, 32, 16, 16, 32, 1, 3, 1, 1, 1, 1}, LEAKY, 0, "Winograd, smallest that pays"},
};

// Each case gets its own layer, and every forward of that case runs on it, so the parameters are
// the same for the reference and all families.
layer build(const LayerCase &c) { return build_seeded_layer(c.s, c.a, c.bn, 31); }

std::vector<float> forward(layer &l, std::vector<float> &x, bool reference) { return forward_outputs(l, x, reference); }

// The tolerance scales with the largest reference magnitude rather than with each element. If that
// is 20, every element may differ by 0.002; if the reference is all zeros, nothing may differ.
void expect_close(const std::vector<float> &got, const std::vector<float> &want, const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    float largest = 0;
    for (float v : want) largest = std::max(largest, std::fabs(v));
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 1e-4f * largest) << what << " at " << i;
}

// The three flags are handed to force_cpu_features in this order. The name is more than a label:
// the family test compares it with "avx2" and "avx512" to pick the results it checks bit for bit,
// so renaming an entry would silently drop that check.
struct Family {
    int avx, fma_avx2, avx512;
    const char *name;
};

// The plain entry is always present, and the wider ones are added only where the processor reports
// them. The same tests therefore cover one to three families, depending on the machine.
std::vector<Family> families() {
    const CpuFeatures f = detect_cpu_features();
    std::vector<Family> out{{1, 0, 0, "plain"}};
    if (f.fma_avx2) out.push_back({1, 1, 0, "avx2"});
    if (f.avx512) out.push_back({1, 1, 1, "avx512"});
    return out;
}

class ConvFused : public ::testing::Test {
  protected:
    // Both family tests leave their last family forced when their loops end, so the override is
    // lifted here.
    void TearDown() override { force_cpu_features(-1, -1, -1); }
};

TEST_F(ConvFused, MatchesTheReferenceOnEveryKernelFamily) {
    for (const LayerCase &c : kCases) {
        OwnedLayer l(build(c));
        auto x = random_vector((size_t)c.s.batch * l->inputs, 35);
        // The previous case ends with its last family still forced. The override is lifted so that
        // the reference runs under the same conditions for each case.
        force_cpu_features(-1, -1, -1);
        // Computed once per case and shared, so all families are measured against the same
        // numbers.
        const std::vector<float> want = forward(l.l, x, true);
        std::vector<float> avx2, avx512;
        for (const Family &f : families()) {
            force_cpu_features(f.avx, f.fma_avx2, f.avx512);
            const std::vector<float> got = forward(l.l, x, false);
            expect_close(got, want, std::string(c.what) + " on " + f.name);
            // Kept for the bitwise comparison after the loop; a family that did not run leaves its
            // vector empty.
            if (std::string(f.name) == "avx2") avx2 = got;
            if (std::string(f.name) == "avx512") avx512 = got;
        }
        // Both FMA kernels run the same chain per element.
        if (!avx2.empty() && !avx512.empty()) {
            // Holds only where both families ran. The plain family is left out of the exact check
            // and is bound by the tolerance alone.
            EXPECT_EQ(avx2, avx512) << c.what;
        }
    }
}

// In training the batch statistics come from the whole output; the fused multiply then leaves normalization,
// bias and activation to their passes.
TEST_F(ConvFused, TrainingWithBatchStatisticsMatchesTheReference) {
    // Only the batch size is read from this record. The layer below spells out its own figures, so
    // a change to the batch must be made in both places.
    const LayerCase c{{2, 4, 9, 8, 6, 2, 3, 1, 1, 1, 1}, LEAKY, 1, "training"};
    CaptureStderr();
    CaptureStdout();
    // Built directly instead of through build, with the train argument, the last one, set to 1.
    OwnedLayer l(make_convolutional_layer(2, 1, 9, 8, 4, 6, 2, 3, 1, 1, 1, 1, LEAKY, 1, 0, 0, 0, 0, 0, 0, nullptr, 0,
                                          0, 1));
    GetCapturedStdout();
    GetCapturedStderr();
    auto x = random_vector((size_t)c.s.batch * l->inputs, 36);
    // workspace_size is in bytes. The extra element covers a remainder lost in the division and
    // keeps the buffer non-empty when the layer asks for none.
    std::vector<float> ws(l->workspace_size / sizeof(float) + 1);
    const size_t n = (size_t)l->outputs * l->batch;
    auto run = [&](bool reference) {
        // A training forward updates the rolling statistics in place. Without this reset the
        // second run would start from the first one's values and the two could not agree.
        std::fill(l->rolling_mean, l->rolling_mean + l->n, 0.f);
        std::fill(l->rolling_variance, l->rolling_variance + l->n, 0.f);
        const network_state st = make_state(x.data(), nullptr, ws.data(), 1);
        if (reference) forward_convolutional_layer_reference(l.l, st);
        else forward_convolutional_layer(l.l, st);
        // The statistics are appended to the output so that one comparison covers both: 2 * 6 * 9
        // * 8 = 864 outputs, then 6 means and 6 variances, 876 values under one shared tolerance.
        std::vector<float> out(l->output, l->output + n);
        out.insert(out.end(), l->rolling_mean, l->rolling_mean + l->n);
        out.insert(out.end(), l->rolling_variance, l->rolling_variance + l->n);
        return out;
    };
    const std::vector<float> want = run(true);
    expect_close(run(false), want, "training forward and its statistics");
}

// Mish, swish and logistic in the output tiles through their vector forms against the reference's scalar
// routines, kept arrays included, on every kernel family.
TEST_F(ConvFused, VectorActivationsMatchTheScalarRoutines) {
    const LayerCase cases[] = {
        {{2, 3, 19, 17, 12, 1, 3, 1, 1, 1, 1}, MISH, 1, "3-channel input, odd sizes, batch 2"},
        {{1, 6, 15, 13, 10, 2, 3, 2, 2, 1, 1}, SWISH, 0, "groups, stride 2"},
        {{1, 5, 14, 11, 7, 1, 3, 1, 1, 2, 2}, LOGISTIC, 1, "dilation 2"},
        {{2, 9, 7, 9, 50, 1, 1, 1, 1, 1, 0}, MISH, 0, "1x1 on the input, batch 2"},
        {{1, 8, 10, 10, 8, 8, 3, 1, 1, 1, 1}, SWISH, 1, "depth-wise"},
        {{1, 4, 13, 12, 5, 1, 5, 1, 2, 1, 2}, LOGISTIC, 0, "5x5, unequal strides"},
    };
    for (const LayerCase &c : cases) {
        OwnedLayer l(build(c));
        // The range spans both signs, so each activation is exercised on either side of zero.
        auto x = random_vector((size_t)c.s.batch * l->inputs, 38, -3.f, 3.f);
        // Undoes the family left by the previous case before the reference is taken.
        force_cpu_features(-1, -1, -1);
        const std::vector<float> want = forward(l.l, x, true);
        for (const Family &f : families()) {
            force_cpu_features(f.avx, f.fma_avx2, f.avx512);
            expect_close(forward(l.l, x, false), want, std::string(c.what) + " on " + f.name);
        }
    }
}

TEST_F(ConvFused, ThreadCountsGiveTheSameBits) {
    // Saved because omp_set_num_threads stays in force for later tests in the same process.
    const int saved = omp_get_max_threads();
    const LayerCase cases[] = {
        {{2, 3, 40, 37, 16, 1, 3, 1, 1, 1, 1}, LEAKY, 1, "3-channel"},
        {{1, 32, 21, 21, 64, 1, 1, 1, 1, 1, 0}, MISH, 0, "1x1"},
        {{1, 16, 30, 30, 16, 16, 3, 2, 2, 1, 1}, LOGISTIC, 0, "depth-wise"},
        {{1, 48, 17, 15, 64, 1, 3, 1, 1, 1, 1}, LEAKY, 1, "Winograd"},
        {{2, 5, 23, 19, 40, 1, 3, 2, 1, 1, 1}, SWISH, 1, "odd sizes, unequal strides, batch 2"},
        {{1, 24, 19, 17, 56, 1, 3, 1, 1, 1, 1}, MISH, 1, "3x3, odd sizes"},
    };
    for (const LayerCase &c : cases) {
        OwnedLayer l(build(c));
        auto x = random_vector((size_t)c.s.batch * l->inputs, 37);
        std::vector<float> first;
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            const std::vector<float> got = forward(l.l, x, false);
            // Filled by the one-thread run, which comes first in the list; that run is then
            // compared with itself and the other two with it.
            if (first.empty()) first = got;
            // Non-fatal on purpose of control flow: a fatal check would return before the thread
            // count is restored.
            EXPECT_EQ(got, first) << c.what << " threads=" << threads;
        }
    }
    omp_set_num_threads(saved);
}

}  // namespace qxt_layers_convolutional_test_conv_fused
}  // namespace
