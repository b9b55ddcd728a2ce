// The training forward's finer items on several threads: a batch going an image per thread with fewer than two
// images a thread dealt as shares of each image's filters, runs of its columns or (direct convolutions) blocks of its
// output rows in one loop over every image: output, kept arrays and statistics near the reference forward's, the
// same bits on 1, 3 and 8 threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/parallel.h"
#include "layers/convolutional/convolutional_forward_pieces.h"
#include "layers/convolutional/convolutional_layer.h"
#include "test_conv_util.h"

namespace {
namespace qxt_layers_convolutional_test_conv_training_pieces {

using namespace convtest;

class TrainingForwardPieces : public ::testing::Test {
  protected:
    void TearDown() override { omp_set_num_threads(8); }
};

struct Shape {
    int batch, c, h, w, n, size, stride;
    ACTIVATION a;
    int bn;
    const char *what;
};

layer build(const Shape &s) {
    layer l = quiet_conv_layer({s.batch, s.c, s.h, s.w, s.n, 1, s.size, s.stride, s.stride, 1, s.size / 2}, s.a,
                               s.bn, 1);
    // Biases of their own per filter, so that a share of the filters reading another share's shows.
    const auto biases = random_vector((size_t)l.n, 71, -1.f, 1.f);
    std::copy(biases.begin(), biases.end(), l.biases);
    return l;
}

// A training forward from zeroed rolling statistics, and what it leaves: the output, the kept activation input,
// and with batch normalization its kept arrays and statistics, in one array. `reference`: through the reference
// forward.
std::vector<float> training_forward_record(layer &l, std::vector<float> &x, bool reference = false) {
    if (l.batch_normalize) {
        std::fill(l.rolling_mean, l.rolling_mean + l.n, 0.f);
        std::fill(l.rolling_variance, l.rolling_variance + l.n, 0.f);
    }
    // Every array starts from garbage, so that a value no item writes shows.
    const size_t n = (size_t)l.outputs * l.batch;
    std::fill(l.output, l.output + n, 7.f);
    if (l.activation_input) std::fill(l.activation_input, l.activation_input + n, 7.f);
    if (l.batch_normalize)
        for (float *a : {l.bn_input, l.bn_normalized}) std::fill(a, a + n, 7.f);
    std::vector<float> ws(l.workspace_size / sizeof(float) + 1);
    const network_state st = make_state(x.data(), nullptr, ws.data(), 1);
    if (reference) forward_convolutional_layer_reference(l, st);
    else forward_convolutional_layer(l, st);
    std::vector<float> out(l.output, l.output + n);
    if (l.activation_input) out.insert(out.end(), l.activation_input, l.activation_input + n);
    if (l.batch_normalize) {
        for (const float *a : {l.bn_input, l.bn_normalized}) out.insert(out.end(), a, a + n);
        for (const float *a : {l.mean, l.variance, l.rolling_mean, l.rolling_variance})
            out.insert(out.end(), a, a + l.n);
    }
    return out;
}

// Shares of the filters (Winograd layers of few tiles) and runs of columns (plain 1x1 layers) against the
// reference: batch 8 (pieces on eight threads only) and batch 5 (on three threads as well), filter and column counts
// that leave a part-filled last piece, the epilogues of 1x1 layers without batch normalization (a bias per
// filter, mish keeping its input), and the direct convolution's kernels (few channels at stride 1 and 2, filter
// lanes, column lanes over packed weights).
TEST_F(TrainingForwardPieces, PiecesOfImagesMatchTheReference) {
    enum Cut { kFilters, kColumns, kDirectRows };
    struct Row {
        Shape s;
        Cut cut;
    };
    const Row rows[] = {
        {{8, 32, 13, 13, 48, 3, 1, LEAKY, 1, "13x13, 48 filters"}, kFilters},
        {{5, 64, 13, 13, 80, 3, 1, LEAKY, 1, "13x13, 80 filters, batch 5"}, kFilters},
        {{8, 16, 15, 17, 40, 3, 1, MISH, 1, "15x17, 40 filters, mish"}, kFilters},
        {{5, 24, 17, 19, 100, 3, 1, LINEAR, 1, "17x19, 100 filters, linear, batch 5"},
         kFilters},
        {{8, 24, 23, 29, 40, 1, 1, LEAKY, 1, "1x1 on 23x29 (667 columns)"}, kColumns},
        {{5, 40, 21, 31, 24, 1, 1, LEAKY, 1, "1x1 on 21x31 (651 columns), batch 5"},
         kColumns},
        {{8, 32, 26, 26, 45, 1, 1, LINEAR, 0, "1x1 head on 26x26, no batch norm, biases"},
         kColumns},
        {{5, 16, 17, 31, 40, 1, 1, MISH, 0, "1x1 mish without batch norm (kept input), batch 5"},
         kColumns},
        {{8, 3, 45, 39, 16, 3, 2, LEAKY, 1, "direct, 3 channels, stride 2, odd sizes"},
         kDirectRows},
        {{8, 16, 22, 194, 32, 3, 2, LEAKY, 1, "direct filter lanes, 16 channels, stride 2, 97 columns"},
         kDirectRows},
        {{5, 3, 37, 31, 8, 3, 1, MISH, 1, "direct, 3 channels, stride 1, batch 5"},
         kDirectRows},
        {{5, 8, 15, 193, 20, 3, 2, LINEAR, 1, "direct, 8 channels, stride 2, 97 columns, batch 5"},
         kDirectRows},
    };
    for (const Row &r : rows) {
        const Shape &s = r.s;
        OwnedLayer l(build(s));
        auto x = random_vector((size_t)s.batch * l->inputs, 72, -2.f, 2.f);
        // Cut on eight threads for a batch of eight or more, else on three (where a batch of five goes an image per
        // thread).
        omp_set_num_threads(s.batch >= 8 ? 8 : 3);
        if (r.cut == kDirectRows) {
            EXPECT_EQ(conv_forward_walk(convolutional_dispatch_shape(l.l, true)), ConvBatchWalk::kDirectRows) << s.what << ": the images were not cut";
        } else {
            const ImagePieces p = training_image_pieces(l.l, s.batch, r.cut == kFilters);
            EXPECT_TRUE(p.count > 1 && p.columns == (r.cut == kColumns)) << s.what << ": the images were not cut";
        }
        const std::vector<float> want = training_forward_record(l.l, x, true);
        std::vector<float> got;
        EXPECT_TRUE(thread_counts_agree([&] { return training_forward_record(l.l, x); }, &got)) << s.what;
        ASSERT_EQ(got.size(), want.size()) << s.what;
        // Relative to each value's own size: the statistics and the normalized values differ in scale.
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], want[i], 2e-4f * (1.f + std::fabs(want[i]))) << s.what << " at " << i;
    }
}

}  // namespace qxt_layers_convolutional_test_conv_training_pieces
}  // namespace
