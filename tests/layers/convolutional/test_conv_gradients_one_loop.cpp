// The filter-lane weight gradient beside the Winograd input gradient an image per thread or the stride-2 gathered
// input gradient, and a plain 1x1 layer's weight gradient in runs of slices beside its images' input gradients, as
// the items of one loop: the previous layer's gradient (added into one that holds values or stored over stale NaNs)
// and the weight gradient within rounding of the sums in double, the same bits on 1, 3 and 8 threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "core/cpu_features.h"
#include "layers/convolutional/convolutional_backward.h"
#include "layers/convolutional/convolutional_input_gradient.h"
#include "layers/convolutional/convolutional_input_gradient_stride2.h"
#include "layers/convolutional/convolutional_layer.h"
#include "layers/convolutional/convolutional_weight_gradient_lanes.h"
#include "layers/convolutional/convolutional_weight_gradient_packed.h"
#include "sanitized_rows.h"
#include "test_conv_util.h"
#include "test_threads_restored.h"

namespace {
namespace qxt_layers_convolutional_test_conv_gradients_one_loop {

using namespace convtest;

struct Geometry {
    int batch, c, h, w, n, bn;
    ACTIVATION activation;
    const char *what;
};

// The small detector's 104x104 layer (four weight-gradient tasks an image), a 26x26 one (one task an image), an odd
// map of more images than eight threads with filters unlike channels, and a batch that fills three threads but
// not eight (a loop each there).
const Geometry kShapes[] = {
    {8, 16, 104, 104, 16, 1, LEAKY, "16 -> 16 at 104x104, normalized leaky"},
    {8, 64, 26, 26, 64, 1, LEAKY, "64 -> 64 at 26x26, normalized leaky"},
    {9, 24, 55, 61, 48, 0, LINEAR, "24 -> 48 at 55x61, nine images, linear"},
    {4, 32, 52, 52, 32, 1, LEAKY, "batch 4"},
};

class ConvGradientsOneLoop : public qxtest::ThreadCountRestored {};

// The shape's backward pass (kernel `size`, `stride`, padding `pad`) against the sums in double; `takes_it` checks
// that the layer is one the single loop covers.
template <class TakesIt>
void expect_sums_of_one_loop(const Geometry &g, int size, int stride, int pad, TakesIt takes_it, unsigned seed) {
    auto make = [&] {
        layer l =
            quiet_conv_layer({g.batch, g.c, g.h, g.w, g.n, 1, size, stride, stride, 1, pad}, g.activation, g.bn, 1);
        takes_it(l);
        return l;
    };
    // The partial sums' scratch is the calling thread's, filled by the previous pass: NaN in it shows a task the
    // one loop skipped.
    auto poison = [](const layer &l) {
        const size_t scratch = (size_t)l.nweights * std::max<long>(weight_gradient_lanes_tasks(l),
                                                                    batch_weight_gradient_plan(l, nullptr).runs);
        float *partials = gradient_partials(scratch);
        std::fill(partials, partials + scratch, std::numeric_limits<float>::quiet_NaN());
    };
    expect_backward_sums(make, seed, g.what, poison);
}

TEST_F(ConvGradientsOneLoop, GiveTheSumsOfTheGradients) {
    if (!cpu_has_avx512()) GTEST_SKIP() << "the filter-lane weight gradient needs AVX-512";
    for (const Geometry &g : qxtest::sanitized_rows(kShapes))
        expect_sums_of_one_loop(
            g, 3, 1, 1,
            [&](const layer &l) {
                EXPECT_TRUE(convolution_input_gradient_by_winograd(l)) << g.what;
                EXPECT_EQ(weight_kernel_of(l), ConvWeightKernel::kLanes) << g.what;
            },
            91);
}

// 3x3 stride-2 layers whose input gradient is gathered: the small detector's second layer, an odd map of more
// images than threads, and a batch that fills three threads but not eight.
const Geometry kStride2Shapes[] = {
    {8, 16, 208, 208, 32, 1, LEAKY, "16 -> 32 at 208x208, normalized leaky"},
    {9, 8, 131, 137, 16, 0, LINEAR, "8 -> 16 at 131x137, nine images"},
    {4, 32, 128, 128, 32, 1, LEAKY, "batch 4"},
};

TEST_F(ConvGradientsOneLoop, Stride2GiveTheSumsOfTheGradients) {
    if (!cpu_has_avx512()) GTEST_SKIP() << "the filter-lane weight gradient needs AVX-512";
    for (const Geometry &g : qxtest::sanitized_rows(kStride2Shapes))
        expect_sums_of_one_loop(
            g, 3, 2, 1,
            [&](const layer &l) {
                EXPECT_TRUE(convolution_input_gradient_gathered(l)) << g.what;
                EXPECT_EQ(weight_kernel_of(l), ConvWeightKernel::kLanes) << g.what;
            },
            97);
}

// Plain 1x1 layers: a head's input (no normalization), a normalized one at the largest map that goes an image per
// thread anyway, an odd map of more images than threads, a batch that fills three threads but not eight, and maps
// past 26x26 (the small detector's 104x104 and 52x52 layers, an odd one), whose images otherwise go one after
// the other on all threads.
const Geometry k1x1Shapes[] = {
    {8, 256, 13, 13, 255, 0, LINEAR, "256 -> 255 at 13x13, linear"},
    {8, 128, 26, 26, 128, 1, LEAKY, "128 -> 128 at 26x26, normalized leaky"},
    {9, 24, 5, 7, 17, 1, LEAKY, "24 -> 17 at 5x7, nine images"},
    {4, 16, 3, 5, 8, 0, LINEAR, "batch 4"},
    {8, 32, 104, 104, 32, 1, LEAKY, "32 -> 32 at 104x104"},
    {8, 64, 52, 52, 64, 1, LEAKY, "64 -> 64 at 52x52"},
    {9, 24, 37, 41, 40, 0, LINEAR, "24 -> 40 at 37x41, nine images"},
};

TEST_F(ConvGradientsOneLoop, Plain1x1GiveTheSumsOfTheGradients) {
    for (const Geometry &g : qxtest::sanitized_rows(k1x1Shapes))
        expect_sums_of_one_loop(
            g, 1, 1, 0,
            [&](const layer &l) { EXPECT_GT(batch_weight_gradient_plan(l, nullptr).runs, 0) << g.what; }, 94);
}

}  // namespace qxt_layers_convolutional_test_conv_gradients_one_loop
}  // namespace
