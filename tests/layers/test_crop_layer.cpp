// Crop layer: centre crop with the value mapping, flips and offsets in training, resize and refused crop sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "layers/crop_layer.h"
#include "test_layer_fixtures.h"

namespace {

TEST(CropLayer, CentreCropMapsValuesOutsideTraining) {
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
                        const float v = x[static_cast<std::size_t>((j + 2) + 32 * ((i + 2) + 32 * (k + 3 * b)))];
                        EXPECT_FLOAT_EQ(l.output[j + 28 * (i + 28 * (k + 3 * b))], noadjust ? v : 2 * v - 1);
                    }
    }
    free_layer(l);
}

TEST(CropLayer, TrainingCropsLieInsideTheInputAndFlipAboutHalfTheTime) {
    for (int flip = 0; flip <= 1; ++flip) {
        layer l = make_crop_layer(1, 5, 4, 1, 3, 2, flip, 0, 1, 1);
        l.noadjust = 1;
        std::vector<float> x(20);
        for (int i = 0; i < 20; ++i) x[static_cast<std::size_t>(i)] = static_cast<float>(i);
        network_state s = qxt::host_state(x.data(), nullptr, 1);
        std::set<int> rows, columns;
        int mirrored = 0;
        for (int round = 0; round < 60; ++round) {
            l.forward(l, s);
            const int row = static_cast<int>(l.output[0]) / 4;
            ASSERT_LE(row, 2);
            rows.insert(row);
            columns.insert(static_cast<int>(std::min(l.output[0], l.output[1])) % 4);
            // each output row is a run of two neighbouring input columns, in the same order for every row
            const float step = l.output[1] - l.output[0];
            ASSERT_EQ(std::abs(step), 1.f);
            if (step < 0) ++mirrored;
            for (int i = 0; i < 3; ++i) {
                ASSERT_EQ(l.output[2 * i + 1] - l.output[2 * i], step);
                ASSERT_EQ(static_cast<int>(l.output[2 * i]) / 4, row + i);
            }
        }
        // every offset the input allows turns up
        EXPECT_EQ(rows, (std::set<int>{0, 1, 2}));
        EXPECT_EQ(columns, (std::set<int>{0, 1, 2}));
        if (flip) {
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
    resize_crop_layer(&l, 64, 48);
    EXPECT_EQ(l.out_w, 56);
    EXPECT_EQ(l.out_h, 42);
    EXPECT_EQ(l.outputs, 56 * 42 * 3);
    free_layer(l);
}

TEST(CropLayerDeath, RefusesCropsLargerThanTheInput) {
    EXPECT_EXIT(make_crop_layer(1, 8, 8, 1, 9, 4, 0, 0, 1, 1), ::testing::ExitedWithCode(1), "crop_height = 9");
    EXPECT_EXIT(make_crop_layer(1, 8, 8, 1, 4, 10, 0, 0, 1, 1), ::testing::ExitedWithCode(1), "crop_width = 10");
    EXPECT_EXIT(make_crop_layer(1, 8, 8, 1, 0, 4, 0, 0, 1, 1), ::testing::ExitedWithCode(1), "crop_height = 0");
}

}  // namespace
