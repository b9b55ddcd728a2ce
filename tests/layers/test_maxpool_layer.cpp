// Max-pool and local average-pool layers: output sizes, worked values, argmax and gradients, the vectorised
// inference path, anti-aliasing, resize, and the sizes that are refused.
#include <gtest/gtest.h>

#include <cfloat>
#include <vector>

#include "layers/maxpool_layer.h"
#include "test_layer_fixtures.h"

namespace {
namespace qxt_layers_test_maxpool_layer {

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

}  // namespace qxt_layers_test_maxpool_layer
}  // namespace

// ---- The device passes ------------------------------------------------------------------------------------------
#if QX_GPU_HOST
#include "gpu_layer_util.h"
#include "network/network.h"
#include "layers/layer_harness.h"

namespace {
namespace qxt_layers_test_maxpool_layer {

using qxgpu::DeviceLayer;
using qxgpu::FreshDevice;
using qxt::LayerCase;

LayerCase device(LayerCase c) {
    c.gpu = true;
    return c;
}

// Border windows, unequal strides, depth pooling and the local average pool's border means (size 3 with pad 2
// and stride 2 has outputs whose row range a plain +-(size-1)/stride walk would wrongly include).
const std::vector<LayerCase> &pool_gpu_cases() {
    static const std::vector<LayerCase> cases = {
        device({"max_2_stride_2_odd", 7, 7, 2, "[maxpool]\nsize=2\nstride=2"}),
        device({"max_3_stride_2_pad_0", 7, 5, 2, "[maxpool]\nsize=3\nstride=2\npadding=0"}),
        device({"max_3_stride_1", 5, 4, 3, "[maxpool]\nsize=3\nstride=1"}),
        device({"max_stride_x_2_y_1", 6, 5, 2, "[maxpool]\nsize=2\nstride_x=2\nstride_y=1"}),
        device({"max_5_stride_3", 9, 8, 1, "[maxpool]\nsize=5\nstride=3"}),
        device({"max_depth", 3, 4, 6, "[maxpool]\nmaxpool_depth=1\nout_channels=2"}),
        device({"max_depth_uneven", 3, 3, 5, "[maxpool]\nmaxpool_depth=1\nout_channels=3"}),
        device({"local_avg_3_stride_2_pad_2", 6, 5, 2, "[local_avgpool]\nsize=3\nstride=2\npadding=2"}),
        device({"local_avg_2_stride_2", 5, 5, 2, "[local_avgpool]\nsize=2\nstride=2"}),
        device({"local_avg_3_stride_1", 4, 6, 2, "[local_avgpool]\nsize=3\nstride=1"}),
        device({"local_avg_stride_x_1_y_2", 5, 6, 1, "[local_avgpool]\nsize=3\nstride_x=1\nstride_y=2"}),
    };
    return cases;
}

class PoolGpu : public ::testing::TestWithParam<LayerCase> {};

TEST_P(PoolGpu, DevicePassesMatchTheHostPasses) { qxt::expect_gpu_matches_cpu(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Shapes, PoolGpu, ::testing::ValuesIn(pool_gpu_cases()),
                         [](const ::testing::TestParamInfo<LayerCase> &info) { return std::string(info.param.name); });

struct DeviceRun {
    std::vector<float> output, input_delta;
};

// One forward and backward pass of a device pool over input, with delta as the output gradient; input_delta
// starts at `start`.
DeviceRun run_device(const layer &l, const std::vector<float> &input, const std::vector<float> &delta,
                     float start = 0.f) {
    gpu_twin::DeviceVector in(input), dx(std::vector<float>(input.size(), start));
    network_state s = qxt::host_state(in.get(), dx.get(), 1);
    l.forward_gpu(l, s);
    qxgpu::push(l.delta_gpu, delta);
    l.backward_gpu(l, s);
    return {qxgpu::pull(l.output_gpu, delta.size()), dx.pull()};
}

// Equal maxima: the first in scan order keeps the argmax on the device as on the host, and the backward adds
// into the gradient already there.
TEST(PoolGpuLayer, TiesGoToTheFirstInScanOrderAndGradientsAdd) {
    FreshDevice on;
    DeviceLayer l(make_pool({4, 4, 1, 2, 2, 2, 0}, 1));
    std::vector<float> input(16, 1.f);
    input[5] = 3.f;  // the second window's maximum, alone
    const std::vector<float> delta = {1.f, 2.f, 4.f, 8.f};
    const DeviceRun r = run_device(l.l, input, delta, 0.5f);
    EXPECT_EQ(r.output, (std::vector<float>{3.f, 1.f, 1.f, 1.f}));
    std::vector<float> expected(16, 0.5f);
    expected[5] += 1.f;   // window (0, 0): the lone 3
    expected[2] += 2.f;   // window (0, 1): first of four equal values
    expected[8] += 4.f;   // window (1, 0)
    expected[10] += 8.f;  // window (1, 1)
    EXPECT_EQ(r.input_delta, expected);
}

// zero-nonmax (device only): size 3, stride 1, pad 2 keeps an output only where the input value is its own
// window's maximum; the cleared outputs pass no gradient back, and the kept ones pass theirs to that position.
TEST(PoolGpuLayer, ZeroNonmaxKeepsOnlyLocalMaxima) {
    FreshDevice on;
    DeviceLayer l(make_pool({4, 3, 1, 3, 1, 1, 2}, 1));
    l->maxpool_zero_nonmax = 1;
    const std::vector<float> input = {1, 5, 2, 0,  //
                                      3, 4, 1, 7,  //
                                      0, 2, 6, 1};
    const std::vector<float> delta(12, 1.f);
    const DeviceRun r = run_device(l.l, input, delta);
    std::vector<float> expected_out(12, 0.f), expected_dx(12, 0.f);
    // 5 and 7 are the maxima of their own windows; 6 is not (7 lies in its window).
    for (int i : {1, 7}) expected_out[i] = input[i], expected_dx[i] = 1.f;
    EXPECT_EQ(r.output, expected_out);
    EXPECT_EQ(r.input_delta, expected_dx);
}

// Resizing a device pool re-creates its device arrays at the new size; the passes then match the host's.
TEST(PoolGpuLayer, ResizedPoolMatchesTheHost) {
    const std::vector<float> input = qxt::random_values(2 * 9 * 7 * 2, 3);
    std::vector<float> host_out, host_dx(input.size(), 0.f);
    layer host = make_pool({4, 4, 2, 3, 2, 2, 2}, 1, 0, 0, 2);
    resize_maxpool_layer(&host, 9, 7);
    std::vector<float> in = input;
    host.forward(host, qxt::host_state(in.data(), host_dx.data(), 1));
    const std::vector<float> delta = qxt::random_values(static_cast<std::size_t>(host.outputs) * 2, 4);
    std::copy(delta.begin(), delta.end(), host.delta);
    host.backward(host, qxt::host_state(in.data(), host_dx.data(), 1));
    host_out.assign(host.output, host.output + delta.size());
    free_layer(host);

    FreshDevice on;
    DeviceLayer dev(make_pool({4, 4, 2, 3, 2, 2, 2}, 1, 0, 0, 2));
    resize_maxpool_layer(&dev.l, 9, 7);
    const DeviceRun r = run_device(dev.l, input, delta);
    EXPECT_EQ(r.output, host_out);
    EXPECT_TRUE(qxt::arrays_match("input delta", host_dx, r.input_delta, 1e-6f));
}

// The antialiased pool blurs on the device through its blur convolution's device passes: with them it matches
// the host (the strided gradient handed to the blur is cleared before the blur's input gradient replaces it);
// without them the pool offers no device passes at all rather than half of them.
TEST(PoolGpuLayer, AntialiasedPoolUsesTheDeviceBlur) {
    const LayerCase cases[] = {
        {"aa_3x3", 6, 6, 2, "[maxpool]\nsize=2\nstride=2\nantialiasing=1"},
        {"aa_2x2", 5, 4, 2, "[maxpool]\nsize=3\nstride=2\nantialiasing=2"},
    };
    for (LayerCase c : cases) {
        SCOPED_TRACE(c.name);
        bool blur_on_device;
        {
            qxt::LayerHarness probe(c, true);
            const layer &l = probe.net().layers[0];
            ASSERT_NE(l.input_layer, nullptr);
            ASSERT_NE(l.antialiasing_input_gpu, nullptr);
            blur_on_device = l.input_layer->forward_gpu && l.input_layer->backward_gpu;
            if (!blur_on_device) {
                EXPECT_EQ(l.forward_gpu, nullptr);
                EXPECT_EQ(l.backward_gpu, nullptr);
            }
        }
        if (!blur_on_device) continue;
        c.gpu = true;
        qxt::expect_gpu_matches_cpu(c);
    }
}

// Resizing an antialiased device pool re-sizes its blur and its copy of the blur's input with it.
TEST(PoolGpuLayer, ResizedAntialiasedPoolMatchesTheHost) {
    const LayerCase c{"aa_resized", 6, 6, 2, "[maxpool]\nsize=2\nstride=2\nantialiasing=1"};
    qxt::LayerHarness host(c), dev(c, true);
    const layer &pool = dev.net().layers[0];
    if (!(pool.input_layer->forward_gpu && pool.input_layer->backward_gpu)) {
        EXPECT_EQ(pool.forward_gpu, nullptr);  // no device blur: no device passes (checked above as well)
        return;
    }
    for (qxt::LayerHarness *h : {&host, &dev}) resize_network(&h->net(), 10, 8);
    const layer &top = host.net().layers[0];
    ASSERT_EQ(top.input_layer->out_w, 5);
    ASSERT_EQ(top.input_layer->out_h, 4);
    const std::vector<float> input = qxt::random_values(2 * 10 * 8 * 2, 41),
                             seed = qxt::random_values(static_cast<std::size_t>(top.outputs) * 2, 42);
    const qxgpu::NetworkPass h = qxgpu::run_network_pass(host.net(), input, seed, false);
    const qxgpu::NetworkPass d = qxgpu::run_network_pass(dev.net(), input, seed, true);
    EXPECT_TRUE(qxt::arrays_match("input delta", h.input_delta, d.input_delta, 1e-4f));
    EXPECT_TRUE(qxt::arrays_match("output", h.outputs[0], d.outputs[0], 1e-4f));
}

TEST(PoolGpuLayer, CpuPathMakesNoDeviceCall) {
    gpu_host::reset_for_tests();
    current_gpu_index.store(-1);
    const unsigned long long before = gpu_host::runtime_calls();
    layer l = make_pool({6, 6, 2, 2, 2, 2, 1}, 1);
    layer a = make_pool({6, 6, 2, 3, 1, 1, 2}, 1, 1);
    EXPECT_EQ(gpu_host::runtime_calls(), before);
    EXPECT_EQ(l.forward_gpu, nullptr);
    EXPECT_EQ(a.output_gpu, nullptr);
    free_layer(l);
    free_layer(a);
}

}  // namespace qxt_layers_test_maxpool_layer
}  // namespace
#endif
