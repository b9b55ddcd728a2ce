// Training batches of Winograd layers on several threads in parts of an image (bands of tiles by groups of filters)
// against an image per thread: the same forward record, and the input gradient added and stored within rounding
// of the sums in double, the same bits on 1, 3 and 8 threads, for cuts into bands only, filter groups only (a short last group among them), both, staged wide maps
// and maps of part tiles.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <vector>

#include "layers/convolutional/convolutional_backward.h"
#include "layers/convolutional/convolutional_cache.h"
#include "layers/convolutional/convolutional_input_gradient.h"
#include "layers/convolutional/convolutional_layer.h"
#include "math/conv/winograd.h"
#include "sanitized_rows.h"
#include "test_conv_util.h"

namespace {
namespace qxt_layers_convolutional_test_conv_winograd_parts {

using namespace convtest;

struct Shape {
    int batch, c, hw_h, hw_w, n;
    const char *what;
};

const Shape kShapes[] = {
    {8, 32, 50, 50, 32, "169 tiles, part tiles at the edges: bands of one panel"},
    {8, 16, 104, 104, 16, "104x104: bands through the staged output"},
    {8, 24, 40, 40, 64, "100 tiles: three bands by two filter groups"},
    {8, 64, 26, 26, 128, "49 tiles: one band, filter groups"},
    {8, 48, 26, 26, 80, "five 16-filter panels: a short last group"},
    {8, 64, 13, 13, 64, "16 tiles: an image per thread"},
    {3, 32, 30, 38, 24, "batch 3: parts on 3 threads, image after image on 8"},
};

// A training forward from zeroed rolling statistics: output, kept activation input, batch-norm arrays and statistics,
// with the outputs stale first so that a part skipped shows.
std::vector<float> training_record(layer &l, std::vector<float> &x) {
    const size_t total = (size_t)l.outputs * l.batch;
    std::fill(l.output, l.output + total, 7.f);
    std::fill(l.bn_input, l.bn_input + total, 7.f);
    std::fill(l.rolling_mean, l.rolling_mean + l.n, 0.f);
    std::fill(l.rolling_variance, l.rolling_variance + l.n, 0.f);
    std::vector<float> ws(l.workspace_size / sizeof(float) + 1);
    forward_convolutional_layer(l, make_state(x.data(), nullptr, ws.data(), 1));
    std::vector<float> out(l.output, l.output + total);
    for (const float *a : {l.bn_input, l.bn_normalized}) out.insert(out.end(), a, a + total);
    for (const float *a : {l.mean, l.variance, l.rolling_mean, l.rolling_variance}) out.insert(out.end(), a, a + l.n);
    return out;
}

class ConvWinogradParts : public ::testing::Test {
  protected:
    void TearDown() override {
        omp_set_num_threads(saved_threads_);
    }
    int saved_threads_ = omp_get_max_threads();
};

TEST_F(ConvWinogradParts, TrainingForwardGivesTheBitsOfAnImagePerThread) {
    for (const Shape &s : qxtest::sanitized_rows(kShapes)) {
        OwnedLayer l(quiet_conv_layer({s.batch, s.c, s.hw_h, s.hw_w, s.n, 1, 3, 1, 1, 1, 1}, LEAKY, 1, 1));
        ASSERT_TRUE(winograd_pays(l->n, l->c, l->h, l->w)) << s.what;
        const auto weights = random_vector(l->nweights, 90, -.2f, .2f);
        std::copy(weights.begin(), weights.end(), l->weights);
        convolutional_parameters_changed(l.l);
        auto x = random_vector((size_t)s.batch * l->inputs, 91, -2.f, 2.f);
        // One thread convolves image after image; 3 and 8 threads hand out the images' parts.
        omp_set_num_threads(1);
        const std::vector<float> want = training_record(l.l, x);
        EXPECT_TRUE(thread_counts_give(want, [&] { return training_record(l.l, x); })) << s.what;
    }
}

// The gradient's filters are the layer's channels over its filters: the cuts differ from the forward's. (Layers
// whose weight gradient takes the filter-lane kernel go an image per thread beside it in one loop instead.)
TEST_F(ConvWinogradParts, InputGradientGivesTheSumsInDouble) {
    for (const Shape &s : qxtest::sanitized_rows(kShapes))
        expect_backward_sums(
            [&] {
                layer l = quiet_conv_layer({s.batch, s.c, s.hw_h, s.hw_w, s.n, 1, 3, 1, 1, 1, 1}, LINEAR, 0, 1);
                EXPECT_TRUE(convolution_input_gradient_by_winograd(l)) << s.what;
                return l;
            },
            93, s.what);
}

}  // namespace qxt_layers_convolutional_test_conv_winograd_parts
}  // namespace
