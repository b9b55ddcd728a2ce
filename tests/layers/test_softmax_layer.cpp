// Softmax layer: groups, temperature, class-tree groups, the per-position mode, the cross-entropy delta and loss,
// the -1234 mask, and refused group counts.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quillax.h"
#include "layers/softmax_layer.h"
#include "test_layer_fixtures.h"

namespace {

std::vector<float> forward(layer &l, std::vector<float> x, float *truth = nullptr) {
    network_state s = qxt::host_state(x.data(), nullptr, 1);
    s.truth = truth;
    l.forward(l, s);
    return std::vector<float>(l.output, l.output + l.outputs * l.batch);
}

TEST(SoftmaxLayer, GroupsAndTemperature) {
    layer l = make_softmax_layer(1, 10, 2);
    for (float v : forward(l, std::vector<float>(10, 0.f))) EXPECT_FLOAT_EQ(v, 0.2f);
    // adding a constant to every input changes no output
    const auto x = qxt::random_values(10, 1);
    std::vector<float> shifted = x;
    for (float &v : shifted) v += 3;
    const auto a = forward(l, x), b = forward(l, shifted);
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(a[static_cast<std::size_t>(i)], b[static_cast<std::size_t>(i)], 1e-6f);
    free_layer(l);
    layer t = make_softmax_layer(1, 2, 1);
    t.temperature = 2;
    const auto out = forward(t, {0, std::log(4.f)});
    EXPECT_NEAR(out[0], 1 / 3.f, 1e-6f);
    EXPECT_NEAR(out[1], 2 / 3.f, 1e-6f);
    free_layer(t);
}

TEST(SoftmaxLayer, TreeGroupsEachSumToOne) {
    int sizes[] = {2, 3}, offsets[] = {0, 2};
    tree hierarchy{};
    hierarchy.group_count = 2;
    hierarchy.group_size = sizes;
    hierarchy.group_offset = offsets;
    layer l = make_softmax_layer(2, 5, 1);
    l.softmax_tree = &hierarchy;
    const auto out = forward(l, qxt::random_values(10, 2, -3.f, 3.f));
    for (int b = 0; b < 2; ++b) {
        EXPECT_NEAR(out[static_cast<std::size_t>(5 * b)] + out[static_cast<std::size_t>(5 * b + 1)], 1.f, 1e-6f);
        EXPECT_NEAR(out[static_cast<std::size_t>(5 * b + 2)] + out[static_cast<std::size_t>(5 * b + 3)] +
                        out[static_cast<std::size_t>(5 * b + 4)],
                    1.f, 1e-6f);
    }
    l.softmax_tree = nullptr;
    free_layer(l);
}

TEST(SoftmaxLayer, SpatialModeNormalisesTheChannelsOfEachPosition) {
    layer l = make_softmax_layer(2, 8, 1);
    l.spatial = 1;
    l.w = l.h = 2;
    l.c = 2;
    const auto out = forward(l, qxt::random_values(16, 3, -2.f, 2.f));
    for (int b = 0; b < 2; ++b)
        for (int p = 0; p < 4; ++p)
            EXPECT_NEAR(out[static_cast<std::size_t>(8 * b + p)] + out[static_cast<std::size_t>(8 * b + 4 + p)], 1.f, 1e-6f);
    // the per-position softmax ignores the layer's temperature: channels {0, ln 3} at position 0 give {1/4, 3/4}
    l.temperature = 2;
    std::vector<float> x(16, 0.f);
    x[4] = std::log(3.f);
    const auto cold = forward(l, x);
    EXPECT_NEAR(cold[0], 0.25f, 1e-6f);
    EXPECT_NEAR(cold[4], 0.75f, 1e-6f);
    EXPECT_NEAR(cold[1], 0.5f, 1e-6f);
    free_layer(l);
}

TEST(SoftmaxLayer, CrossEntropyDeltaLossAndMask) {
    layer l = make_softmax_layer(1, 3, 1);
    std::vector<float> truth = {0, 1, 0};
    forward(l, {std::log(.2f), std::log(.5f), std::log(.3f)}, truth.data());
    EXPECT_NEAR(l.delta[0], -0.2f, 1e-6f);
    EXPECT_NEAR(l.delta[1], 0.5f, 1e-6f);
    EXPECT_NEAR(l.delta[2], -0.3f, 1e-6f);
    EXPECT_EQ(l.loss[0], 0.f);
    EXPECT_NEAR(l.loss[1], 0.693147f, 1e-5f);
    EXPECT_NEAR(l.cost[0], 0.693147f, 1e-5f);
    // -1234 marks an element without truth: no gradient and no loss there
    truth = {-1234, 1, 0};
    forward(l, {1, 2, 3}, truth.data());
    EXPECT_EQ(l.delta[0], 0.f);
    EXPECT_EQ(l.loss[0], 0.f);
    EXPECT_NEAR(l.cost[0], l.loss[1], 1e-6f);
    // noloss: nothing is written
    l.noloss = 1;
    std::fill(l.delta, l.delta + 3, 7.f);
    l.cost[0] = 7;
    forward(l, {1, 2, 3}, truth.data());
    EXPECT_EQ(l.delta[0], 7.f);
    EXPECT_EQ(l.cost[0], 7.f);
    // the backward adds the delta into the previous gradient
    std::vector<float> grad = {1, 1, 1};
    network_state s = qxt::host_state(nullptr, grad.data(), 1);
    l.backward(l, s);
    EXPECT_EQ(grad, (std::vector<float>{8, 8, 8}));
    free_layer(l);
}

TEST(SoftmaxLayerDeath, RefusesGroupsThatDoNotDivideTheInputs) {
    EXPECT_EXIT(make_softmax_layer(1, 10, 0), ::testing::ExitedWithCode(1), "groups = 0");
    EXPECT_EXIT(make_softmax_layer(1, 10, 3), ::testing::ExitedWithCode(1), "groups = 3");
}

}  // namespace
