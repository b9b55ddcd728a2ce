// Reorg layers: the worked space-to-depth position, the identity stride, forward then backward restoring the
// input, gradients added into the previous layer, resize and refused sizes.
#include <gtest/gtest.h>

#include <vector>

#include "layers/reorg_layer.h"
#include "test_layer_fixtures.h"

namespace {
namespace qxt_layers_test_reorg_layer {

using maker = layer (*)(int, int, int, int, int, int);

TEST(ReorgLayer, SpaceToDepthPlacesBlockOffsetsAsChannelGroups) {
    layer l = make_reorg_layer(1, 26, 26, 64, 2, 0);
    EXPECT_EQ(l.out_w, 13);
    EXPECT_EQ(l.out_h, 13);
    EXPECT_EQ(l.out_c, 256);
    std::vector<float> x(26 * 26 * 64);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i);
    network_state s = qxt::host_state(x.data(), nullptr, 0);
    l.forward(l, s);
    // output channel 64 * 1 + 5 at (0, 0) holds input channel 5 at row 0, column 1
    EXPECT_EQ(l.output[69 * 13 * 13], x[5 * 26 * 26 + 1]);
    // offset 2 (row 1, column 0) of channel 3
    EXPECT_EQ(l.output[(128 + 3) * 13 * 13 + 13 + 4], x[3 * 26 * 26 + 26 * 3 + 8]);
    free_layer(l);
}

TEST(ReorgLayer, OldKindDeclaresTheSameShape) {
    layer l = make_reorg_old_layer(1, 26, 26, 64, 2, 0);
    EXPECT_EQ(l.type, LAYER_REORG_OLD);
    EXPECT_EQ(l.out_w, 13);
    EXPECT_EQ(l.out_c, 256);
    free_layer(l);
}

TEST(ReorgLayer, OldKindReadsItsInputAsTheLargerMap) {
    // 4 x 4 x 8, stride 2: the input is walked as an 8 x 8 x 2 map; output channel 5 = channel 1 at offset 2
    layer l = make_reorg_old_layer(1, 4, 4, 8, 2, 0);
    std::vector<float> x(128);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i);
    network_state s = qxt::host_state(x.data(), nullptr, 0);
    l.forward(l, s);
    // written in the 4 x 4 x 8 order: (column 1, row 0, channel 5) from the large map's channel 1 at row 1, column 2
    EXPECT_EQ(l.output[1 + 4 * (0 + 4 * 5)], x[2 + 8 * (1 + 8 * 1)]);
    EXPECT_EQ(l.output[0], x[0]);
    free_layer(l);
}

TEST(ReorgLayer, ReverseWalksTheOutputSizes) {
    // 3 x 2 x 32 -> 6 x 4 x 8: the input is read in the 6 x 4 x 8 order and written in the 12 x 8 x 2 order
    layer l = make_reorg_layer(1, 3, 2, 32, 2, 1);
    EXPECT_EQ(l.out_w, 6);
    EXPECT_EQ(l.out_h, 4);
    EXPECT_EQ(l.out_c, 8);
    std::vector<float> x(192);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i);
    network_state s = qxt::host_state(x.data(), nullptr, 0);
    l.forward(l, s);
    // (column 1, row 0, channel 5) of the 6 x 4 x 8 order lands at (column 2, row 1, channel 1) of 12 x 8 x 2
    EXPECT_EQ(l.output[2 + 12 * (1 + 8 * 1)], x[1 + 6 * (0 + 4 * 5)]);
    free_layer(l);
}

TEST(ReorgLayer, StrideOneIsTheIdentity) {
    for (maker make : {make_reorg_layer, make_reorg_old_layer}) {
        for (int reverse = 0; reverse <= 1; ++reverse) {
            layer l = make(2, 3, 4, 5, 1, reverse);
            auto x = qxt::random_values(120, 1);
            network_state s = qxt::host_state(x.data(), nullptr, 0);
            l.forward(l, s);
            EXPECT_EQ(std::vector<float>(l.output, l.output + 120), x);
            free_layer(l);
        }
    }
}

TEST(ReorgLayer, BackwardOfTheOutputRestoresTheInputAndAdds) {
    struct Case {
        maker make;
        int w, h, c, stride, reverse;
    };
    const Case cases[] = {
        {make_reorg_layer, 4, 6, 3, 2, 0},      {make_reorg_layer, 2, 3, 16, 2, 1},
        {make_reorg_layer, 6, 3, 2, 3, 0},      {make_reorg_old_layer, 4, 6, 8, 2, 0},
        {make_reorg_old_layer, 3, 5, 8, 2, 1},
    };
    for (const Case &c : cases) {
        layer l = c.make(2, c.w, c.h, c.c, c.stride, c.reverse);
        auto x = qxt::random_values(static_cast<std::size_t>(l.inputs) * 2, 2);
        std::vector<float> grad(x.size(), 0.f);
        network_state s = qxt::host_state(x.data(), grad.data(), 1);
        l.forward(l, s);
        std::copy(l.output, l.output + l.outputs * 2, l.delta);
        l.backward(l, s);
        EXPECT_EQ(grad, x) << c.w << " " << c.c << " " << c.reverse;
        qxt::expect_backward_adds(l, x);
        free_layer(l);
    }
}

TEST(ReorgLayer, ResizeThenForwardEqualsFreshBuild) {
    for (maker make : {make_reorg_layer, make_reorg_old_layer}) {
        layer l = make(2, 4, 4, 8, 2, 0);
        resize_reorg_layer(&l, 8, 6);
        layer fresh = make(2, 8, 6, 8, 2, 0);
        qxt::expect_same_forward(l, fresh, qxt::random_values(static_cast<std::size_t>(fresh.inputs) * 2, 3));
        free_layer(l);
        free_layer(fresh);
    }
}

TEST(ReorgLayerDeath, RefusesSizesThePermutationCannotWalk) {
    EXPECT_EXIT(make_reorg_layer(1, 5, 4, 4, 2, 0), ::testing::ExitedWithCode(1), "divide the input width");
    EXPECT_EXIT(make_reorg_layer(1, 4, 4, 8, 2, 1), ::testing::ExitedWithCode(1), "c / 4 to be a multiple of 4");
    EXPECT_EXIT(make_reorg_layer(1, 4, 4, 6, 2, 1), ::testing::ExitedWithCode(1), "multiple of 4");
    EXPECT_EXIT(make_reorg_old_layer(1, 4, 4, 6, 2, 0), ::testing::ExitedWithCode(1), "multiple of 4");
    EXPECT_EXIT(make_reorg_layer(1, 4, 4, 4, 0, 0), ::testing::ExitedWithCode(1), "stride = 0");
}

}  // namespace qxt_layers_test_reorg_layer
}  // namespace

// ---- The device passes ------------------------------------------------------------------------------------------
#if QX_GPU_HOST
#include "layers/layer_harness.h"

namespace {
namespace qxt_layers_test_reorg_layer {

using qxt::LayerCase;

LayerCase device(LayerCase c) {
    c.gpu = true;
    return c;
}

const std::vector<LayerCase> &reorg_gpu_cases() {
    static const std::vector<LayerCase> cases = {
        device({"reorg3d_stride_1", 3, 3, 2, "[reorg3d]\nstride=1"}),
        device({"reorg3d_reverse", 2, 2, 16, "[reorg3d]\nstride=2\nreverse=1"}),
        device({"reorg_old_reverse", 2, 3, 8, "[reorg]\nstride=2\nreverse=1"}),
        device({"reorg_old_stride_3", 3, 3, 9, "[reorg]\nstride=3"}),
        // The pool's input gradient comes from the reorg's backward and from the shortcut: the reorg adds.
        device({"gradients_add", 4, 4, 4,
                "[maxpool]\nsize=2\nstride=1\n\n[reorg3d]\nstride=2\n\n[reorg3d]\nstride=2\nreverse=1\n\n"
                "[shortcut]\nfrom=0"}),
    };
    return cases;
}

class ReorgGpu : public ::testing::TestWithParam<LayerCase> {};

TEST_P(ReorgGpu, DevicePassesMatchTheHostPasses) { qxt::expect_gpu_matches_cpu(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Kinds, ReorgGpu, ::testing::ValuesIn(reorg_gpu_cases()),
                         [](const ::testing::TestParamInfo<LayerCase> &info) { return std::string(info.param.name); });

}  // namespace qxt_layers_test_reorg_layer
}  // namespace
#endif
