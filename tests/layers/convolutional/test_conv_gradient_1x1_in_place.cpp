// The weight gradient of plain 1x1 convolutions multiplied from the input in place: within rounding of the sums in
// double (the previous layer's gradient too), on one slice, on runs of slices over the threads, with groups, and
// the same bits on 1, 3 and 8 threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "layers/convolutional/convolutional_backward.h"
#include "layers/convolutional/convolutional_layer.h"
#include "test_conv_util.h"
#include "test_threads_restored.h"

namespace {
namespace qxt_layers_convolutional_test_conv_gradient_1x1_in_place {

using namespace convtest;

// Input and filter sizes of one layer, with a label for failure messages. A 1x1 layer has c /
// groups * n weights: 12 / 2 * 8 = 48 for the grouped shape, 300 * 260 = 78000 for the largest.
struct Shape {
    int batch, c, h, w, n, groups;
    const char *what;
};

const Shape kShapes[] = {
    {1, 8, 9, 7, 5, 1, "one image of few positions: a single slice"},
    {4, 16, 30, 33, 12, 1, "slices in runs over the threads"},
    {3, 12, 24, 22, 8, 2, "two groups"},
    {2, 300, 20, 20, 260, 1, "more weights than the small-gradient limit"},
};

// Builds a normalized leaky 1x1 layer with its construction output captured. Both captures must
// end before returning, because gtest allows one capture per stream at a time. The caller owns the
// layer and wraps it in OwnedLayer.
layer build(const Shape &s) {
    CaptureStderr();
    CaptureStdout();
    layer l = make_convolutional_layer(s.batch, 1, s.h, s.w, s.c, s.n, s.groups, 1, 1, 1, 1, 0, LEAKY, 1, 0, 0, 0,
                                       0, 0, 0, nullptr, 0, 0, 1);
    GetCapturedStdout();
    GetCapturedStderr();
    return l;
}

// The tests change the OpenMP thread count, which would otherwise carry over into later tests.
class ConvGradient1x1InPlace : public qxtest::ThreadCountRestored {};

TEST_F(ConvGradient1x1InPlace, GivesTheSumsInDouble) {
    for (const Shape &s : kShapes)
        for (int threads : {1, 8}) {
            omp_set_num_threads(threads);
            OwnedLayer l(build(s));
            auto x = random_vector((size_t)s.batch * l->inputs, 41);
            const auto delta = random_vector((size_t)s.batch * l->outputs, 42);
            // The weight gradient starts from nonzero values, so storing over it instead of adding
            // to it would miss the expected sums.
            const auto start = random_vector((size_t)l->nweights, 43, -.25f, .25f);
            const std::vector<float> got = gradients(l.l, x, delta, start);
            EXPECT_TRUE(gradients_near_sums(l.l, x, start, got, 2e-5)) << s.what << " on " << threads << " threads";
        }
}

// Compares bits rather than using a tolerance, so a summation order that depends on the thread
// count fails even when its rounding error is small.
TEST_F(ConvGradient1x1InPlace, ThreadCountsGiveTheSameBits) {
    for (const Shape &s : kShapes) {
        OwnedLayer l(build(s));
        auto x = random_vector((size_t)s.batch * l->inputs, 44);
        const auto delta = random_vector((size_t)s.batch * l->outputs, 45);
        const auto start = random_vector((size_t)l->nweights, 46);
        std::vector<float> first;
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            const std::vector<float> got = gradients(l.l, x, delta, start);
            // The single-thread result becomes the reference for 3 and 8 threads; each run gets
            // the same input, delta and starting gradient.
            if (first.empty()) first = got;
            else EXPECT_TRUE(same_bits(got, first)) << s.what << " on " << threads << " threads";
        }
    }
}

}  // namespace qxt_layers_convolutional_test_conv_gradient_1x1_in_place
}  // namespace
