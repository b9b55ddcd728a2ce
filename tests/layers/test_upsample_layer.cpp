// Upsample and downsample layer: worked sizes and values, the adjoint of the two directions, gradients added into
// the previous layer, resize and refused strides.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "test_layer_fixtures.h"
#include "layers/upsample_layer.h"
#include "math/blas.h"

namespace {
namespace qxt_layers_test_upsample_layer {

// Checks the upsample layer, where a positive stride copies a value into a block and a negative
// one sums a block into a value. Small cases are worked by hand; larger ones are held against the
// adjoint identity, the whole-array routine upsample_cpu, or a freshly built layer. The tests run
// forward, write their own gradients into the layer's delta and then run backward, which adds into
// the gradient given in the state. Under QX_GPU_HOST the device passes are compared with the host.
// The dot product here sums in double, so that its own rounding stays far below the tolerance of
// the adjoint check.
double dot(const std::vector<float> &a, const float *b) {
    double s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
    return s;
}

TEST(UpsampleLayer, CopiesEachValueIntoABlockAndSumsTheBlockGradients) {
    layer l = make_upsample_layer(1, 13, 13, 256, 2);
    EXPECT_EQ(l.out_w, 26);
    EXPECT_EQ(l.out_h, 26);
    EXPECT_EQ(l.out_c, 256);
    EXPECT_EQ(l.scale, 1.f);
    free_layer(l);

    // The input is 2 wide and 1 high, so the output is 4 wide and 2 high: 8 values, the second row
    // repeating the first.
    layer u = make_upsample_layer(1, 2, 1, 1, 2);
    std::vector<float> x = {3, 5};
    std::vector<float> grad(2, 0.f);
    network_state s = qxt::host_state(x.data(), grad.data(), 1);
    u.forward(u, s);
    EXPECT_EQ(std::vector<float>(u.output, u.output + 8), (std::vector<float>{3, 3, 5, 5, 3, 3, 5, 5}));
    // A delta equal to its own index shows which cells are gathered: input 0 owns columns 0 and 1
    // of both rows, cells 0, 1, 4, 5, which sum to 10; input 1 gets 18.
    for (int i = 0; i < 8; ++i) u.delta[i] = static_cast<float>(i);
    u.backward(u, s);
    EXPECT_EQ(grad, (std::vector<float>{0 + 1 + 4 + 5, 2 + 3 + 6 + 7}));
    free_layer(u);
}

TEST(UpsampleLayer, DownsampleSumsBlocks) {
    layer l = make_upsample_layer(1, 26, 26, 64, -2);
    EXPECT_EQ(l.out_w, 13);
    EXPECT_EQ(l.out_h, 13);
    EXPECT_EQ(l.reverse, 1.f);
    free_layer(l);

    layer d = make_upsample_layer(1, 4, 2, 1, -2);
    d.scale = 0.5f;
    // In rows of 4 the first 2 x 2 block is 1, 2, 5, 6 = 14 and the second 3, 4, 7, 8 = 22. The
    // scale halves them to 7 and 11.
    std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8};
    network_state s = qxt::host_state(x.data(), nullptr, 1);
    d.forward(d, s);
    EXPECT_EQ(std::vector<float>(d.output, d.output + 2), (std::vector<float>{0.5f * 14, 0.5f * 22}));
    free_layer(d);
}

TEST(UpsampleLayer, BothDirectionsAreAdjointAndAddIntoThePreviousGradient) {
    for (int stride : {2, 3, -2, -3}) {
        // 6 is a multiple of both 2 and 3, as the downsampling strides require.
        layer l = make_upsample_layer(2, 6, 6, 2, stride);
        l.scale = 0.75f;
        const auto x = qxt::random_values(static_cast<std::size_t>(l.inputs) * 2, 1);
        const auto y = qxt::random_values(static_cast<std::size_t>(l.outputs) * 2, 2);
        // The gradient starts at zero so that the dot product sees just what this backward adds;
        // adding to existing values is tested by expect_backward_adds below.
        std::vector<float> xin = x, grad(x.size(), 0.f);
        network_state s = qxt::host_state(xin.data(), grad.data(), 1);
        l.forward(l, s);
        // Overwrites the delta after the forward pass, so y is the gradient that the backward
        // carries back.
        std::copy(y.begin(), y.end(), l.delta);
        l.backward(l, s);
        // <forward(x), y> = <x, backward(y)>
        EXPECT_NEAR(dot(y, l.output), dot(x, grad.data()), 1e-4) << stride;
        qxt::expect_backward_adds(l, x);
        free_layer(l);
    }
}

// The upsample passes written row by row against upsample_cpu over the whole batch (the oracle of both
// directions), bit for bit on every thread count; the backward adds into a gradient that already holds values.
TEST(UpsampleLayer, PassesMatchTheWholeArrayRoutineOnEveryThreadCount) {
    struct Case {
        int w, h, c, batch, stride;
        float scale;
    };
    const Case cases[] = {{26, 26, 64, 2, 2, 1.f}, {13, 7, 3, 3, 2, 0.75f}, {5, 9, 2, 2, 3, 1.5f}, {1, 1, 1, 1, 4, 1.f}};
    // The thread count is a setting that outlives the test, so it is saved here and put back at
    // the end.
    const int saved = omp_get_max_threads();
    for (const Case &c : cases)
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            layer l = make_upsample_layer(c.batch, c.w, c.h, c.c, c.stride);
            l.scale = c.scale;
            auto x = qxt::random_values(static_cast<std::size_t>(l.inputs) * c.batch, 1);
            const auto start = qxt::random_values(x.size(), 2);
            const auto grad_out = qxt::random_values(static_cast<std::size_t>(l.outputs) * c.batch, 3);
            // Both gradients start from the same random values; a backward that overwrote instead
            // of adding would differ.
            std::vector<float> want_out(grad_out.size()), want_grad = start, grad = start;
            // Flag 1 runs from the input to the enlarged array; flag 0 below runs the other way
            // and adds the enlarged array's values into want_grad.
            upsample_cpu(x.data(), c.w, c.h, c.c, c.batch, c.stride, 1, c.scale, want_out.data());
            std::vector<float> g = grad_out;
            upsample_cpu(want_grad.data(), c.w, c.h, c.c, c.batch, c.stride, 0, c.scale, g.data());
            network_state s = qxt::host_state(x.data(), grad.data(), 1);
            l.forward(l, s);
            std::copy(grad_out.begin(), grad_out.end(), l.delta);
            l.backward(l, s);
            SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "x" << c.c << " stride " << c.stride << " threads "
                                            << threads);
            EXPECT_EQ(std::vector<float>(l.output, l.output + want_out.size()), want_out);
            EXPECT_EQ(grad, want_grad);
            free_layer(l);
        }
    omp_set_num_threads(saved);
}

TEST(UpsampleLayer, ResizeThenForwardEqualsFreshBuild) {
    for (int stride : {2, -2}) {
        layer l = make_upsample_layer(2, 4, 4, 3, stride);
        // From 4 x 4 to 8 x 6 the buffers have to grow, and both new sizes are even, so stride -2
        // accepts them too.
        resize_upsample_layer(&l, 8, 6);
        layer fresh = make_upsample_layer(2, 8, 6, 3, stride);
        qxt::expect_same_forward(l, fresh, qxt::random_values(static_cast<std::size_t>(fresh.inputs) * 2, 3));
        free_layer(l);
        free_layer(fresh);
    }
}

TEST(UpsampleLayerDeath, RefusesStrideZeroAndUnalignedDownsample) {
    // Width 5 and height 7 are tried apart, with the other side valid, so a check of one side
    // alone would not pass. The last case has a valid stride and fails on its zero height.
    EXPECT_EXIT(make_upsample_layer(1, 4, 4, 1, 0), ::testing::ExitedWithCode(1), "stride = 0");
    EXPECT_EXIT(make_upsample_layer(1, 5, 4, 1, -2), ::testing::ExitedWithCode(1), "multiples of 2");
    EXPECT_EXIT(make_upsample_layer(1, 4, 7, 1, -2), ::testing::ExitedWithCode(1), "multiples of 2");
    EXPECT_EXIT(make_upsample_layer(1, 4, 0, 1, 2), ::testing::ExitedWithCode(1),
                "Layer before upsample layer must output image");
}

}  // namespace qxt_layers_test_upsample_layer
}  // namespace

// ---- The device passes ------------------------------------------------------------------------------------------
#if QX_GPU_HOST
#include "gpu_layer_util.h"
#include "layers/layer_harness.h"

namespace {
namespace qxt_layers_test_upsample_layer {

using qxt::LayerCase;

// Takes the case by value and returns the changed copy, so the table below can mark its entries in
// place.
LayerCase device(LayerCase c) {
    c.gpu = true;
    return c;
}

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. Downsampling entries use sizes that are multiples of their stride.
const std::vector<LayerCase> &upsample_gpu_cases() {
    static const std::vector<LayerCase> cases = {
        device({"stride_2_scale_half", 3, 2, 2, "[upsample]\nstride=2\nscale=0.5"}),
        device({"stride_3", 2, 2, 3, "[upsample]\nstride=3"}),
        device({"downsample_2", 4, 6, 2, "[upsample]\nstride=-2"}),
        device({"downsample_3_scale", 6, 3, 1, "[upsample]\nstride=-3\nscale=0.25"}),
        // The pool's input gradient gathers from the upsample and from the shortcut: both add.
        device({"gradients_add", 2, 2, 2,
                "[maxpool]\nsize=2\nstride=1\n\n[upsample]\nstride=2\n\n[upsample]\nstride=-2\n\n[shortcut]\nfrom=0"}),
    };
    return cases;
}

class UpsampleGpu : public ::testing::TestWithParam<LayerCase> {};

TEST_P(UpsampleGpu, DevicePassesMatchTheHostPasses) { qxt::expect_gpu_matches_cpu(GetParam()); }

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Strides, UpsampleGpu, ::testing::ValuesIn(upsample_gpu_cases()),
                         [](const ::testing::TestParamInfo<LayerCase> &info) { return std::string(info.param.name); });

// Stride 2, scale 1: every input gradient gains the sum of its four copies' gradients, added to what is there.
TEST(UpsampleGpuLayer, BackwardSumsFourGradientsIntoEachInput) {
    // Declared before the layer, so it is destroyed after it.
    qxgpu::FreshDevice on;
    qxgpu::DeviceLayer l(make_upsample_layer(1, 2, 1, 1, 2));
    gpu_twin::DeviceVector in(std::vector<float>{3.f, 5.f}), dx(std::vector<float>{1.f, -1.f});
    // The state just carries pointers; here they point to device arrays.
    network_state s = qxt::host_state(in.get(), dx.get(), 1);
    l->forward_gpu(l.l, s);
    EXPECT_EQ(qxgpu::pull(l->output_gpu, 8), (std::vector<float>{3, 3, 5, 5, 3, 3, 5, 5}));
    // Input 0 gathers 1 + 2 + 3 + 4 = 10 and input 1 gathers 10 + 20 + 30 + 40 = 100. The starting
    // gradients 1 and -1 then become 11 and 99.
    qxgpu::push(l->delta_gpu, {1, 2, 10, 20, 3, 4, 30, 40});
    l->backward_gpu(l.l, s);
    EXPECT_EQ(dx.pull(), (std::vector<float>{1.f + 10.f, -1.f + 100.f}));
}

}  // namespace qxt_layers_test_upsample_layer
}  // namespace
#endif
