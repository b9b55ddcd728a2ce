// The convolution's storing backward pass (for a layer that writes the previous layer's gradient first): on a
// gradient full of stale values it gives what the adding pass gives on a cleared one, on every input-gradient
// path (Winograd, bands of rows, image by image, 1x1 in place, groups), and the same bits on 1, 3 and 8 threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <vector>

#include "layers/convolutional/convolutional_backward.h"
#include "layers/convolutional/convolutional_layer.h"
#include "test_conv_util.h"
#include "test_threads_restored.h"

namespace {
namespace qxt_layers_convolutional_test_conv_storing_backward {

using namespace convtest;

struct Case {
    int batch, c, h, w, n, size, stride, pad, groups;
    const char *what;
};

// The input-gradient path follows the shape and the threads: bands of rows where the batch gives every thread two
// bands or more (a map of a single band here), image by image where it does not (on eight threads).
const Case kCases[] = {
    {2, 16, 13, 14, 16, 3, 1, 1, 1, "3x3 through Winograd's transforms"},
    {16, 6, 11, 9, 5, 3, 1, 1, 1, "3x3 in bands of rows"},
    {2, 6, 11, 9, 5, 3, 1, 1, 1, "3x3 image by image on eight threads"},
    {2, 8, 9, 10, 6, 1, 1, 0, 1, "1x1 multiplied in place"},
    {2, 8, 10, 10, 6, 3, 1, 1, 2, "two groups"},
    // Input pixels no kernel reaches (the last column and row): they must come out zero, not stale.
    {16, 3, 10, 10, 4, 3, 2, 0, 1, "stride 2 without padding, in bands"},
    {2, 3, 10, 10, 4, 3, 2, 0, 1, "stride 2 without padding, image by image on eight threads"},
    // With padding every row is written, its first kernel row storing: an odd last row (an even height) is reached
    // only from the output row above it; two bands an image meet at an even row.
    {16, 6, 12, 9, 5, 3, 2, 1, 1, "stride 2 pad 1 in bands, the last row odd"},
    {4, 64, 52, 50, 4, 3, 2, 1, 1, "stride 2 pad 1 in two bands an image"},
};

layer build(const Case &k) {
    return quiet_conv_layer({k.batch, k.c, k.h, k.w, k.n, k.groups, k.size, k.stride, k.stride, 1, k.pad}, LEAKY, 1, 1);
}

// The previous-layer, weight and bias gradients of one training forward and one backward pass, the previous
// layer's gradient filled with `stale` first.
std::vector<float> step(layer &l, std::vector<float> &x, const std::vector<float> &delta, float stale,
                        layer_op_t backward) {
    return backward_into(l, x, delta, std::vector<float>(x.size(), stale), backward);
}

class ConvStoringBackward : public qxtest::ThreadCountRestored {};

// Stale NaNs in the previous layer's gradient: storing gives the values adding gives into zeros (a negative zero
// may keep its sign, hence a comparison of values), on one thread and on eight (Winograd then goes image by image
// on all threads instead of an image per thread).
TEST_F(ConvStoringBackward, StoresWhatAddingIntoZerosGives) {
    for (const Case &k : kCases)
        for (int threads : {1, 8}) {
            omp_set_num_threads(threads);
            OwnedLayer l(build(k));
            auto x = random_vector((size_t)k.batch * l->inputs, 11);
            const auto delta = random_vector((size_t)k.batch * l->outputs, 12);
            const std::vector<float> want = step(l.l, x, delta, 0.f, backward_convolutional_layer);
            const std::vector<float> got = step(l.l, x, delta, std::nanf(""), backward_convolutional_layer_storing);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i)
                ASSERT_EQ(got[i], want[i]) << k.what << " on " << threads << " threads, at " << i;
        }
}

// The adding pass really adds (what a second consumer relies on): into a gradient holding ones, one more than into
// zeros, wherever the storing pass would overwrite.
TEST_F(ConvStoringBackward, AddingPassKeepsWhatIsThere) {
    for (const Case &k : kCases) {
        OwnedLayer l(build(k));
        auto x = random_vector((size_t)k.batch * l->inputs, 13);
        const auto delta = random_vector((size_t)k.batch * l->outputs, 14);
        const std::vector<float> zeros = step(l.l, x, delta, 0.f, backward_convolutional_layer);
        const std::vector<float> ones = step(l.l, x, delta, 1.f, backward_convolutional_layer);
        for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(ones[i], zeros[i] + 1.f, 1e-5f) << k.what << " at " << i;
    }
}

TEST_F(ConvStoringBackward, ThreadCountsGiveTheSameBits) {
    for (const Case &k : kCases) {
        OwnedLayer l(build(k));
        auto x = random_vector((size_t)k.batch * l->inputs, 15);
        const auto delta = random_vector((size_t)k.batch * l->outputs, 16);
        std::vector<float> first;
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            const std::vector<float> got = step(l.l, x, delta, 5.f, backward_convolutional_layer_storing);
            if (first.empty()) first = got;
            else ASSERT_TRUE(same_bits(got, first)) << k.what << " on " << threads << " threads";
        }
    }
}

// Which layers have a storing pass: not a blurred one, not one whose backward pass was replaced.
TEST_F(ConvStoringBackward, WhichLayersStore) {
    OwnedLayer l(build(kCases[1]));
    EXPECT_EQ(convolutional_storing_backward(l.l), &backward_convolutional_layer_storing);
    layer replaced = l.l;
    replaced.backward = backward_convolutional_layer_storing;
    EXPECT_EQ(convolutional_storing_backward(replaced), nullptr);
    layer blurred = l.l;
    blurred.antialiasing = 1;
    EXPECT_EQ(convolutional_storing_backward(blurred), nullptr);
}

}  // namespace qxt_layers_convolutional_test_conv_storing_backward
}  // namespace
