// Region-grid and swag batches: grid cells of the truth, the flat swag list, windows that jitter would empty, and
// synthetic rectangles whose truth boxes must still frame them after real jitter and flips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "data/data_region.h"
#include "data/synthetic_set.h"
#include "image_test_support.h"
#include "quillax/data.h"

namespace {
namespace qxt_data_test_data_region {

using qx_test::Picture;
using qx_test::ScratchDir;
using qx_test::write_file;

// Batches and truth rows are built from label files whose boxes are known, then checked entry by
// entry. The first tests call the truth fillers directly with zero shifts, unit scales and no
// flip, so grid cells and slot limits can be worked out by hand. The batch tests go through the
// loaders with their random windows and flips: they check what must hold for any draw, or recover
// the flip or the rectangle from the pixels and compare the truth with that.
char *text(const char *s) { return const_cast<char *>(s); }

// A cell holds 1 + k + 4 = 25 entries: an object flag, the class marks, then x, y, w, h, with x
// and y measured inside the cell in cell units. A centre of 0.5 falls at 0.5 * 7 = 3.5, so column
// 3, row 3, offset 0.5, and the cell starts at (3 * 7 + 3) * 25 = 600.
TEST(RegionTruth, BoxesLandInTheirGridCells) {
    ScratchDir dir;
    const int S = 7, k = 20, cell = 5 + k;
    // index is the cell's first entry in the truth row. A class of -1 expects no class mark, and a
    // negative x skips the position check.
    struct expected_cell {
        int index;
        std::vector<int> classes;  // any one of them (shuffled order decides)
        float x, y, w, h;
    };
    const struct {
        const char *labels;
        std::vector<expected_cell> cells;
    } cases[] = {
        {"5 0.5 0.5 0.2 0.3\n", {{600, {5}, .5f, .5f, .2f, .3f}}},
        {"1 0.52 0.52 0.1 0.1\n2 0.5 0.5 0.1 0.1\n", {{600, {1, 2}, -1, -1, .1f, .1f}}},
        {"1 0.5 0.5 0.0005 0.2\n", {}},
        {"25 0.1 0.9 0.1 0.1\n", {{(6 * 7 + 0) * cell, {-1}, .7f, .3f, .1f, .1f}}},
    };
    // Centres 0.52 and 0.5 share one cell, which holds a single box, so either class is accepted.
    // Class 25 is outside 0 .. 19, yet its box still claims row 6, column 0 (0.9 * 7 = 6.3, 0.1 *
    // 7 = 0.7), without a class mark. The box 0.0005 wide claims no cell.
    for (const auto &c : cases) {
        write_file("p.txt", c.labels);
        std::vector<float> truth(S * S * cell, 0);
        ASSERT_EQ(truth.size(), 1225u);
        fill_region_truth("p.jpg", truth.data(), k, S, 0, 0, 0, 1, 1);
        std::vector<float> expected(truth.size(), 0);
        for (const auto &e : c.cells) {
            ASSERT_EQ(truth[e.index], 1) << c.labels;
            int cls = -1;
            for (int j = 0; j < k; ++j)
                if (truth[e.index + 1 + j] == 1) cls = j;
            EXPECT_NE(std::find(e.classes.begin(), e.classes.end(), cls), e.classes.end()) << c.labels;
            const float *xywh = &truth[e.index + 1 + k];
            if (e.x >= 0) {
                EXPECT_NEAR(xywh[0], e.x, 1e-4f) << c.labels;
                EXPECT_NEAR(xywh[1], e.y, 1e-4f) << c.labels;
            }
            EXPECT_NEAR(xywh[2], e.w, 1e-6f);
            EXPECT_NEAR(xywh[3], e.h, 1e-6f);
            // The checked cell is copied over, so the comparison after the loop fails only for
            // entries written elsewhere.
            std::copy(truth.begin() + e.index, truth.begin() + e.index + cell, expected.begin() + e.index);
        }
        EXPECT_EQ(truth, expected) << "nothing outside the expected cells: " << c.labels;
    }
}

TEST(SwagTruth, ThirtySlotsAtMost) {
    ScratchDir dir;
    std::string labels;
    for (int i = 0; i < 31; ++i) labels += std::to_string(i % 2) + " 0.5 0.5 0.2 0.2\n";
    write_file("p.txt", labels);
    // The six entries after the last slot hold -7, so a write just past the end shows up.
    std::vector<float> truth(QX_SWAG_BOXES * 6 + 6, -7);
    std::fill(truth.begin(), truth.begin() + QX_SWAG_BOXES * 6, 0.f);
    fill_swag_truth("p.jpg", truth.data(), 2, 0, 0, 0, 1, 1);
    for (int i = 0; i < QX_SWAG_BOXES; ++i) {
        EXPECT_NEAR(truth[i * 6], .5f, 1e-6f) << i;
        // The slot order is not fixed here, so either class entry may be the one that is set.
        EXPECT_EQ(truth[i * 6 + 4] + truth[i * 6 + 5], 1) << i;
    }
    EXPECT_EQ(truth[180], -7) << "the 31st box is not written";
}

TEST(SwagBatch, NoJitterGivesThePictureBackButForTheFlip) {
    ScratchDir dir;
    Picture p(20, 10, 3);
    // j % 20 is the column, so each pixel row runs from 0 to 0.95 and the first pixel tells a
    // flipped picture from an unflipped one.
    for (int j = 0; j < 600; ++j) p.im.data[j] = static_cast<float>(j % 20) / 20;
    save_image_png(p, "p");
    write_file("p.txt", "1 0.25 0.5 0.1 0.2\n");
    Picture saved(load_image_color("p.png", 0, 0));
    char *paths[] = {text("p.png")};
    bool seen[2] = {false, false};
    for (int call = 0; call < 20; ++call) {
        data d = load_data_swag(paths, 1, 2, 0);
        ASSERT_EQ(d.w, 20);
        ASSERT_EQ(d.h, 10);
        ASSERT_EQ(d.y.cols, 180);
        bool flipped = d.X.vals[0][0] > .5f;
        seen[flipped] = true;
        for (int x = 0; x < 20; ++x)
            ASSERT_NEAR(d.X.vals[0][x], saved.at(flipped ? 19 - x : x, 0), 1e-6f);
        EXPECT_NEAR(d.y.vals[0][0], flipped ? .75f : .25f, 1e-5f);
        EXPECT_NEAR(d.y.vals[0][2], .1f, 1e-5f);
        // Entries 0 to 3 are the box and 4 + class is the mark, so class 1 sets entry 5 whether
        // flipped or not.
        EXPECT_EQ(d.y.vals[0][5], 1);
        free_data(d);
    }
    // If both outcomes are equally likely, 20 calls miss one of them about once in 524,288 runs.
    EXPECT_TRUE(seen[0] && seen[1]);
}

// Large jitter can cut away a whole window, and dividing by a zero width or height would put
// infinities or NaN into the rows, which the finite checks catch.
TEST(RegionBatch, WindowsThatJitterWouldEmptyKeepAPixel) {
    ScratchDir dir;
    auto set = qx_test::make_synthetic_set(".", 3, 5);
    std::vector<char *> paths;
    // The pointers lead into the strings of set, so set must outlive paths and the loop must take
    // its items by reference.
    for (auto &p : set) paths.push_back(p.path.data());
    for (float jitter : {.5f, .9f, 2.f}) {
        data d = load_data_region(6, paths.data(), 3, 16, 16, 4, 3, jitter, 0, 1, 1);
        for (int i = 0; i < 6; ++i) {
            for (int j = 0; j < d.X.cols; ++j) ASSERT_TRUE(std::isfinite(d.X.vals[i][j])) << jitter;
            for (int j = 0; j < d.y.cols; ++j) ASSERT_TRUE(std::isfinite(d.y.vals[i][j])) << jitter;
        }
        free_data(d);
    }
}

TEST(SwagBatchDeathTest, EmptyListIsRefused) {
    EXPECT_EXIT(load_data_swag(nullptr, 0, 2, .1f), testing::ExitedWithCode(1),
                "a swag batch needs at least one picture path, not 0");
}

// Columns of the bright run through (x, y) on row y of a w x h x 3 picture.
std::pair<int, int> bright_run(const float *px, int w, int h, int x, int y) {
    // The brightest channel decides, so a rectangle coloured in a single channel still counts.
    auto bright = [&](int col) {
        float v = 0;
        for (int c = 0; c < 3; ++c) v = std::max(v, px[col + w * (y + h * c)]);
        return v > .6f;
    };
    // Column x itself is not tested and must lie in 0 .. w - 1; the run is at least one column
    // wide.
    int left = x, right = x;
    while (left > 0 && bright(left - 1)) --left;
    while (right < w - 1 && bright(right + 1)) ++right;
    // The end is one past the last bright column: columns 10 to 19 give {10, 20}, the edges of a
    // box with centre 15 and width 10.
    return {left, right + 1};
}

TEST(RegionBatch, SyntheticRectanglesStayFramedByTheirTruthUnderJitterAndFlip) {
    ScratchDir dir;
    auto set = qx_test::make_synthetic_set(".", 6, 77, 3, 12);
    std::vector<char *> paths;
    for (auto &p : set) paths.push_back(p.path.data());
    const int W = 160, H = 128, S = 5, k = 3;
    int checked = 0;
    for (int round = 0; round < 4; ++round) {
        data d = load_data_region(6, paths.data(), 6, W, H, S, k, .15f, 0, 1, 1);
        for (int i = 0; i < 6; ++i)
            for (int cell = 0; cell < S * S; ++cell) {
                const float *t = d.y.vals[i] + cell * (5 + k);
                if (t[0] == 0) continue;
                // Cell 7 with offsets 0.5 is column 2, row 1: cx = 2.5 / 5 * 160 = 80 and cy = 1.5
                // / 5 * 128 = 38.4.
                float cx = (cell % S + t[1 + k]) / S * W, cy = (cell / S + t[2 + k]) / S * H;
                float bw = t[3 + k] * W;
                auto run = bright_run(d.X.vals[i], W, H, static_cast<int>(cx), static_cast<int>(cy));
                EXPECT_NEAR(run.first, cx - bw / 2, 2) << "picture " << i << " cell " << cell;
                EXPECT_NEAR(run.second, cx + bw / 2, 2) << "picture " << i << " cell " << cell;
                ++checked;
            }
        free_data(d);
    }
    // Without this count the test would also pass if no cell held an object.
    EXPECT_GT(checked, 20);
}

}  // namespace qxt_data_test_data_region
}  // namespace
