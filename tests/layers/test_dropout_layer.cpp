// Dropout layer: scale, the training mask and its backward, nothing outside training, and refused probabilities.
#include <gtest/gtest.h>

#include <vector>

#include "layers/dropout_layer.h"
#include "test_layer_fixtures.h"

namespace {

TEST(DropoutLayer, TrainingDropsAndRescalesTheSameValuesForwardAndBackward) {
    layer l = make_dropout_layer(2, 500, 0.5f, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(l.scale, 2.f);
    EXPECT_EQ(l.output, nullptr);
    const auto x = qxt::random_values(1000, 1, 1.f, 2.f);
    std::vector<float> in = x;
    std::vector<float> grad(1000, 3.f);
    network_state s = qxt::host_state(in.data(), grad.data(), 1);
    l.forward(l, s);
    int dropped = 0;
    for (int i = 0; i < 1000; ++i) {
        if (in[static_cast<std::size_t>(i)] == 0) {
            ++dropped;
            EXPECT_LT(l.rand[i], 0.5f);
        } else {
            EXPECT_FLOAT_EQ(in[static_cast<std::size_t>(i)], 2 * x[static_cast<std::size_t>(i)]);
        }
    }
    EXPECT_GT(dropped, 400);
    EXPECT_LT(dropped, 600);
    l.backward(l, s);
    // The gradient is rescaled in place with the same mask.
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(grad[static_cast<std::size_t>(i)], in[static_cast<std::size_t>(i)] == 0 ? 0.f : 6.f);
    free_layer(l);
}

TEST(DropoutLayer, OutsideTrainingTheInputPassesUnchanged) {
    layer l = make_dropout_layer(1, 50, 0.9f, 0, 0, 0, 0, 0, 0);
    const auto x = qxt::random_values(50, 2);
    std::vector<float> in = x;
    network_state s = qxt::host_state(in.data(), nullptr, 0);
    l.forward(l, s);
    EXPECT_EQ(in, x);
    resize_dropout_layer(&l, 80);
    EXPECT_EQ(l.inputs, 80);
    EXPECT_EQ(l.outputs, 80);
    // the mask follows the new size: a training pass draws (and the sanitizer build checks) all 80 values
    std::vector<float> bigger(80, 1.f);
    s.input = bigger.data();
    s.train = 1;
    l.forward(l, s);
    for (int i = 0; i < 80; ++i)
        EXPECT_EQ(bigger[static_cast<std::size_t>(i)], l.rand[i] < 0.9f ? 0.f : l.scale) << i;
    free_layer(l);
}

TEST(DropoutLayerDeath, RefusesProbabilityOutsideItsRangeAndEmptyDropBlockMaps) {
    EXPECT_EXIT(make_dropout_layer(1, 10, 1.f, 0, 0, 0, 0, 0, 0), ::testing::ExitedWithCode(1), "probability");
    EXPECT_EXIT(make_dropout_layer(1, 10, -0.1f, 0, 0, 0, 0, 0, 0), ::testing::ExitedWithCode(1), "probability");
    EXPECT_EXIT(make_dropout_layer(1, 10, 0.1f, 1, 0, 7, 0, 5, 2), ::testing::ExitedWithCode(1), "DropBlock");
}

}  // namespace
