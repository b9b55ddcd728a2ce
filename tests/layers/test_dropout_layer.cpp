// Dropout layer: scale, the training mask and its backward, nothing outside training, and refused probabilities.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "layers/dropout_layer.h"
#include "layers/gpu_layer_util.h"
#include "test_layer_fixtures.h"

namespace {
namespace qxt_layers_test_dropout_layer {

// Runs dropout layers through their host and device passes and compares the buffers they edit in
// place with values worked out from the layer's own random draws. The plain cases call forward and
// then backward on one layer, because backward relies on the mask that forward left behind. The
// DropBlock cases either let the forward pass draw, with a network supplying the iteration and
// max_batches for the schedule, or push handwritten draws and call apply_dropblock_gpu directly.
// Device cases are compiled only when QX_GPU_HOST is set, and each test that keeps a layer ends
// with free_layer.
TEST(DropoutLayer, TrainingDropsAndRescalesTheSameValuesForwardAndBackward) {
    layer l = make_dropout_layer(2, 500, 0.5f, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(l.scale, 2.f);
    // Without an output buffer the layer edits s.input itself, so the test works on a copy and
    // keeps x for comparison.
    EXPECT_EQ(l.output, nullptr);
    // Inputs between 1 and 2 are never zero, so a zero after the forward pass can only mean a
    // dropped value.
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
    // With 1000 draws at 0.5 the expected count is 500 with a standard deviation near 16, so these
    // limits lie about six deviations out.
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
    // The new size is per image; with a batch of 1 it is also the length of the mask.
    resize_dropout_layer(&l, 80);
    EXPECT_EQ(l.inputs, 80);
    EXPECT_EQ(l.outputs, 80);
    // the mask follows the new size: a training pass draws (and the sanitizer build checks) all 80 values
    std::vector<float> bigger(80, 1.f);
    s.input = bigger.data();
    s.train = 1;
    l.forward(l, s);
    // An input of 1 turns each survivor into the scale itself, so exact comparison works although
    // 1 / (1 - 0.9f) is not exactly 10.
    for (int i = 0; i < 80; ++i)
        EXPECT_EQ(bigger[static_cast<std::size_t>(i)], l.rand[i] < 0.9f ? 0.f : l.scale) << i;
    free_layer(l);
}

// EXPECT_EXIT runs each constructor in a child process, so its exit with code 1 does not end the
// test program, and the last argument is matched against what the child wrote to stderr.
TEST(DropoutLayerDeath, RefusesProbabilityOutsideItsRangeAndEmptyDropBlockMaps) {
    // Probability 1 is refused because the scale 1 / (1 - p) would divide by zero.
    EXPECT_EXIT(make_dropout_layer(1, 10, 1.f, 0, 0, 0, 0, 0, 0), ::testing::ExitedWithCode(1), "probability");
    EXPECT_EXIT(make_dropout_layer(1, 10, -0.1f, 0, 0, 0, 0, 0, 0), ::testing::ExitedWithCode(1), "probability");
    // The probability is valid here; the refusal comes from the map width of 0 with DropBlock
    // switched on.
    EXPECT_EXIT(make_dropout_layer(1, 10, 0.1f, 1, 0, 7, 0, 5, 2), ::testing::ExitedWithCode(1), "DropBlock");
}

// ---- DropBlock on the device --------------------------------------------------------------------------------------

TEST(DropBlockSchedule, SizeAndProbabilityGrowOverTheRamp) {
    struct Case {
        float p, rel;
        int abs_size, w, h;
        int64_t iteration;
        int max_batches;
        int block;
        float probability;
    } cases[] = {
        {0.1f, 0, 7, 13, 13, 0, 1000, 1, 0.f},           // iteration 0: nothing to drop
        {0.1f, 0, 7, 13, 13, 425, 1000, 3, 0.05f},       // half-way: 7 * 0.5 truncates to 3
        {0.2f, 0.2f, 0, 20, 10, 900, 1000, 2, 0.2f},     // relative 4 x 2: the smaller side
        {0.2f, 0, 20, 13, 9, 2000, 1000, 9, 0.2f},       // larger than the map: clamped to the smaller side
        {0.3f, 0.001f, 0, 13, 13, 5000, 1000, 1, 0.3f},  // below one value: raised to 1
    };
    // The second row treats 425 of 1000 batches as half-way, which puts the end of the ramp at
    // 850, so the rows at 900 and above expect the full size and probability.
    for (const Case &k : cases) {
        ::testing::internal::CaptureStderr();
        layer l = make_dropout_layer(1, k.w * k.h * 2, k.p, 1, k.rel, k.abs_size, k.w, k.h, 2);
        ::testing::internal::GetCapturedStderr();
        const dropblock_geometry g = dropblock_schedule(l, k.iteration, k.max_batches);
        EXPECT_EQ(g.block_size, k.block) << k.iteration;
        EXPECT_FLOAT_EQ(g.probability, k.probability) << k.iteration;
        // One chosen position removes block * block values, so the chance per position is the drop
        // probability divided by that area: 0.05 / 9 in the second row. The minimum block of 1
        // keeps the divisor above zero even at iteration 0.
        EXPECT_FLOAT_EQ(g.block_probability, k.probability / static_cast<float>(k.block * k.block));
        free_layer(l);
    }
}

#if QX_GPU_HOST
// The flat input count is derived from w * h * c so that it agrees with the map. Here block is the
// switch that selects DropBlock, while abs_size holds the side of the square.
layer quiet_dropout(bool gpu, int batch, float p, int block, float rel, int abs_size, int w, int h, int c) {
    return qxgpu::build(gpu, [&] { return make_dropout_layer(batch, w * h * c, p, block, rel, abs_size, w, h, c); });
}

class DropoutLayerGpu : public qxgpu::GpuLayerTest {};

TEST_F(DropoutLayerGpu, TrainingDropsAndRescalesTheSameValuesForwardAndBackward) {
    layer l = qxgpu::build(true, [] { return make_dropout_layer(2, 500, 0.5f, 0, 0, 0, 0, 0, 0); });
    const auto x = qxt::random_values(1000, 1, 1.f, 2.f);
    qxgpu::DeviceVector in(x), grad(std::vector<float>(1000, 3.f));
    l.forward_gpu(l, qxgpu::device_state(in.get(), grad.get(), nullptr, 1));
    l.backward_gpu(l, qxgpu::device_state(in.get(), grad.get(), nullptr, 1));
    // The draws are read after both passes and must still explain both results, so a backward pass
    // that drew again would fail here.
    const auto out = in.pull(), g = grad.pull(), r = qxgpu::pull(l.rand_gpu, 1000);
    int dropped = 0;
    for (int i = 0; i < 1000; ++i) {
        const bool drop = r[static_cast<std::size_t>(i)] < 0.5f;
        dropped += drop;
        // Doubling a float is exact, which allows EXPECT_EQ instead of a tolerance.
        EXPECT_EQ(out[static_cast<std::size_t>(i)], drop ? 0.f : 2 * x[static_cast<std::size_t>(i)]) << i;
        EXPECT_EQ(g[static_cast<std::size_t>(i)], drop ? 0.f : 6.f) << i;
    }
    EXPECT_GT(dropped, 400);
    EXPECT_LT(dropped, 600);
    // Outside training nothing changes, and after a resize the draws cover the new size.
    qxgpu::DeviceVector kept(x);
    l.forward_gpu(l, qxgpu::device_state(kept.get(), nullptr, nullptr, 0));
    EXPECT_EQ(kept.pull(), x);
    // 700 values per image times the batch of 2 gives the 1400 draws checked below.
    resize_dropout_layer(&l, 700);
    qxgpu::DeviceVector bigger(std::vector<float>(1400, 1.f));
    l.forward_gpu(l, qxgpu::device_state(bigger.get(), nullptr, nullptr, 1));
    const auto b = bigger.pull(), rb = qxgpu::pull(l.rand_gpu, 1400);
    for (int i = 0; i < 1400; ++i) ASSERT_EQ(b[static_cast<std::size_t>(i)], rb[static_cast<std::size_t>(i)] < 0.5f ? 0.f : 2.f);
    free_layer(l);
}

TEST_F(DropoutLayerGpu, DropBlockAtIterationZeroDropsNothing) {
    layer l = quiet_dropout(true, 2, 0.5f, 1, 0, 7, 13, 13, 3);
    network net{};
    int iteration = 0;
    // The network holds a pointer to the counter, so the local variable has to outlive both
    // passes.
    net.current_iteration = &iteration;
    net.max_batches = 1000;
    const auto x = qxt::random_values(2 * 13 * 13 * 3, 2, 1.f, 2.f);
    qxgpu::DeviceVector in(x), grad(std::vector<float>(x.size(), 1.f));
    l.forward_gpu(l, qxgpu::device_state(in.get(), grad.get(), nullptr, 1, net));
    l.backward_gpu(l, qxgpu::device_state(in.get(), grad.get(), nullptr, 1, net));
    EXPECT_EQ(in.pull(), x);
    EXPECT_EQ(grad.pull(), std::vector<float>(x.size(), 1.f));
    // There is one scale per image, and a scale of exactly 1 is what lets the input and gradient
    // be compared bit for bit above.
    EXPECT_EQ(qxgpu::pull(l.dropblock_scale_gpu, 2), std::vector<float>(2, 1.f));
    free_layer(l);
}

// After the ramp, through the forward pass: every image and channel loses nothing or one whole 3 x 3 square, the
// survivors of each image carry its scale, and the backward pass clears and scales the same positions.
TEST_F(DropoutLayerGpu, DropBlockAfterTheRampDropsAtMostOneSquarePerChannel) {
    const int w = 13, h = 13, c = 8, batch = 2, spatial = w * h, outputs = spatial * c;
    // Once the ramp is over, the chance per position is 0.9 / 9 = 0.1, the source of the 0.9^169
    // in the last check.
    layer l = quiet_dropout(true, batch, 0.9f, 1, 0, 3, w, h, c);
    network net{};
    int iteration = 1000;
    net.current_iteration = &iteration;
    net.max_batches = 1000;
    const auto x = qxt::random_values(static_cast<std::size_t>(batch) * outputs, 5, 1.f, 2.f);
    qxgpu::DeviceVector in(x), grad(std::vector<float>(x.size(), 1.f));
    l.forward_gpu(l, qxgpu::device_state(in.get(), grad.get(), nullptr, 1, net));
    l.backward_gpu(l, qxgpu::device_state(in.get(), grad.get(), nullptr, 1, net));
    const auto out = in.pull(), g = grad.pull(), scales = qxgpu::pull(l.dropblock_scale_gpu, batch);
    int squares = 0;
    for (int b = 0; b < batch; ++b) {
        int dropped_channels = 0;
        for (int ch = 0; ch < c; ++ch) {
            // Values are stored image by image, then channel by channel: image 1, channel 2 starts
            // at 1 * 1352 + 2 * 169 = 1690.
            const std::size_t base = static_cast<std::size_t>(b * outputs + ch * spatial);
            // The bounds start inverted, so the first zero found sets all four of them.
            int zeros = 0, left = w, top = h, right = -1, bottom = -1;
            for (int p = 0; p < spatial; ++p) {
                if (out[base + p] != 0) continue;
                ++zeros;
                left = std::min(left, p % w), right = std::max(right, p % w);
                top = std::min(top, p / w), bottom = std::max(bottom, p / w);
            }
            if (zeros == 0) continue;
            ++dropped_channels;
            EXPECT_EQ(zeros, 9) << b << " " << ch;
            // Nine zeros whose columns and rows each span only three cells must fill the whole
            // square; the count alone would also accept scattered zeros.
            EXPECT_EQ(right - left, 2);
            EXPECT_EQ(bottom - top, 2);
        }
        squares += dropped_channels;
        // With a square in all 8 channels, 72 of 1352 values are gone and the scale is 1352 / 1280
        // = 1.05625.
        const float scale = 1.f / (1.f - static_cast<float>(9 * dropped_channels) / static_cast<float>(outputs));
        EXPECT_FLOAT_EQ(scales[static_cast<std::size_t>(b)], scale);
        for (int p = 0; p < outputs; ++p) {
            const std::size_t i = static_cast<std::size_t>(b * outputs + p);
            if (out[i] == 0) {
                ASSERT_EQ(g[i], 0.f) << i;
            } else {
                ASSERT_EQ(out[i], x[i] * scales[static_cast<std::size_t>(b)]) << i;
                // The gradient started at 1, so a surviving entry holds the scale itself.
                ASSERT_EQ(g[i], scales[static_cast<std::size_t>(b)]) << i;
            }
        }
    }
    EXPECT_EQ(squares, batch * c);  // a channel lacks a candidate with a chance of 0.9^169 only
    free_layer(l);
}

// DropBlock over draws written by the test: which position places the block, where the block lands, the per-image
// scale and the backward mask.
struct BlockCase {
    const char *name;
    int w, h, c, block;
    std::vector<std::pair<int, float>> draws;  // (position, draw) in channel 0; every other draw is 0.9
    int left, top;                             // the expected block in channel 0
};

class DropBlockGpu : public qxgpu::GpuLayerTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(DropBlockGpu, TheSmallestDrawPlacesOneClampedBlock) {
    const BlockCase &k = GetParam();
    const int spatial = k.w * k.h, n = spatial * k.c;
    // The forward pass is skipped in this test because it would replace the handwritten draws with
    // its own.
    layer l = quiet_dropout(true, 1, 0.5f, 1, 0, k.block, k.w, k.h, k.c);
    std::vector<float> draws(static_cast<std::size_t>(n), 0.9f);
    for (const auto &[pos, draw] : k.draws) draws[static_cast<std::size_t>(pos)] = draw;
    cuda_push_array(l.rand_gpu, draws.data(), draws.size());
    const auto x = qxt::random_values(static_cast<std::size_t>(n), 3, 1.f, 2.f);
    qxgpu::DeviceVector in(x), grad(std::vector<float>(x.size(), 1.f));
    // Both probabilities are 0.5, so the listed draws, at most 0.3, are candidates and the 0.9
    // filler is not.
    const dropblock_geometry g{0.5f, k.block, 0.5f};
    apply_dropblock_gpu(l, in.get(), g);
    // The geometry is not passed on, so backward has to work from what apply_dropblock_gpu left in
    // the layer.
    l.backward_gpu(l, qxgpu::device_state(in.get(), grad.get(), nullptr, 1));
    const auto out = in.pull(), gr = grad.pull();
    const int dropped = k.block * k.block;
    // A block covering every value would divide by zero, so the expected scale falls back to 1.
    // For the first table row it is 1 / (1 - 4 / 128), about 1.032.
    const float scale = dropped >= n ? 1.f : 1.f / (1.f - static_cast<float>(dropped) / static_cast<float>(n));
    EXPECT_FLOAT_EQ(qxgpu::pull(l.dropblock_scale_gpu, 1)[0], scale);
    for (int p = 0; p < n; ++p) {
        // Division and remainder run left to right, so row is (p / w) % h: in an 8 x 8 x 2 map, p
        // = 70 is column 6, row 0, channel 1.
        const int col = p % k.w, row = p / k.w % k.h, ch = p / spatial;
        const bool in_block = ch == 0 && col >= k.left && col < k.left + k.block && row >= k.top &&
                              row < k.top + k.block;
        const std::size_t i = static_cast<std::size_t>(p);
        ASSERT_EQ(out[i], in_block ? 0.f : x[i] * scale) << "position " << p;
        ASSERT_EQ(gr[i], in_block ? 0.f : scale) << "position " << p;
    }
    free_layer(l);
}

// In the first row position 40 is row 5, column 0, and its 0.2 beats the 0.3 at position 10. In
// the second, position 20 is row 2, column 4, and wins the tie with 50 although it is listed
// later.
const BlockCase kBlockCases[] = {
    {"smallest_draw_wins", 8, 8, 2, 2, {{10, 0.3f}, {40, 0.2f}}, 0, 5},
    {"equal_draws_go_to_the_smaller_position", 8, 8, 1, 2, {{50, 0.25f}, {20, 0.25f}}, 4, 2},
    {"last_column_moves_left", 13, 13, 1, 3, {{12, 0.1f}}, 2, 0},
    {"last_row_moves_up", 13, 13, 2, 3, {{12 * 13 + 5, 0.1f}}, 5, 2},
    {"whole_map_keeps_scale_one", 3, 3, 1, 3, {{4, 0.1f}}, 0, 0},
};

// The name becomes part of the test's name, so each has to be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Draws, DropBlockGpu, ::testing::ValuesIn(kBlockCases),
                         [](const ::testing::TestParamInfo<BlockCase> &info) { return std::string(info.param.name); });

// One 3 x 3 block in each of the 64 channels of a 13 x 13 map: 576 of 10816 values, scale 1 / (1 - 576/10816).
TEST_F(DropoutLayerGpu, OneBlockPerChannelGivesTheWorkedScale) {
    layer l = quiet_dropout(true, 1, 0.5f, 1, 0, 3, 13, 13, 64);
    std::vector<float> draws(10816, 0.9f);
    // Rows stay at 10 or below and columns at 9 or below, so a 3 x 3 block starting there fits
    // inside the 13 x 13 map. Channel 13 gets row 2, column 3, index 2226.
    for (int c = 0; c < 64; ++c) draws[static_cast<std::size_t>(c * 169 + (c % 11) * 13 + c % 10)] = 0.01f;
    cuda_push_array(l.rand_gpu, draws.data(), draws.size());
    qxgpu::DeviceVector in(std::vector<float>(10816, 1.f));
    apply_dropblock_gpu(l, in.get(), dropblock_geometry{0.5f, 3, 0.1f});
    const auto out = in.pull();
    int zeros = 0;
    for (float v : out) zeros += v == 0;
    EXPECT_EQ(zeros, 576);
    EXPECT_NEAR(qxgpu::pull(l.dropblock_scale_gpu, 1)[0], 1.05625f, 1e-6f);
    free_layer(l);
}
#endif

}  // namespace qxt_layers_test_dropout_layer
}  // namespace
