// Training batches of plain 1x1 layers on small maps, with or without batch normalization, convolve their images
// side by side (an image per thread): output, kept arrays and statistics near the reference forward's and the same
// bits on 1, 3 and 8 threads, for batches that do and do not fill the threads and maps on both sides of the size
// limit.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "layers/convolutional/convolutional_layer.h"
#include "test_conv_util.h"
#include "test_threads_restored.h"

namespace {
namespace qxt_layers_convolutional_test_conv_training_1x1 {

using namespace convtest;

// A training forward from zeroed rolling statistics and what it leaves: output, kept activation input, and with
// batch normalization its kept arrays and the batch and rolling statistics, in one array. The output arrays are
// filled with a stale value first, so that an image the pass skipped or wrote twice shows. `reference`: through the
// reference forward.
std::vector<float> training_record(layer &l, std::vector<float> &x, bool reference = false) {
    const size_t total = (size_t)l.outputs * l.batch;
    std::fill(l.output, l.output + total, 7.f);
    if (l.batch_normalize) {
        std::fill(l.rolling_mean, l.rolling_mean + l.n, 0.f);
        std::fill(l.rolling_variance, l.rolling_variance + l.n, 0.f);
        std::fill(l.bn_input, l.bn_input + total, 7.f);
    }
    std::vector<float> ws(l.workspace_size / sizeof(float) + 1);
    const network_state st = make_state(x.data(), nullptr, ws.data(), 1);
    if (reference) forward_convolutional_layer_reference(l, st);
    else forward_convolutional_layer(l, st);
    std::vector<float> out(l.output, l.output + total);
    if (l.activation_input) out.insert(out.end(), l.activation_input, l.activation_input + total);
    if (l.batch_normalize) {
        for (const float *a : {l.bn_input, l.bn_normalized}) out.insert(out.end(), a, a + total);
        for (const float *a : {l.mean, l.variance, l.rolling_mean, l.rolling_variance})
            out.insert(out.end(), a, a + l.n);
    }
    return out;
}

class ConvTraining1x1 : public qxtest::ThreadCountRestored {};

TEST_F(ConvTraining1x1, ImagesSideBySideMatchTheReference) {
    struct Shape {
        int batch, c, hw, n, groups, bn;
        ACTIVATION a;
        const char *what;
    };
    // Batch 8 fills 1, 3 and 8 threads; batch 3 fills 1 and 3 only (8 threads then go image after image).
    const Shape shapes[] = {
        {8, 256, 13, 128, 1, 1, LEAKY, "deep, 13x13 (odd columns), batch 8"},
        {8, 64, 26, 64, 1, 1, LEAKY, "26x26, the largest map taken"},
        {8, 32, 27, 32, 1, 1, LEAKY, "27x27, just above the limit: image after image"},
        {3, 24, 26, 40, 1, 1, MISH, "mish keeps its input, batch 3"},
        {8, 16, 9, 20, 2, 1, LEAKY, "2 groups"},
        {8, 256, 13, 255, 1, 0, LINEAR, "no batch norm, linear (a detection head)"},
        {3, 12, 11, 9, 1, 0, LOGISTIC, "no batch norm, logistic, batch 3"},
        {8, 12, 60, 9, 1, 0, LINEAR, "no batch norm, 60x60: image after image"},
    };
    for (const Shape &s : shapes) {
        OwnedLayer l(quiet_conv_layer({s.batch, s.c, s.hw, s.hw, s.n, s.groups, 1, 1, 1, 1, 0}, s.a, s.bn, 1));
        if (s.bn) {
            const auto scales = random_vector(l->n, 81, .5f, 1.5f), biases = random_vector(l->n, 82, -.5f, .5f);
            std::copy(scales.begin(), scales.end(), l->scales);
            std::copy(biases.begin(), biases.end(), l->biases);
        }
        auto x = random_vector((size_t)s.batch * l->inputs, 80, -2.f, 2.f);
        const std::vector<float> want = training_record(l.l, x, true);
        std::vector<float> got;
        EXPECT_TRUE(thread_counts_agree([&] { return training_record(l.l, x); }, &got)) << s.what;
        ASSERT_EQ(got.size(), want.size()) << s.what;
        // Relative to each value's own size: the statistics and the normalized values differ in scale.
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], want[i], 2e-4f * (1.f + std::fabs(want[i]))) << s.what << " at " << i;
    }
}

}  // namespace qxt_layers_convolutional_test_conv_training_1x1
}  // namespace
