// Crop layer: centre crop with the value mapping, flips and offsets in training, resize and refused crop sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "layers/crop_layer.h"
#include "layers/gpu_layer_util.h"
#include "layers/layer_harness.h"
#include "test_layer_fixtures.h"

namespace {
namespace qxt_layers_test_crop_layer {

TEST(CropLayer, CentreCropMapsValuesOutsideTraining) {
    // The arguments run batch, height, width, channels, crop height, crop width, flip, angle,
    // saturation, exposure. Flip is on here, yet the expected output is not mirrored, because the
    // last argument of host_state turns training off.
    layer l = make_crop_layer(2, 32, 32, 3, 28, 28, 1, 0, 1, 1);
    EXPECT_EQ(l.out_w, 28);
    EXPECT_FLOAT_EQ(l.scale, 28.f / 32.f);
    const auto x = qxt::random_values(32 * 32 * 3 * 2, 1, 0.f, 1.f);
    std::vector<float> in = x;
    network_state s = qxt::host_state(in.data(), nullptr, 0);
    for (int noadjust = 0; noadjust <= 1; ++noadjust) {
        l.noadjust = noadjust;
        l.forward(l, s);
        for (int b : {0, 1})
            for (int k : {0, 2})
                for (int i : {0, 27})
                    for (int j : {0, 13}) {
                        // The centre offset is (32 - 28) / 2 = 2 on both axes, and planes are
                        // stored image by image, channel by channel. For b 1, k 2, i 27, j 13,
                        // input 15 + 32 * (29 + 32 * 5) = 6063 must land in output 13 + 28 * (27 +
                        // 28 * 5) = 4689.
                        const float v = x[static_cast<std::size_t>((j + 2) + 32 * ((i + 2) + 32 * (k + 3 * b)))];
                        // With noadjust off the range 0..1 is stretched to -1..1, so 0.25 becomes
                        // -0.5; with it on the input value comes through unchanged.
                        EXPECT_FLOAT_EQ(l.output[j + 28 * (i + 28 * (k + 3 * b))], noadjust ? v : 2 * v - 1);
                    }
    }
    free_layer(l);
}

TEST(CropLayer, TrainingCropsLieInsideTheInputAndFlipAboutHalfTheTime) {
    for (int flip = 0; flip <= 1; ++flip) {
        layer l = make_crop_layer(1, 5, 4, 1, 3, 2, flip, 0, 1, 1);
        // Raw values are needed because the checks below decode input positions from them.
        l.noadjust = 1;
        std::vector<float> x(20);
        // Each pixel holds its own index in a 5 row by 4 column image, so value / 4 is the source
        // row and value % 4 the source column: 14 came from row 3, column 2.
        for (int i = 0; i < 20; ++i) x[static_cast<std::size_t>(i)] = static_cast<float>(i);
        network_state s = qxt::host_state(x.data(), nullptr, 1);
        std::set<int> rows, columns;
        int mirrored = 0;
        for (int round = 0; round < 60; ++round) {
            l.forward(l, s);
            const int row = static_cast<int>(l.output[0]) / 4;
            // A crop of 3 rows out of 5 can start no lower than row 2.
            ASSERT_LE(row, 2);
            rows.insert(row);
            // A mirrored pair has its larger column first, so the smaller value gives the left
            // edge either way: 7, 6 and 6, 7 both mean column 2. A pair that ran over the end of a
            // row, such as 3, 4, would add column 3 and fail the set comparison.
            columns.insert(static_cast<int>(std::min(l.output[0], l.output[1])) % 4);
            // each output row is a run of two neighbouring input columns, in the same order for every row
            const float step = l.output[1] - l.output[0];
            ASSERT_EQ(std::abs(step), 1.f);
            if (step < 0) ++mirrored;
            for (int i = 0; i < 3; ++i) {
                ASSERT_EQ(l.output[2 * i + 1] - l.output[2 * i], step);
                // Source rows must follow one another downwards, so a mirrored crop is reversed in
                // its columns only.
                ASSERT_EQ(static_cast<int>(l.output[2 * i]) / 4, row + i);
            }
        }
        // every offset the input allows turns up
        EXPECT_EQ(rows, (std::set<int>{0, 1, 2}));
        EXPECT_EQ(columns, (std::set<int>{0, 1, 2}));
        if (flip) {
            // About 30 of 60 rounds should be mirrored; the wide bounds keep a fair random draw
            // from failing the test.
            EXPECT_GT(mirrored, 10);
            EXPECT_LT(mirrored, 50);
        } else {
            EXPECT_EQ(mirrored, 0);
        }
        free_layer(l);
    }
}

TEST(CropLayer, ResizeKeepsTheRatio) {
    layer l = make_crop_layer(1, 32, 32, 3, 28, 28, 0, 0, 1, 1);
    // Width comes before height here, unlike in make_crop_layer. The ratio 28 / 32 = 0.875 gives
    // 64 * 0.875 = 56 and 48 * 0.875 = 42.
    resize_crop_layer(&l, 64, 48);
    EXPECT_EQ(l.out_w, 56);
    EXPECT_EQ(l.out_h, 42);
    EXPECT_EQ(l.outputs, 56 * 42 * 3);
    free_layer(l);
}

TEST(CropLayerDeath, RefusesCropsLargerThanTheInput) {
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run, and
    // matches the text against its stderr. One size is bad in each case, so the message must name
    // that one.
    EXPECT_EXIT(make_crop_layer(1, 8, 8, 1, 9, 4, 0, 0, 1, 1), ::testing::ExitedWithCode(1), "crop_height = 9");
    EXPECT_EXIT(make_crop_layer(1, 8, 8, 1, 4, 10, 0, 0, 1, 1), ::testing::ExitedWithCode(1), "crop_width = 10");
    EXPECT_EXIT(make_crop_layer(1, 8, 8, 1, 0, 4, 0, 0, 1, 1), ::testing::ExitedWithCode(1), "crop_height = 0");
}

#if QX_GPU_HOST
// ---- Device passes ------------------------------------------------------------------------------------------------

class CropLayerGpu : public qxgpu::GpuLayerTest {};

// x is taken by value because the state needs a mutable pointer; the caller's data stays as it was
// for the device pass that follows.
std::vector<float> host_forward(layer &l, std::vector<float> x, int train) {
    l.forward(l, qxt::host_state(x.data(), nullptr, train));
    // outputs counts one image, so the whole batch is outputs * batch floats.
    return std::vector<float>(l.output, l.output + static_cast<std::size_t>(l.outputs) * l.batch);
}

std::vector<float> device_forward(layer &l, const std::vector<float> &x, int train) {
    qxgpu::DeviceVector in(x);
    // The pass reads the uploaded copy through a bare pointer, so the DeviceVector has to outlive
    // this call.
    l.forward_gpu(l, qxgpu::device_state(in.get(), nullptr, nullptr, train));
    return qxgpu::pull(l.output_gpu, static_cast<std::size_t>(l.outputs) * l.batch);
}

// Outside training with an even size difference the device gives the host's centre crop, for any channel count.
TEST_F(CropLayerGpu, CentreCropEqualsTheHostOutsideTraining) {
    struct Case {
        int c, noadjust;
        float shift;
    } cases[] = {{3, 0, 0}, {3, 1, 0.5f}, {1, 0, 0}, {4, 0, 0}, {4, 1, 0}};
    for (const Case &k : cases) {
        // Both differences are 4, which puts the crop at whole pixel offset 2. Flip, angle,
        // saturation and exposure are set away from neutral to show that they leave the result
        // alone outside training.
        auto make = [&] { return make_crop_layer(2, 32, 30, k.c, 28, 26, 1, 10, 1.5f, 1.5f); };
        layer cpu = qxgpu::build(false, make), gpu = qxgpu::build(true, make);
        // The constructor takes neither noadjust nor shift, so both layers are set by hand and
        // must be kept equal for the comparison to hold.
        cpu.noadjust = gpu.noadjust = k.noadjust;
        cpu.shift = gpu.shift = k.shift;
        const auto x = qxt::random_values(static_cast<std::size_t>(32 * 30 * k.c * 2), 1, 0.f, 1.f);
        EXPECT_TRUE(qxt::arrays_match("crop", host_forward(cpu, x, 0), device_forward(gpu, x, 0), 1e-6f))
            << "c " << k.c << ", noadjust " << k.noadjust;
        free_layer(cpu);
        free_layer(gpu);
    }
}

TEST_F(CropLayerGpu, OddSizeDifferenceSamplesHalfwayBetweenPixels) {
    // The difference of 5 gives a centre offset of 2.5, which falls between pixels 2 and 3 on both
    // axes.
    layer l = qxgpu::build(true, [] { return make_crop_layer(1, 32, 32, 1, 27, 27, 0, 0, 1, 1); });
    l.noadjust = 1;
    const auto x = qxt::random_values(32 * 32, 2, 0.f, 1.f);
    const auto out = device_forward(l, x, 0);
    for (int i : {0, 13, 26})
        for (int j : {0, 5, 26}) {
            auto p = [&](int col, int row) { return x[static_cast<std::size_t>(col + 32 * row)]; };
            // Halfway on both axes, bilinear sampling weighs the four neighbours by 1/4 each. The
            // last output index, 26, reads pixels 28 and 29, still inside the 32 pixel side.
            const float want = (p(j + 2, i + 2) + p(j + 3, i + 2) + p(j + 2, i + 3) + p(j + 3, i + 3)) / 4;
            EXPECT_NEAR(out[static_cast<std::size_t>(j + 27 * i)], want, 1e-6f) << i << " " << j;
        }
    free_layer(l);
}

// In training with neutral colour settings and a full-size window the output is the mapped input: the colour
// round trip of three-channel images keeps the values, and other channel counts stay within their own image.
TEST_F(CropLayerGpu, TrainingWithNeutralSettingsMapsEachImageInPlace) {
    for (int c : {3, 1, 4}) {
        // A crop as large as the input leaves 0 as the only offset, and with no flip or angle each
        // pixel must stay where it was.
        layer l = qxgpu::build(true, [&] { return make_crop_layer(2, 6, 5, c, 6, 5, 0, 0, 1, 1); });
        const auto x = qxt::random_values(static_cast<std::size_t>(6 * 5 * c * 2), 3, 0.f, 1.f);
        const auto out = device_forward(l, x, 1);
        std::vector<float> mapped = x;
        for (float &v : mapped) v = 2 * v - 1;
        // The tolerance is wider than the 1e-6 used for the plain crop, to leave room for rounding
        // in the colour conversion.
        EXPECT_TRUE(qxt::arrays_match("mapped", mapped, out, 1e-5f)) << "c " << c;
        free_layer(l);
    }
}

// The shift moves each colour channel by one amount in [-shift/2, shift/2], the same for every pixel and image.
TEST_F(CropLayerGpu, ShiftMovesEachColourChannelByOneAmount) {
    layer l = qxgpu::build(true, [] { return make_crop_layer(2, 4, 4, 3, 4, 4, 0, 0, 1, 1); });
    l.shift = 1;
    const auto x = qxt::random_values(4 * 4 * 3 * 2, 4, 0.f, 1.f);
    const auto out = device_forward(l, x, 1);
    for (int k = 0; k < 3; ++k) {
        // A plane holds 4 * 4 = 16 pixels, so 16 * k is the first pixel of channel k in image 0.
        // Subtracting the mapped input leaves the shift, which serves as the reference for the
        // rest of that channel in both images.
        const float first = out[static_cast<std::size_t>(16 * k)] - (2 * x[static_cast<std::size_t>(16 * k)] - 1);
        EXPECT_LE(std::fabs(first), 0.5f);
        for (int b = 0; b < 2; ++b)
            for (int p = 0; p < 16; ++p) {
                const std::size_t i = static_cast<std::size_t>(p + 16 * (k + 3 * b));
                EXPECT_NEAR(out[i] - (2 * x[i] - 1), first, 1e-5f) << k << " " << b << " " << p;
            }
    }
    free_layer(l);
}

TEST_F(CropLayerGpu, ResizeRemakesTheDeviceOutput) {
    auto make = [] { return make_crop_layer(1, 32, 32, 3, 28, 28, 0, 0, 1, 1); };
    layer cpu = qxgpu::build(false, make), gpu = qxgpu::build(true, make);
    resize_crop_layer(&cpu, 64, 48);
    // The output grows from 28 * 28 * 3 = 2352 to 56 * 42 * 3 = 7056 floats, so the device array
    // made at construction would be too small for the pass and the pull below.
    resize_crop_layer(&gpu, 64, 48);
    EXPECT_EQ(gpu.out_w, 56);
    EXPECT_EQ(gpu.out_h, 42);
    const auto x = qxt::random_values(64 * 48 * 3, 5, 0.f, 1.f);
    // The new differences, 64 - 56 = 8 and 48 - 42 = 6, are even, so the device again samples
    // whole pixels and can be held to the host's crop.
    EXPECT_TRUE(qxt::arrays_match("crop", host_forward(cpu, x, 0), device_forward(gpu, x, 0), 1e-6f));
    free_layer(cpu);
    free_layer(gpu);
}
#endif

}  // namespace qxt_layers_test_crop_layer
}  // namespace
