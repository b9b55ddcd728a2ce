// Softmax layer: groups, temperature, class-tree groups, the per-position mode, the cross-entropy delta and loss,
// the -1234 mask, and refused group counts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "quillax.h"
#include "layers/softmax_layer.h"
#include "layers/gpu_layer_util.h"
#include "layers/layer_harness.h"
#include "test_layer_fixtures.h"

namespace {
namespace qxt_layers_test_softmax_layer {

// Checks the softmax layer on small inputs, against numbers worked by hand and rules such as
// outputs that sum to one, and then, under QX_GPU_HOST, its device passes against its host passes.
// This helper runs one forward in training mode and returns a copy of the whole batch's output, so
// two runs of one layer can be compared although they share its output buffer. Given truth, the
// same pass also fills the delta, loss and cost that the tests read from the layer. Trees are
// owned by the tests and are unlinked before the layer is freed.
std::vector<float> forward(layer &l, std::vector<float> x, float *truth = nullptr) {
    network_state s = qxt::host_state(x.data(), nullptr, 1);
    s.truth = truth;
    l.forward(l, s);
    return std::vector<float>(l.output, l.output + l.outputs * l.batch);
}

TEST(SoftmaxLayer, GroupsAndTemperature) {
    layer l = make_softmax_layer(1, 10, 2);
    // Two groups of five equal inputs give 1/5 each; a single group of ten would give 0.1.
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
    // Temperature 2 halves the inputs before the exponential: exp(0) = 1 and exp(ln 4 / 2) = 2,
    // hence 1/3 and 2/3. At temperature 1 the result would be 1/5 and 4/5.
    const auto out = forward(t, {0, std::log(4.f)});
    EXPECT_NEAR(out[0], 1 / 3.f, 1e-6f);
    EXPECT_NEAR(out[1], 2 / 3.f, 1e-6f);
    free_layer(t);
}

TEST(SoftmaxLayer, TreeGroupsEachSumToOne) {
    // Group 0 is classes 0 and 1, group 1 is classes 2 to 4: an offset is the sum of the sizes
    // before it.
    int sizes[] = {2, 3}, offsets[] = {0, 2};
    tree hierarchy{};
    hierarchy.group_count = 2;
    hierarchy.group_size = sizes;
    hierarchy.group_offset = offsets;
    layer l = make_softmax_layer(2, 5, 1);
    l.softmax_tree = &hierarchy;
    const auto out = forward(l, qxt::random_values(10, 2, -3.f, 3.f));
    // Image b starts at 5 * b, so the second round shows that the offsets are applied again from
    // the start of the second image.
    for (int b = 0; b < 2; ++b) {
        EXPECT_NEAR(out[static_cast<std::size_t>(5 * b)] + out[static_cast<std::size_t>(5 * b + 1)], 1.f, 1e-6f);
        EXPECT_NEAR(out[static_cast<std::size_t>(5 * b + 2)] + out[static_cast<std::size_t>(5 * b + 3)] +
                        out[static_cast<std::size_t>(5 * b + 4)],
                    1.f, 1e-6f);
    }
    // The tree and its arrays are locals of this test, so the layer must not hold them when it is
    // freed.
    l.softmax_tree = nullptr;
    free_layer(l);
}

TEST(SoftmaxLayer, SpatialModeNormalisesTheChannelsOfEachPosition) {
    layer l = make_softmax_layer(2, 8, 1);
    l.spatial = 1;
    // 2 x 2 positions times 2 channels make the 8 inputs the layer was built with. The channels
    // are stored as planes, so position p has its two values at p and 4 + p.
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
    // Had the temperature counted, exp(ln 3 / 2) = 1.732 would give about 0.366 and 0.634 at
    // position 0. Position 1 holds two zeros and so splits evenly.
    const auto cold = forward(l, x);
    EXPECT_NEAR(cold[0], 0.25f, 1e-6f);
    EXPECT_NEAR(cold[4], 0.75f, 1e-6f);
    EXPECT_NEAR(cold[1], 0.5f, 1e-6f);
    free_layer(l);
}

TEST(SoftmaxLayer, CrossEntropyDeltaLossAndMask) {
    layer l = make_softmax_layer(1, 3, 1);
    std::vector<float> truth = {0, 1, 0};
    // The inputs are logs of numbers that sum to 1, so the softmax returns 0.2, 0.5 and 0.3
    // themselves. The delta is truth minus output: 0 - 0.2, 1 - 0.5, 0 - 0.3.
    forward(l, {std::log(.2f), std::log(.5f), std::log(.3f)}, truth.data());
    EXPECT_NEAR(l.delta[0], -0.2f, 1e-6f);
    EXPECT_NEAR(l.delta[1], 0.5f, 1e-6f);
    EXPECT_NEAR(l.delta[2], -0.3f, 1e-6f);
    EXPECT_EQ(l.loss[0], 0.f);
    // The loss of the true class is -ln 0.5 = 0.693147; classes with truth 0 add nothing, so the
    // cost is the same number.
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
    // The sevens are markers: they survive the next forward if it leaves delta and cost alone, and
    // the backward below then uses them as its delta, 1 + 7 = 8.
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
    // The call runs in a child process that must exit with code 1 and print the text, so no layer
    // is left to free here. Zero is a case of its own, because a remainder by zero is undefined; 3
    // leaves 10 % 3 = 1.
    EXPECT_EXIT(make_softmax_layer(1, 10, 0), ::testing::ExitedWithCode(1), "groups = 0");
    EXPECT_EXIT(make_softmax_layer(1, 10, 3), ::testing::ExitedWithCode(1), "groups = 3");
}

#if QX_GPU_HOST
// ---- Device passes against the host passes -------------------------------------------------------------------

int kTreeSizes[] = {2, 3}, kTreeOffsets[] = {0, 2};
int kOneGroupSize[] = {5}, kOneGroupOffset[] = {0};

// The tree is returned by value but holds pointers, so its arrays have static storage and are
// shared by the trees made here.
tree two_groups() {
    tree t{};
    t.group_count = 2;
    t.group_size = kTreeSizes;
    t.group_offset = kTreeOffsets;
    return t;
}

enum class SoftmaxMode { flat, spatial, tree };
struct SoftmaxGpuCase {
    const char *name;
    SoftmaxMode mode;
    int groups;
    float temperature;
    int noloss;
};

class SoftmaxLayerGpu : public qxgpu::GpuLayerTest, public ::testing::WithParamInterface<SoftmaxGpuCase> {};

TEST_P(SoftmaxLayerGpu, OutputDeltaLossAndScaledBackwardMatchTheHost) {
    const SoftmaxGpuCase &c = GetParam();
    const int batch = 2, inputs = 10;
    tree hierarchy = two_groups();
    // Both layers come from this one recipe, so they differ just in the flag given to build. The
    // tree is attached afterwards, because set_softmax_tree also fills device arrays on the device
    // layer.
    auto make = [&] {
        layer l = make_softmax_layer(batch, inputs, c.groups);
        l.temperature = c.temperature;
        l.noloss = c.noloss;
        if (c.mode == SoftmaxMode::spatial) {
            l.spatial = 1;
            // 5 x 1 x 2 must equal the 10 inputs.
            l.w = 5, l.h = 1, l.c = 2;
        }
        return l;
    };
    layer cpu = qxgpu::build(false, make), gpu = qxgpu::build(true, make);
    if (c.mode == SoftmaxMode::tree) {
        set_softmax_tree(&cpu, &hierarchy);
        set_softmax_tree(&gpu, &hierarchy);
        EXPECT_EQ(cpu.input_sizes_gpu, nullptr);
        ASSERT_NE(gpu.input_sizes_gpu, nullptr);
        int sizes[2], offsets[2];
        // These arrays are in device memory and have to be copied back before they can be read. A
        // failed copy ends the test, as the locals would be uninitialised.
        ASSERT_EQ(cudaMemcpy(sizes, gpu.input_sizes_gpu, sizeof sizes, cudaMemcpyDeviceToHost), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(offsets, gpu.indexes_gpu, sizeof offsets, cudaMemcpyDeviceToHost), cudaSuccess);
        // Entry 1 is the telling one: the first offset is 0, which blank memory could also show.
        EXPECT_EQ(sizes[1], 3);
        EXPECT_EQ(offsets[1], 2);
    }
    std::vector<float> x = qxt::random_values(20, 4, -3.f, 3.f);
    std::vector<float> truth(20, 0.f);
    // Image 1 starts at 10, so its true classes are 1 and 4, while image 0 has 1 and 3. With the
    // tree that is one true class per group in both images.
    truth[1] = truth[3] = truth[11] = truth[14] = 1;
    truth[7] = truth[18] = -1234;  // no truth there: neither gradient nor loss
    std::vector<float> host_x = x;
    network_state hs = qxt::host_state(host_x.data(), nullptr, 1);
    hs.truth = truth.data();
    cpu.forward(cpu, hs);

    qxgpu::DeviceVector x_gpu(x), truth_gpu(truth);
    gpu.forward_gpu(gpu, qxgpu::device_state(x_gpu.get(), nullptr, truth_gpu.get(), 1));
    const auto out = qxgpu::pull(gpu.output_gpu, 20), delta = qxgpu::pull(gpu.delta_gpu, 20);
    EXPECT_TRUE(qxt::arrays_match("output", std::vector<float>(cpu.output, cpu.output + 20), out, 1e-6f));
    EXPECT_TRUE(qxt::arrays_match("delta", std::vector<float>(cpu.delta, cpu.delta + 20), delta, 1e-6f));
    EXPECT_TRUE(qxt::arrays_match("loss", std::vector<float>(cpu.loss, cpu.loss + 20),
                                  std::vector<float>(gpu.loss, gpu.loss + 20), 1e-5f));
    EXPECT_NEAR(gpu.cost[0], cpu.cost[0], 1e-5f);
    // With noloss no gradient or loss is computed, so these checks would have nothing to look at.
    if (!c.noloss) {
        EXPECT_EQ(delta[7], 0.f);
        EXPECT_EQ(gpu.loss[18], 0.f);
        EXPECT_GT(gpu.cost[0], 0.f);
    }

    // The device backward adds loss_scale times the delta.
    const std::vector<float> before = qxt::random_values(20, 9);
    qxgpu::DeviceVector prev(before);
    // The backward reads the scale from the network in the state; 2 instead of 1 makes a missing
    // or repeated factor visible.
    network net{};
    net.loss_scale = 2;
    gpu.backward_gpu(gpu, qxgpu::device_state(nullptr, prev.get(), nullptr, 1, net));
    const auto after = prev.pull();
    for (int i = 0; i < 20; ++i) EXPECT_NEAR(after[i], before[i] + 2 * delta[i], 1e-6f) << i;
    cpu.softmax_tree = gpu.softmax_tree = nullptr;
    free_layer(cpu);
    free_layer(gpu);
}

const SoftmaxGpuCase kSoftmaxCases[] = {
    {"flat_two_groups", SoftmaxMode::flat, 2, 1.5f, 0},
    {"flat_noloss", SoftmaxMode::flat, 1, 1.f, 1},
    {"spatial", SoftmaxMode::spatial, 1, 1.f, 0},
    {"tree", SoftmaxMode::tree, 1, 1.f, 0},
    {"tree_temperature", SoftmaxMode::tree, 1, .5f, 0},
};

INSTANTIATE_TEST_SUITE_P(Modes, SoftmaxLayerGpu, ::testing::ValuesIn(kSoftmaxCases),
                         [](const ::testing::TestParamInfo<SoftmaxGpuCase> &info) {
                             return std::string(info.param.name);
                         });

class SoftmaxTreeGpu : public qxgpu::GpuLayerTest {};

// A tree of one group over every input is the plain softmax of the image.
TEST_F(SoftmaxTreeGpu, OneGroupTreeEqualsThePlainSoftmax) {
    tree one{};
    one.group_count = 1;
    one.group_size = kOneGroupSize;
    one.group_offset = kOneGroupOffset;
    auto make = [] { return make_softmax_layer(3, 5, 1); };
    layer flat = qxgpu::build(true, make), treed = qxgpu::build(true, make);
    // The tree is attached before the first counter reading, so its upload is not counted as part
    // of a pass.
    set_softmax_tree(&treed, &one);
    qxgpu::DeviceVector x(qxt::random_values(15, 6, -4.f, 4.f));
    // The counter is read around both passes; the middle reading ends the flat pass and starts the
    // tree pass.
    const unsigned long long start = gpu_host::runtime_calls();
    flat.forward_gpu(flat, qxgpu::device_state(x.get(), nullptr, nullptr, 0));
    const unsigned long long middle = gpu_host::runtime_calls();
    treed.forward_gpu(treed, qxgpu::device_state(x.get(), nullptr, nullptr, 0));
    // The tree's arrays are on the device already: no allocation or copy in the pass (it can be captured).
    EXPECT_EQ(gpu_host::runtime_calls() - middle, middle - start);
    // Compared bit for bit, without a tolerance.
    EXPECT_TRUE(gpu_twin::same_bits(qxgpu::pull(flat.output_gpu, 15), qxgpu::pull(treed.output_gpu, 15)));
    treed.softmax_tree = nullptr;
    free_layer(flat);
    free_layer(treed);
}
#endif

}  // namespace qxt_layers_test_softmax_layer
}  // namespace
