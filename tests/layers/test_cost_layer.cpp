// Cost layer: the worked sse, masked and smooth values, the scaled backward, resize and the type names.
#include <gtest/gtest.h>

#include <vector>

#include "layers/cost_layer.h"
#include "layers/gpu_layer_util.h"
#include "test_layer_fixtures.h"

namespace {
namespace qxt_layers_test_cost_layer {

TEST(CostLayer, WorkedValuesOfEachKind) {
    struct Case {
        COST_TYPE type;
        std::vector<float> input, truth, input_after, delta, output;
        float cost;
    };
    // Delta is truth minus input, held to -1 and 1 for the smooth kind, and the cost sums the
    // outputs. Masked: a truth of -1234 is copied over the input, so that position contributes 0.
    // Smooth: a difference of 0.5 gives 0.25, while -3 gives 2 * 3 - 1 = 5 with delta -1.
    const Case cases[] = {
        {COST_SSE, {1, 2}, {0, 4}, {1, 2}, {-1, 2}, {1, 4}, 5},
        {COST_MASKED, {7, 1}, {-1234, 3}, {-1234, 1}, {0, 2}, {0, 4}, 4},
        {COST_SMOOTH, {1, 4}, {1.5f, 1}, {1, 4}, {0.5f, -1}, {0.25f, 5}, 5.25f},
    };
    for (const Case &c : cases) {
        layer l = make_cost_layer(1, 2, c.type, 0.5f);
        // Copies, because the masked kind writes into its input and the table is const.
        std::vector<float> input = c.input, truth = c.truth;
        network_state s = qxt::host_state(input.data(), nullptr, 1);
        s.truth = truth.data();
        l.forward(l, s);
        EXPECT_EQ(input, c.input_after);
        EXPECT_EQ(std::vector<float>(l.delta, l.delta + 2), c.delta);
        EXPECT_EQ(std::vector<float>(l.output, l.output + 2), c.output);
        EXPECT_FLOAT_EQ(l.cost[0], c.cost);
        std::vector<float> grad = {10, 20};
        s.delta = grad.data();
        l.backward(l, s);
        // Backward adds to the gradient already there, scaled by 0.5: for sse, 10 - 0.5 = 9.5 and
        // 20 + 1 = 21.
        EXPECT_EQ(grad, (std::vector<float>{10 + 0.5f * c.delta[0], 20 + 0.5f * c.delta[1]}));
        free_layer(l);
    }
}

TEST(CostLayer, WithoutTruthNothingChangesAndResizeKeepsWorking) {
    layer l = make_cost_layer(2, 3, COST_SSE, 1);
    // A marker value: if it survives, the forward pass without truth left the cost alone.
    l.cost[0] = 9;
    std::vector<float> x(6, 1.f);
    network_state s = qxt::host_state(x.data(), nullptr, 1);
    l.forward(l, s);
    EXPECT_EQ(l.cost[0], 9.f);
    resize_cost_layer(&l, 5);
    EXPECT_EQ(l.outputs, 5);
    // A batch of 2 with 5 inputs each needs 10 values, so input and truth are replaced too. Each
    // difference is 2, and ten squares of 4 sum to 40, with no averaging over the batch.
    std::vector<float> y(10, 1.f), truth(10, 3.f);
    s.input = y.data();
    s.truth = truth.data();
    l.forward(l, s);
    EXPECT_FLOAT_EQ(l.cost[0], 40.f);
    free_layer(l);
}

TEST(CostLayer, TypeNames) {
    EXPECT_EQ(get_cost_type("sse"), COST_SSE);
    EXPECT_EQ(get_cost_type("masked"), COST_MASKED);
    EXPECT_EQ(get_cost_type("smooth"), COST_SMOOTH);
    testing::internal::CaptureStderr();
    // The lookup is case-sensitive, and an unknown name falls back to sse with a warning on
    // stderr, captured here to compare its text.
    EXPECT_EQ(get_cost_type("SSE"), COST_SSE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't find cost type SSE, going with SSE\n");
    EXPECT_STREQ(get_cost_string(COST_MASKED), "masked");
    EXPECT_STREQ(get_cost_string(COST_SMOOTH), "smooth");
    EXPECT_STREQ(get_cost_string(static_cast<COST_TYPE>(2)), "sse");
    float a = -3, b = 2;
    // The order goes by magnitude: 3 exceeds 2, where a signed comparison of -3 and 2 would give
    // -1.
    EXPECT_EQ(float_abs_compare(&a, &b), 1);
    EXPECT_EQ(float_abs_compare(&b, &a), -1);
}

#if QX_GPU_HOST
// ---- Device passes ------------------------------------------------------------------------------------------------

class CostLayerGpu : public qxgpu::GpuLayerTest {};

// The worked values of every kind on the device: the masked input change, delta, error, cost and scaled backward.
TEST_F(CostLayerGpu, WorkedValuesOfEachKind) {
    struct Case {
        COST_TYPE type;
        std::vector<float> input, truth, input_after, delta, output;
        float cost;
    };
    const Case cases[] = {
        {COST_SSE, {1, 2}, {0, 4}, {1, 2}, {-1, 2}, {1, 4}, 5},
        {COST_MASKED, {7, 1}, {-1234, 3}, {-1234, 1}, {0, 2}, {0, 4}, 4},
        {COST_SMOOTH, {1, 4}, {1.5f, 1}, {1, 4}, {0.5f, -1}, {0.25f, 5}, 5.25f},
    };
    for (const Case &c : cases) {
        layer l = qxgpu::build(true, [&] { return make_cost_layer(1, 2, c.type, 0.5f); });
        // ASSERT rather than EXPECT, since the test goes on to call through this pointer.
        ASSERT_NE(l.forward_gpu, nullptr);
        qxgpu::DeviceVector input(c.input), truth(c.truth), grad(std::vector<float>{10, 20});
        l.forward_gpu(l, qxgpu::device_state(input.get(), grad.get(), truth.get(), 1));
        EXPECT_EQ(input.pull(), c.input_after);
        EXPECT_EQ(qxgpu::pull(l.delta_gpu, 2), c.delta);
        // The delta is pulled from the device, but output and cost are read from host memory, so
        // the device forward pass has to leave them there.
        EXPECT_EQ(std::vector<float>(l.output, l.output + 2), c.output);
        EXPECT_FLOAT_EQ(l.cost[0], c.cost);
        l.backward_gpu(l, qxgpu::device_state(input.get(), grad.get(), truth.get(), 1));
        // grad was handed to the forward pass as well; these exact sums also show that it was not
        // changed there.
        EXPECT_EQ(grad.pull(), (std::vector<float>{10 + 0.5f * c.delta[0], 20 + 0.5f * c.delta[1]}));
        free_layer(l);
    }
}

TEST_F(CostLayerGpu, RatioPrintsAZeroThresholdAndSuppressesNothing) {
    layer l = qxgpu::build(true, [] { return make_cost_layer(2, 4, COST_SSE, 1); });
    l.ratio = 0.5f;
    const std::vector<float> x = {0.1f, -2, 0.3f, 4, -0.01f, 0.5f, 6, -0.7f}, truth(8, 0.f);
    qxgpu::DeviceVector input(x), truth_gpu(truth);
    ::testing::internal::CaptureStdout();
    l.forward_gpu(l, qxgpu::device_state(input.get(), nullptr, truth_gpu.get(), 1));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "0.000000\n");
    const std::vector<float> delta = qxgpu::pull(l.delta_gpu, 8);
    // Truth is all zero, so delta is plain -x. Even the input of smallest magnitude, -0.01, keeps
    // its delta of 0.01.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(delta[i], -x[i]) << i;
    free_layer(l);
}

TEST_F(CostLayerGpu, WithoutTruthNothingChangesAndResizeRemakesTheDeviceArrays) {
    layer l = qxgpu::build(true, [] { return make_cost_layer(2, 3, COST_SSE, 1); });
    l.cost[0] = 9;
    qxgpu::DeviceVector x(std::vector<float>(6, 1.f));
    l.forward_gpu(l, qxgpu::device_state(x.get(), nullptr, nullptr, 1));
    EXPECT_EQ(l.cost[0], 9.f);
    resize_cost_layer(&l, 5);
    qxgpu::DeviceVector y(std::vector<float>(10, 1.f)), truth(std::vector<float>(10, 3.f));
    l.forward_gpu(l, qxgpu::device_state(y.get(), nullptr, truth.get(), 1));
    EXPECT_FLOAT_EQ(l.cost[0], 40.f);
    // Ten values come back from an array first made for six, so the resize has to have remade it;
    // each is 3 - 1 = 2.
    EXPECT_EQ(qxgpu::pull(l.delta_gpu, 10), std::vector<float>(10, 2.f));
    free_layer(l);
}
#endif

}  // namespace qxt_layers_test_cost_layer
}  // namespace
