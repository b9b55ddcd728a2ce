// Max-pool and local average-pool layers: output sizes, worked values, argmax and gradients, the vectorised
// inference path, anti-aliasing, resize, and the sizes that are refused.
#include <gtest/gtest.h>

#include <cfloat>
#include <vector>

#include "layers/maxpool_layer.h"
#include "test_layer_fixtures.h"

namespace {

struct PoolArgs {
    int w, h, c, size, stride_x, stride_y, pad;
};

layer make_pool(const PoolArgs &a, int train, int avgpool = 0, int antialiasing = 0, int batch = 1) {
    return make_maxpool_layer(batch, a.h, a.w, a.c, a.size, a.stride_x, a.stride_y, a.pad, 0, 1, antialiasing, avgpool,
                              train);
}

TEST(MaxpoolLayer, OutputSizes) {
    struct Case {
        PoolArgs a;
        int out_w, out_h;
    };
    const Case cases[] = {
        {{416, 416, 1, 2, 2, 2, 1}, 208, 208},  // default padding size - 1
        {{7, 7, 1, 2, 2, 2, 1}, 4, 4},          // the last window hangs over the border
        {{13, 13, 1, 5, 1, 1, 4}, 13, 13},      // the stride-1 spatial-pyramid form keeps the size
        {{8, 8, 1, 2, 2, 1, 1}, 4, 8},          // stride_x 2, stride_y 1: only the width halves
    };
    for (const Case &c : cases) {
        layer l = make_pool(c.a, 0);
        EXPECT_EQ(l.out_w, c.out_w);
        EXPECT_EQ(l.out_h, c.out_h);
        EXPECT_EQ(l.outputs, c.out_w * c.out_h * c.a.c);
        free_layer(l);
    }
}

TEST(MaxpoolLayer, ForwardKeepsFirstMaximumAndBackwardFeedsOnlyIt) {
    // 4 x 4, size 2, stride 2, pad 0: four disjoint windows; the top-left one holds a tie (9 at index 1 and 4).
    layer l = make_pool({4, 4, 1, 2, 2, 2, 0}, 1);
    std::vector<float> x = {1, 9, 2, 3,   //
                            9, 0, 7, 8,   //
                            -1, -2, 5, 5, //
                            -3, -4, 6, 4};
    network_state s = qxt::host_state(x.data(), nullptr, 1);
    l.forward(l, s);
    EXPECT_EQ(std::vector<float>(l.output, l.output + 4), (std::vector<float>{9, 8, -1, 6}));
    EXPECT_EQ(std::vector<int>(l.indexes, l.indexes + 4), (std::vector<int>{1, 7, 8, 14}));
    std::vector<float> grad(16, 0.f);
    for (int i = 0; i < 4; ++i) l.delta[i] = static_cast<float>(i + 1);
    s.delta = grad.data();
    l.backward(l, s);
    std::vector<float> expected(16, 0.f);
    expected[1] = 1;
    expected[7] = 2;
    expected[8] = 3;
    expected[14] = 4;
    EXPECT_EQ(grad, expected);
    free_layer(l);
}

TEST(MaxpoolLayer, BackwardSkipsOutputsWithoutAnArgmax) {
    layer l = make_pool({2, 2, 1, 2, 2, 2, 0}, 1);
    std::vector<float> x = {1, 2, 3, 4};
    network_state s = qxt::host_state(x.data(), nullptr, 1);
    l.forward(l, s);
    l.indexes[0] = -1;  // an output whose window saw no input value
    l.delta[0] = 5;
    std::vector<float> grad(4, 1.f);
    s.delta = grad.data();
    l.backward(l, s);
    EXPECT_EQ(grad, std::vector<float>(4, 1.f));
    free_layer(l);
}

TEST(MaxpoolLayer, DepthPoolsAcrossChannelGroups) {
    layer l = make_maxpool_layer(1, 1, 2, 4, 1, 1, 1, 0, 1, 2, 0, 0, 1);
    EXPECT_EQ(l.out_c, 2);
    EXPECT_EQ(l.out_w, 2);
    // channels 0..3 at two positions
    std::vector<float> x = {1, 8, 5, 2, 3, 4, 0, 6};
    network_state s = qxt::host_state(x.data(), nullptr, 1);
    l.forward(l, s);
    // channel 0 = max(ch0, ch2), channel 1 = max(ch1, ch3)
    EXPECT_EQ(std::vector<float>(l.output, l.output + 4), (std::vector<float>{3, 8, 5, 6}));
    qxt::expect_input_gradient_matches(l, x);
    free_layer(l);
}

TEST(MaxpoolLayer, InputGradientMatchesFiniteDifferences) {
    const PoolArgs shapes[] = {{5, 4, 2, 2, 2, 2, 1}, {5, 5, 1, 3, 1, 1, 2}, {6, 5, 2, 3, 2, 1, 2}};
    for (const PoolArgs &a : shapes) {
        for (int avg = 0; avg <= 1; ++avg) {
            layer l = make_pool(a, 1, avg, 0, 2);
            const auto x = qxt::random_values(static_cast<std::size_t>(l.inputs) * l.batch, 3);
            qxt::expect_input_gradient_matches(l, x);
            qxt::expect_backward_adds(l, x);
            free_layer(l);
        }
    }
}

TEST(LocalAvgpoolLayer, CornerDividesByValidPositionsBothWays) {
    layer l = make_pool({3, 3, 1, 3, 1, 1, 2}, 1, 1);
    EXPECT_EQ(l.type, LAYER_LOCAL_AVGPOOL);
    std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    network_state s = qxt::host_state(x.data(), nullptr, 1);
    l.forward(l, s);
    EXPECT_FLOAT_EQ(l.output[0], (1 + 2 + 4 + 5) / 4.f);
    EXPECT_FLOAT_EQ(l.output[4], 5.f);
    std::vector<float> grad(9, 0.f);
    std::fill(l.delta, l.delta + l.outputs, 0.f);
    l.delta[0] = 1;
    s.delta = grad.data();
    l.backward(l, s);
    EXPECT_EQ(grad, (std::vector<float>{.25f, .25f, 0, .25f, .25f, 0, 0, 0, 0}));
    free_layer(l);
}

TEST(MaxpoolLayer, InferencePathEqualsGeneralLoop) {
    const PoolArgs shapes[] = {{20, 3, 2, 3, 1, 1, 2},  {21, 5, 1, 2, 2, 2, 1}, {26, 7, 2, 5, 1, 1, 4},
                               {13, 13, 3, 2, 2, 2, 0}, {9, 4, 1, 3, 2, 2, 2}, {34, 3, 1, 3, 1, 1, 0}};
    for (const PoolArgs &a : shapes) {
        layer l = make_pool(a, 0, 0, 0, 2);
        auto x = qxt::random_values(static_cast<std::size_t>(l.inputs) * l.batch, 5);
        x[0] = 5;  // a large value at the border that several windows see
        network_state s = qxt::host_state(x.data(), nullptr, 0);
        l.forward(l, s);
        const std::vector<float> fast(l.output, l.output + l.outputs * l.batch);
        forward_maxpool_layer_plain(l, x.data());
        EXPECT_EQ(fast, std::vector<float>(l.output, l.output + l.outputs * l.batch)) << a.w << " " << a.size;
        free_layer(l);
    }
}

TEST(MaxpoolLayer, AntialiasingBlursWithTheStrideAndBackpropagatesThroughTheBlur) {
    for (int aa = 1; aa <= 2; ++aa) {
        layer l = make_pool({6, 6, 2, 2, 2, 2, 1}, 1, 0, aa, 2);
        EXPECT_EQ(l.stride_x, 1);
        EXPECT_EQ(l.out_w, 6);
        ASSERT_NE(l.input_layer, nullptr);
        EXPECT_EQ(l.input_layer->out_w, 3);
        EXPECT_GT(l.input_layer->workspace_size, 0u);
        EXPECT_GE(l.workspace_size, l.input_layer->workspace_size);  // the blur runs in the pool's workspace
        std::vector<float> workspace(l.workspace_size / sizeof(float) + 1);
        auto x = qxt::random_values(static_cast<std::size_t>(l.inputs) * l.batch, 9);
        network_state s = qxt::host_state(x.data(), nullptr, 1);
        s.workspace = workspace.data();
        const layer &blur = *l.input_layer;
        const auto r = qxt::random_values(static_cast<std::size_t>(blur.outputs) * l.batch, 4);
        l.forward(l, s);
        std::vector<float> grad(x.size(), 0.f);
        std::fill(l.delta, l.delta + l.outputs * l.batch, 0.f);
        std::copy(r.begin(), r.end(), l.delta);
        s.delta = grad.data();
        l.backward(l, s);
        s.delta = nullptr;
        // The next layer reads the blurred map: the first blur.outputs * batch values of the output.
        qxt::expect_gradient_matches(l, s, x.data(), static_cast<int>(x.size()), r, grad);
        free_layer(l);
    }
}

TEST(MaxpoolLayer, ResizeThenForwardEqualsFreshBuild) {
    const int kinds[][2] = {{0, 0}, {1, 0}, {0, 1}};  // max, average, anti-aliased max
    for (const auto &k : kinds) {
        layer resized = make_pool({8, 6, 2, 3, 2, 2, 2}, 1, k[0], k[1], 2);
        resize_maxpool_layer(&resized, 11, 9);
        layer fresh = make_pool({11, 9, 2, 3, 2, 2, 2}, 1, k[0], k[1], 2);
        std::vector<float> workspace(std::max(resized.workspace_size, fresh.workspace_size) / sizeof(float) + 1);
        qxt::expect_same_forward(resized, fresh, qxt::random_values(static_cast<std::size_t>(fresh.inputs) * 2, 2),
                                 network{}, workspace.data());
        if (k[1]) {
            EXPECT_EQ(resized.input_layer->out_w, fresh.input_layer->out_w);
            EXPECT_GE(resized.workspace_size, resized.input_layer->workspace_size);
        }
        free_layer(resized);
        free_layer(fresh);
    }
}

TEST(MaxpoolLayerDeath, RefusesSizesThatCannotWork) {
    struct Case {
        PoolArgs a;
        const char *message;
    };
    const Case cases[] = {
        {{4, 4, 1, 0, 1, 1, 0}, "size = 0"},
        {{4, 4, 1, 2, 0, 2, 1}, "stride_x = 0"},
        {{4, 4, 1, 2, 2, 0, 1}, "stride_y = 0"},
        {{2, 2, 1, 5, 1, 1, 0}, "size = 5 is larger"},
        {{4, 4, 1, 2, 1, 1, 4}, "padding = 4"},  // the first window ends before the input
        {{4, 4, 1, 2, 1, 1, 3}, "padding = 3"},  // the last window starts past the input
        {{4, 4, 1, 2, 1, 1, -1}, "padding = -1"},
    };
    for (const Case &c : cases) EXPECT_EXIT(make_pool(c.a, 1), ::testing::ExitedWithCode(1), c.message);
    EXPECT_EXIT(make_maxpool_layer(1, 2, 2, 4, 1, 1, 1, 0, 1, 5, 0, 0, 1), ::testing::ExitedWithCode(1),
                "out_channels = 5");
    EXPECT_EXIT(make_maxpool_layer(1, 2, 2, 4, 1, 1, 1, 0, 1, 0, 0, 0, 1), ::testing::ExitedWithCode(1),
                "out_channels = 0");
}

}  // namespace
