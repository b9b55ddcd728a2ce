// Route layer: concatenation order, group slices, gradients back into every input, resize and refused shapes.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdio>
#include <vector>

#include <unistd.h>

#include "layers/route_layer.h"
#include "math/blas.h"
#include "test_layer_fixtures.h"
#include "core/utils.h"

namespace {
namespace qxt_layers_test_route_layer {

// Builds a route over layers of the fake network. The batch is read from layer 0, so at least one
// layer must have been added, and the layers used should share its batch. The two arrays are
// handed to make_route_layer and not freed here.
layer make_route(qxt::FakeNet &fake, std::vector<int> inputs, int groups, int group_id) {
    const int n = static_cast<int>(inputs.size());
    int *indexes = xcalloc_t(int, inputs.size());
    int *sizes = xcalloc_t(int, inputs.size());
    for (int i = 0; i < n; ++i) {
        indexes[i] = inputs[static_cast<std::size_t>(i)];
        // Sizes count one image, without the batch: a 13 x 13 x 256 input gives 43264 whatever the
        // batch.
        sizes[i] = fake.layers[static_cast<std::size_t>(indexes[i])].outputs;
    }
    layer l = make_route_layer(fake.layers[0].batch, n, indexes, sizes, groups, group_id);
    const network net = fake.net();
    // make_route_layer is given only flat sizes, so width, height and channels are filled in from
    // the network's layers afterwards. The channels are divided by the groups: 4 and 6 channels in
    // 2 groups give 5.
    route_output_shape(net, indexes, n, groups, &l.out_w, &l.out_h, &l.out_c);
    return l;
}

TEST(RouteLayer, ConcatenatesInputsInOrderPerImage) {
    qxt::FakeNet fake;
    fake.add(13, 13, 256, 2, 1);
    fake.add(13, 13, 512, 2, 2);
    layer l = make_route(fake, {0, 1}, 1, 0);
    EXPECT_EQ(l.out_w, 13);
    EXPECT_EQ(l.out_h, 13);
    EXPECT_EQ(l.out_c, 768);
    EXPECT_EQ(l.outputs, 13 * 13 * 768);
    network_state s = qxt::host_state(nullptr, nullptr, 1, fake.net());
    l.forward(l, s);
    const int a = 13 * 13 * 256, b = 13 * 13 * 512;
    // The inputs are joined within each image, not over the whole batch. Image 1 starts at 129792
    // in the output, and holds the second 43264 values of input 0 followed by the second 86528 of
    // input 1.
    for (int img = 0; img < 2; ++img) {
        const float *out = l.output + img * l.outputs;
        EXPECT_EQ(std::vector<float>(out, out + a),
                  std::vector<float>(fake.outputs[0].begin() + img * a, fake.outputs[0].begin() + (img + 1) * a));
        EXPECT_EQ(std::vector<float>(out + a, out + a + b),
                  std::vector<float>(fake.outputs[1].begin() + img * b, fake.outputs[1].begin() + (img + 1) * b));
    }
    free_layer(l);
}

TEST(RouteLayer, GroupSliceForwardAndBackwardTouchOnlyThatSlice) {
    qxt::FakeNet fake;
    fake.add(3, 2, 64, 2, 1);
    layer l = make_route(fake, {0}, 2, 1);
    EXPECT_EQ(l.out_c, 32);
    EXPECT_EQ(l.outputs, 3 * 2 * 32);
    network_state s = qxt::host_state(nullptr, nullptr, 1, fake.net());
    l.forward(l, s);
    // Group 1 of 2 is channels 32 to 63, so its slice starts at 32 * 6 = 192 of the 384 values of
    // an image; for image 1 that is 384 + 192 = 576 in the input.
    const int plane = 6, per_image = 6 * 64;
    for (int img = 0; img < 2; ++img)
        for (int i = 0; i < l.outputs; ++i)
            ASSERT_EQ(l.output[img * l.outputs + i], fake.outputs[0][static_cast<std::size_t>(img * per_image + 32 * plane + i)]);
    for (int i = 0; i < l.outputs * 2; ++i) l.delta[i] = 1;
    l.backward(l, s);
    // The lower 32 channels must keep their zero gradient in both images, since the route never
    // read them.
    for (int img = 0; img < 2; ++img)
        for (int i = 0; i < per_image; ++i)
            ASSERT_EQ(fake.deltas[0][static_cast<std::size_t>(img * per_image + i)], i >= 32 * plane ? 1.f : 0.f);
    free_layer(l);
}

TEST(RouteLayer, ProducerWithTwoConsumersCollectsBothGradients) {
    qxt::FakeNet fake;
    fake.add(2, 2, 2, 1, 1);
    fake.add(2, 2, 2, 1, 2);
    layer first = make_route(fake, {0}, 1, 0);
    // Layer 0 comes second in this route, so its share of the gradient is values 8 to 15, after
    // the 8 values of layer 1.
    layer second = make_route(fake, {1, 0}, 1, 0);
    network_state s = qxt::host_state(nullptr, nullptr, 1, fake.net());
    for (int i = 0; i < first.outputs; ++i) first.delta[i] = 1;
    for (int i = 0; i < second.outputs; ++i) second.delta[i] = static_cast<float>(i);
    // The passes run in the reverse of the forward order, as in training. Value 0 of layer 0 must
    // end at 8 + 1 = 9; a pass that stored instead of adding would lose the other consumer's part.
    second.backward(second, s);
    first.backward(first, s);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(fake.deltas[0][static_cast<std::size_t>(i)], 1.f + static_cast<float>(8 + i));
    free_layer(first);
    free_layer(second);
}

// Layer 0 is added without a gradient buffer, so the backward pass must not write to it, yet still
// has to deliver the gradient of layer 1.
TEST(RouteLayer, FrozenInputWithoutGradientIsSkipped) {
    qxt::FakeNet fake;
    fake.add(2, 2, 2, 1, 1, false);
    fake.add(2, 2, 2, 1, 2);
    layer l = make_route(fake, {0, 1}, 1, 0);
    network_state s = qxt::host_state(nullptr, nullptr, 1, fake.net());
    for (int i = 0; i < l.outputs; ++i) l.delta[i] = 2;
    l.backward(l, s);
    EXPECT_EQ(fake.deltas[1], std::vector<float>(8, 2.f));
    free_layer(l);
}

TEST(RouteLayer, ResizeThenForwardEqualsFreshBuild) {
    qxt::FakeNet fake;
    fake.add(4, 4, 4, 2, 1);
    fake.add(4, 4, 6, 2, 2);
    layer l = make_route(fake, {0, 1}, 2, 1);
    // Both inputs change size before the route does, because resize_route_layer takes the new
    // shape from the network's layers. Groups still divide the channels: (4 + 6) / 2 = 5.
    fake.resize(0, 6, 5, 3);
    fake.resize(1, 6, 5, 4);
    network net = fake.net();
    resize_route_layer(&l, &net);
    layer fresh = make_route(fake, {0, 1}, 2, 1);
    EXPECT_EQ(l.outputs, fresh.outputs);
    EXPECT_EQ(l.out_w, 6);
    EXPECT_EQ(l.out_c, 5);
    // The input vector is empty because a route reads the outputs of the network's layers, not the
    // state's input.
    qxt::expect_same_forward(l, fresh, {}, net);
    // one input resized alone: the old message on standard output, then the shape error
    fake.resize(1, 3, 3, 5);
    net = fake.net();
    // The death test matches standard error only, so the child redirects standard output there to
    // let one pattern cover both messages. Flushing first keeps earlier buffered text out of the
    // match. The redirection and the failed resize stay in the child, so the parent can still free
    // l.
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            dup2(STDERR_FILENO, STDOUT_FILENO);
            resize_route_layer(&l, &net);
        },
        ::testing::ExitedWithCode(1), "Error: Different size of input layers: 3 x 3, 6 x 5\n(.|\n)*width and height");
    free_layer(l);
    free_layer(fresh);
}

// The passes cut into pieces over the threads against the plain walk (copy, then add with factor 1, image by
// image and input by input), bit for bit on every thread count; sizes of several pieces per slice, odd sizes,
// groups, a repeated input and one without a gradient.
TEST(RouteLayer, ThreadedPassesMatchThePlainWalk) {
    struct Input {
        int w, h, c;
        bool with_delta;
    };
    // refs holds positions in inputs and may name one more than once; the route's input order is
    // that of refs.
    struct Case {
        std::vector<Input> inputs;
        std::vector<int> refs;
        int groups, group_id, batch;
    };
    const Case cases[] = {
        {{{70, 60, 9, true}, {70, 60, 4, true}}, {0, 1}, 1, 0, 3},
        {{{70, 60, 9, true}}, {0}, 3, 2, 2},
        {{{37, 41, 6, true}, {37, 41, 2, true}}, {0, 1, 0}, 2, 1, 2},  // an input named twice
        {{{50, 50, 8, true}, {50, 50, 8, false}}, {1, 0}, 1, 0, 2},    // a frozen input
        {{{3, 2, 2, true}}, {0}, 1, 0, 1},
    };
    // The thread count is process-wide and would carry over into later tests, so it is put back at
    // the end. The checks in the loop are EXPECT, not ASSERT, so a mismatch does not return before
    // that.
    const int saved = omp_get_max_threads();
    for (const Case &c : cases) {
        std::vector<float> want_out, want_delta_sum;
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            // The network is rebuilt from the same seeds for each thread count, because the
            // backward pass changes its gradients.
            qxt::FakeNet fake;
            for (std::size_t i = 0; i < c.inputs.size(); ++i) {
                const Input &in = c.inputs[i];
                fake.add(in.w, in.h, in.c, c.batch, 10u + static_cast<unsigned>(i), in.with_delta);
                const auto d = qxt::random_values(fake.deltas[i].size(), 20u + static_cast<unsigned>(i));
                std::copy(d.begin(), d.end(), fake.deltas[i].begin());  // the layer points at this buffer
            }
            // Saved before the backward pass so that the plain walk adds to the same random
            // starting values as the layer.
            const std::vector<std::vector<float>> deltas_before = fake.deltas;
            layer l = make_route(fake, c.refs, c.groups, c.group_id);
            network_state s = qxt::host_state(nullptr, nullptr, 1, fake.net());
            l.forward(l, s);
            const auto grad = qxt::random_values(static_cast<std::size_t>(l.outputs) * l.batch, 30);
            std::copy(grad.begin(), grad.end(), l.delta);
            l.backward(l, s);
            // The plain walk.
            std::vector<float> out(grad.size());
            std::vector<std::vector<float>> deltas = deltas_before;
            int offset = 0;
            // In the third case the inputs have 9102 and 3034 values per image, so with 2 groups
            // the parts are 4551, 1517 and 4551, at offsets 0, 4551 and 6068 of 10619. The order
            // matters for the input named twice: float additions in another order may round
            // differently.
            for (int r : c.refs) {
                const int size = fake.layers[static_cast<std::size_t>(r)].outputs, part = size / c.groups;
                for (int j = 0; j < c.batch; ++j) {
                    // For image 1 and group 1 of that first input, this is 9102 + 4551 = 13653.
                    const std::size_t from = static_cast<std::size_t>(j) * size + static_cast<std::size_t>(part) * c.group_id;
                    const std::size_t to = static_cast<std::size_t>(offset) + static_cast<std::size_t>(j) * l.outputs;
                    copy_cpu(part, fake.outputs[static_cast<std::size_t>(r)].data() + from, 1, out.data() + to, 1);
                    // An input without a gradient is still copied forward and still takes up its
                    // part of the output; only the addition is left out.
                    if (c.inputs[static_cast<std::size_t>(r)].with_delta)
                        axpy_cpu(part, 1, grad.data() + to, 1, deltas[static_cast<std::size_t>(r)].data() + from, 1);
                }
                // The offset moves once per input, after all images, since it is a position within
                // one image.
                offset += part;
            }
            SCOPED_TRACE(testing::Message() << "threads " << threads << ", " << c.refs.size() << " inputs, groups "
                                            << c.groups);
            EXPECT_EQ(std::vector<float>(l.output, l.output + out.size()), out);
            for (std::size_t i = 0; i < c.inputs.size(); ++i)
                EXPECT_EQ(fake.deltas[i], deltas[i]) << "input " << i;
            free_layer(l);
        }
    }
    omp_set_num_threads(saved);
}

TEST(RouteLayerDeath, RefusesShapesThatMisalignTheOutput) {
    qxt::FakeNet fake;
    fake.add(13, 13, 256, 1, 1);
    fake.add(26, 26, 128, 1, 2);
    fake.add(13, 13, 3, 1, 3);
    const network net = fake.net();
    int w, h, c;
    const int different[] = {0, 1};
    EXPECT_EXIT(route_output_shape(net, different, 2, 1, &w, &h, &c), ::testing::ExitedWithCode(1),
                "width and height");
    // The 3 channels of layer 2 cannot be split into 2 groups, although its width and height match
    // those of layer 0.
    const int odd[] = {0, 2};
    EXPECT_EXIT(route_output_shape(net, odd, 2, 2, &w, &h, &c), ::testing::ExitedWithCode(1), "groups = 2");
    EXPECT_EXIT(route_output_shape(net, odd, 2, 0, &w, &h, &c), ::testing::ExitedWithCode(1), "groups = 0");
    int *indexes = xcalloc_t(int, 1);
    int *sizes = xcalloc_t(int, 1);
    EXPECT_EXIT(make_route_layer(1, 1, indexes, sizes, 0, 0), ::testing::ExitedWithCode(1), "groups = 0");
    // Group numbers start at 0, so with 2 groups the last valid one is 1.
    EXPECT_EXIT(make_route_layer(1, 1, indexes, sizes, 2, 2), ::testing::ExitedWithCode(1), "group_id = 2");
    // The refused calls ran in child processes, so the parent still owns both arrays and no layer
    // will release them.
    std::free(indexes);
    std::free(sizes);
}

}  // namespace qxt_layers_test_route_layer
}  // namespace

// ---- The device passes ------------------------------------------------------------------------------------------
#if QX_GPU_HOST
#include "layers/layer_harness.h"

namespace {
namespace qxt_layers_test_route_layer {

using qxt::LayerCase;

// Works on its own copy of the case, so a row can be written in place and marked for the device in
// one expression.
LayerCase device(LayerCase c) {
    c.gpu = true;
    return c;
}

// Max-pools of stride 1 keep the size and pass gradients only to their maxima: inputs of the route that are
// images with gradients of their own.
const std::string kPoolA = "[maxpool]\nsize=2\nstride=1\n\n";
// A window different from that of kPoolA, so that two chained pools give the route inputs that can
// differ.
const std::string kPoolB = "[maxpool]\nsize=3\nstride=1\n\n";

// In the rows with both pools, the first one feeds the second and the route, so its gradient has
// two sources and must be summed. Naming -1 twice sends both halves of the route's gradient to one
// pool. Group 2 of 3 over 6 channels takes channels 4 and 5 of each input, giving 4 output
// channels.
const std::vector<LayerCase> &route_gpu_cases() {
    static const std::vector<LayerCase> cases = {
        device({"two_inputs", 3, 3, 2, kPoolA + kPoolB + "[route]\nlayers=-1,-2"}),
        device({"group_1_of_2", 3, 2, 4, kPoolA + "[route]\nlayers=-1\ngroups=2\ngroup_id=1"}),
        device({"same_input_twice", 2, 3, 2, kPoolA + "[route]\nlayers=-1,-1"}),
        device({"groups_over_two", 3, 3, 6, kPoolA + kPoolB + "[route]\nlayers=-2,-1\ngroups=3\ngroup_id=2", 3}),
    };
    return cases;
}

class RouteGpu : public ::testing::TestWithParam<LayerCase> {};

// The host passes are the reference here, and the tests above check those against worked values
// and the plain walk.
TEST_P(RouteGpu, DevicePassesMatchTheHostPasses) { qxt::expect_gpu_matches_cpu(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Inputs, RouteGpu, ::testing::ValuesIn(route_gpu_cases()),
                         [](const ::testing::TestParamInfo<LayerCase> &info) { return std::string(info.param.name); });

}  // namespace qxt_layers_test_route_layer
}  // namespace
#endif
