// The region head's planar decoder and its helpers: the mirror average of a batch of two, objectness and class
// thresholds, the class tree's top prediction, mask values, the always-letterboxed correction, objectness
// clearing, logit and the NaN test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "core/tree.h"
#include "heads/region_decode.h"
#include "heads/region_layer.h"
#include "region_test_util.h"
#include "test_network_util.h"

namespace {
namespace qxt_heads_test_region_decode {

using region_test::Region;

// Detection records with prob (and, when asked, mask) rows of their own.
struct Records {
    std::vector<detection> d;
    std::vector<float> probs, masks;
    Records(int n, int classes, int mask = 0)
        : d(static_cast<std::size_t>(n)), probs(static_cast<std::size_t>(n) * classes, -1.f),
          masks(static_cast<std::size_t>(n) * mask, -1.f) {
        for (int k = 0; k < n; ++k) {
            d[static_cast<std::size_t>(k)].prob = &probs[static_cast<std::size_t>(k) * classes];
            if (mask) d[static_cast<std::size_t>(k)].mask = &masks[static_cast<std::size_t>(k) * mask];
        }
    }
};

// A 3 x 1 grid, one anchor, one class, batch 2. Image 1 is mirrored (columns 0 and 2 exchanged, their x negated;
// the middle column stays as it is) and averaged into image 0:
//   x:          image 0 {0.2, 0.3, -0.4}, image 1 {0.6, 0.1, 1.0} -> mirrored {-1.0, 0.1, -0.6} -> {-0.4, 0.2, -0.5}
//   objectness: image 0 {0.8, 0.1, 0.4},  image 1 {0.3, 0.2, 0.7} -> mirrored {0.7, 0.2, 0.3}  -> {0.75, 0.15, 0.35}
//   class 0:    image 0 {0.9, 0, 0},      image 1 {0, 0, 0.5}     -> mirrored {0.5, 0, 0}      -> {0.7, 0, 0}
TEST(RegionPlanarDecoder, BatchOfTwoAveragesWithTheMirroredImage) {
    Region r(2, 3, 1, 1, 1);
    const float x0[] = {.2f, .3f, -.4f}, x1[] = {.6f, .1f, 1.f};
    const float o0[] = {.8f, .1f, .4f}, o1[] = {.3f, .2f, .7f};
    const float c0[] = {.9f, 0, 0}, c1[] = {0, 0, .5f};
    for (int col = 0; col < 3; ++col) {
        r.l.output[r.planar(0, 0, col, 0, 0)] = x0[col];
        r.l.output[r.planar(1, 0, col, 0, 0)] = x1[col];
        r.l.output[r.planar(0, 0, col, 0, 4)] = o0[col];
        r.l.output[r.planar(1, 0, col, 0, 4)] = o1[col];
        r.l.output[r.planar(0, 0, col, 0, 5)] = c0[col];
        r.l.output[r.planar(1, 0, col, 0, 5)] = c1[col];
    }
    Records rec(3, 1);
    get_region_detections(r.l, 30, 30, 30, 30, .5f, nullptr, .5f, 1, rec.d.data());
    const float want_x[] = {-.4f, .2f, -.5f}, want_o[] = {.75f, .15f, .35f};
    for (int col = 0; col < 3; ++col) {
        EXPECT_NEAR(r.l.output[r.planar(0, 0, col, 0, 0)], want_x[col], 1e-6) << col;
        EXPECT_NEAR(r.l.output[r.planar(0, 0, col, 0, 4)], want_o[col], 1e-6) << col;
    }
    // Only column 0 is above the threshold: objectness 0.75, class 0.75 * 0.7.
    EXPECT_NEAR(rec.d[0].objectness, .75f, 1e-6);
    EXPECT_NEAR(rec.d[0].prob[0], .525f, 1e-6);
    EXPECT_EQ(rec.d[0].best_class, 0);
    EXPECT_EQ(rec.d[0].classes, 1);
    for (int k = 1; k < 3; ++k) {
        EXPECT_EQ(rec.d[static_cast<std::size_t>(k)].objectness, 0) << k;
        EXPECT_EQ(rec.d[static_cast<std::size_t>(k)].prob[0], 0) << k;
        EXPECT_EQ(rec.d[static_cast<std::size_t>(k)].best_class, -1) << k;
    }
    // The box of cell 0 with the averaged x, anchor 0.5 x 0.5 cells; the correction leaves a square picture alone.
    EXPECT_NEAR(rec.d[0].bbox.x, logistic_activate_region(-.4f) / 3, 1e-6);
    EXPECT_NEAR(rec.d[0].bbox.y, .5f, 1e-6);
    EXPECT_NEAR(rec.d[0].bbox.w, .5f / 3, 1e-6);
    EXPECT_NEAR(rec.d[0].bbox.h, .5f, 1e-6);
}

TEST(RegionPlanarDecoder, OneImageIsReadAsItIsInPlanarOrder) {
    Region r(1, 2, 2, 2, 2);
    // Anchor 1 at (col 1, row 0): record 1*4 + 1. Values given raw: nothing is activated but the box centre.
    r.l.biases[2] = 2;
    r.l.biases[3] = 4;
    r.l.output[r.planar(0, 1, 1, 0, 4)] = .6f;
    r.l.output[r.planar(0, 1, 1, 0, 6)] = .9f;
    r.l.output[r.planar(0, 1, 1, 0, 5)] = .5f;
    Records rec(8, 2);
    get_region_detections(r.l, 4, 4, 4, 4, .4f, nullptr, .5f, 1, rec.d.data());
    const detection &d = rec.d[5];
    EXPECT_FLOAT_EQ(d.bbox.x, .75f);  // (col 1 + logistic 0) / 2
    EXPECT_FLOAT_EQ(d.bbox.y, .25f);  // (row 0 + logistic 0) / 2
    EXPECT_FLOAT_EQ(d.bbox.w, 1.f);  // e^0 * 2 cells / 2
    EXPECT_FLOAT_EQ(d.bbox.h, 2.f);
    EXPECT_FLOAT_EQ(d.objectness, .6f);
    EXPECT_FLOAT_EQ(d.prob[0], 0);  // 0.6 * 0.5 = 0.3, not above 0.4
    EXPECT_FLOAT_EQ(d.prob[1], .6f * .9f);
    EXPECT_EQ(d.best_class, 1);
    for (int k = 0; k < 8; ++k) {
        if (k != 5) {
            EXPECT_EQ(rec.d[static_cast<std::size_t>(k)].objectness, 0) << k;
        }
    }
}

// Tree a, b over c, d (children of a), conditional values a 0.9, b 0.1, c 0.8, d 0.2; absolute a 0.9, c 0.72. The
// top prediction descends while its running product over the (absolute) values stays above the tree threshold.
TEST(RegionPlanarDecoder, TreeWithoutAMapKeepsTheTopPrediction) {
    const std::string tree_file = qxtest::write_file("region_decode_tree.txt", "a -1\nb -1\nc 0\nd 0\n");
    const struct {
        float tree_thresh;
        int kept;
        float value;
    } cases[] = {
        {.5f, 2, .72f},  // 0.9 -> 0.9 * 0.72 = 0.648 > 0.5: c
        {.7f, 0, .9f},   // 0.648 is not above 0.7: back to the parent a
        {.95f, 0, .9f},  // not even a root passes: the best root
    };
    for (const auto &c : cases) {
        Region r(1, 1, 1, 1, 4);
        r.l.softmax_tree = read_tree(tree_file.c_str());
        const float values[] = {.9f, .1f, .8f, .2f};
        r.l.output[4] = .9f;
        for (int j = 0; j < 4; ++j) r.l.output[5 + j] = values[j];
        Records rec(1, 4);
        get_region_detections(r.l, 1, 1, 1, 1, .5f, nullptr, c.tree_thresh, 1, rec.d.data());
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(rec.d[0].prob[j], j == c.kept ? c.value : 0.f, 1e-6) << c.tree_thresh << " class " << j;
        EXPECT_EQ(rec.d[0].best_class, c.kept);
        free_tree(r.l.softmax_tree);
        r.l.softmax_tree = nullptr;
    }
}

TEST(RegionPlanarDecoder, MaskValuesFollowTheClasses) {
    ::testing::internal::CaptureStderr();
    const int saved = current_gpu_index.load();
    current_gpu_index.store(-1);
    layer l = make_region_layer(1, 2, 1, 1, 2, 6, 1);  // slot: box 0..3, objectness 4, classes 5..6, mask 7..8
    current_gpu_index.store(saved);
    ::testing::internal::GetCapturedStderr();
    for (int e = 0; e < 9; ++e)
        for (int cell = 0; cell < 2; ++cell) l.output[region_entry_index(l, 0, cell, e)] = 10.f * cell + e;
    Records rec(2, 2, 2);
    get_region_detections(l, 1, 1, 1, 1, .5f, nullptr, .5f, 1, rec.d.data());
    EXPECT_FLOAT_EQ(rec.d[0].mask[0], 7);
    EXPECT_FLOAT_EQ(rec.d[0].mask[1], 8);
    EXPECT_FLOAT_EQ(rec.d[1].mask[0], 17);
    EXPECT_FLOAT_EQ(rec.d[1].mask[1], 18);
    free_layer(l);
}

// A 200 x 100 picture letterboxed into a 100 x 100 input: the picture fills rows 25 to 75. correct_region_boxes
// removes the border whatever the caller would say; correct_vorn_boxes only when told the input was letterboxed.
TEST(RegionPlanarDecoder, CorrectionAlwaysRemovesTheLetterbox) {
    const struct {
        int relative;
        box want;
    } cases[] = {
        {1, {.5f, 0.f, .2f, 1.f}},
        {0, {100.f, 0.f, 40.f, 100.f}},
    };
    for (const auto &c : cases) {
        detection d{};
        d.bbox = {.5f, .25f, .2f, .5f};
        correct_region_boxes(&d, 1, 200, 100, 100, 100, c.relative);
        EXPECT_FLOAT_EQ(d.bbox.x, c.want.x) << c.relative;
        EXPECT_FLOAT_EQ(d.bbox.y, c.want.y) << c.relative;
        EXPECT_FLOAT_EQ(d.bbox.w, c.want.w) << c.relative;
        EXPECT_FLOAT_EQ(d.bbox.h, c.want.h) << c.relative;
    }
}

TEST(RegionPlanarDecoder, ZeroObjectnessClearsImageZeroOnly) {
    Region r(2, 2, 2, 2, 1);
    for (std::size_t k = 0; k < r.size(); ++k) r.l.output[k] = 1.f;
    zero_region_objectness(r.l);
    for (int b = 0; b < 2; ++b)
        for (int a = 0; a < 2; ++a)
            for (int cell = 0; cell < 4; ++cell)
                for (int e = 0; e < 6; ++e)
                    EXPECT_EQ(r.l.output[r.planar(b, a, cell % 2, cell / 2, e)], b == 0 && e == 4 ? 0.f : 1.f)
                        << b << a << cell << e;
}

TEST(RegionPlanarDecoder, LogitAndNanTest) {
    EXPECT_EQ(logit_region(.5f), 0.f);
    EXPECT_NEAR(logit_region(logistic_activate_region(2.f)), 2.f, 1e-5);
    EXPECT_NEAR(logit_region(.1f), -std::log(9.f), 1e-6);
    const struct {
        float value;
        int nan;
    } cases[] = {
        {std::numeric_limits<float>::quiet_NaN(), 1},
        {-std::numeric_limits<float>::quiet_NaN(), 1},
        {std::numeric_limits<float>::infinity(), 0},
        {0.f, 0},
        {-1.5f, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(is_nan_float(c.value), c.nan) << c.value;
}

}  // namespace qxt_heads_test_region_decode
}  // namespace
