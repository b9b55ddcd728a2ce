// The region head: slot-major reordering and its inverse in the backward pass, class normalisation on the CPU
// path, box decoding, the decoder's options (classfix, tree, raw classes) and resizing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/tree.h"
#include "heads/region_decode.h"
#include "heads/region_layer.h"
#include "region_test_util.h"
#include "test_network_util.h"

namespace {
namespace qxt_heads_test_region_layer {

using region_test::Region;

TEST(RegionLayer, ForwardReordersToSlotsAndBackwardAddsBack) {
    Region r(2, 3, 2, 2, 3);
    std::vector<float> input(r.size());
    for (std::size_t k = 0; k < input.size(); ++k) input[k] = static_cast<float>(k);
    r.forward(input, nullptr, 0);
    // Entry e of anchor a at cell loc moves to b*outputs + loc*size*n + a*size + e; objectness is activated.
    for (int b = 0; b < 2; ++b)
        for (int a = 0; a < 2; ++a)
            for (int row = 0; row < 2; ++row)
                for (int col = 0; col < 3; ++col)
                    for (int e = 0; e < 8; ++e) {
                        float raw = input[r.planar(b, a, col, row, e)];
                        float want = e == 4 ? logistic_activate_region(raw) : raw;
                        ASSERT_FLOAT_EQ(r.l.output[r.slot(b, a, col, row) + e], want) << b << a << row << col << e;
                    }
    // Backward: every slot-major delta lands on its planar input position, added to what was there.
    for (std::size_t k = 0; k < r.size(); ++k) r.l.delta[k] = static_cast<float>(k) * .5f;
    std::vector<float> prev(r.size(), 3.f);
    backward_region_layer(r.l, r.state(input.data(), nullptr, 1, prev.data()));
    for (int b = 0; b < 2; ++b)
        for (int a = 0; a < 2; ++a)
            for (int e = 0; e < 8; ++e)
                ASSERT_FLOAT_EQ(prev[r.planar(b, a, 2, 1, e)], 3.f + r.l.delta[r.slot(b, a, 2, 1) + e]);
}

// The reorderings go 4 x 4 and by blocks of 16 locations, and the backward skips an anchor's classes over a
// block where they have no gradient: grids and slot sizes that are not multiples of either, and a sparse delta
// whose class gradients sit in a few slots only (as the loss leaves them), every value checked.
TEST(RegionLayer, ReorderingsOnOddGridsAndSparseClassDeltas) {
    struct Case {
        int batch, w, h, n, classes;
    };
    const Case cases[] = {{1, 17, 3, 3, 1}, {2, 5, 5, 1, 2}, {1, 13, 2, 2, 7}, {1, 4, 4, 2, 3}};
    for (const Case &c : cases) {
        Region r(c.batch, c.w, c.h, c.n, c.classes);
        std::vector<float> input(r.size());
        for (std::size_t k = 0; k < input.size(); ++k) input[k] = static_cast<float>(k % 97) * .25f - 7.f;
        r.forward(input, nullptr, 0);
        const int size = c.classes + 5;
        int slot_number = 0;
        for (int b = 0; b < c.batch; ++b)
            for (int row = 0; row < c.h; ++row)
                for (int col = 0; col < c.w; ++col)
                    for (int a = 0; a < c.n; ++a, ++slot_number)
                        for (int e = 0; e < size; ++e) {
                            float raw = input[r.planar(b, a, col, row, e)];
                            float want = e == 4 ? logistic_activate_region(raw) : raw;
                            float *delta = r.l.delta + r.slot(b, a, col, row);
                            delta[e] = e < 5 || slot_number % 7 == 3 ? static_cast<float>(slot_number * size + e + 1)
                                                                     : 0.f;
                            ASSERT_FLOAT_EQ(r.l.output[r.slot(b, a, col, row) + e], want)
                                << c.w << "x" << c.h << " " << b << a << row << col << e;
                        }
        std::vector<float> prev(r.size(), 3.f);
        backward_region_layer(r.l, r.state(input.data(), nullptr, 1, prev.data()));
        for (int b = 0; b < c.batch; ++b)
            for (int row = 0; row < c.h; ++row)
                for (int col = 0; col < c.w; ++col)
                    for (int a = 0; a < c.n; ++a)
                        for (int e = 0; e < size; ++e)
                            ASSERT_FLOAT_EQ(prev[r.planar(b, a, col, row, e)],
                                            3.f + r.l.delta[r.slot(b, a, col, row) + e])
                                << c.w << "x" << c.h << " " << b << a << row << col << e;
    }
}

TEST(RegionLayer, ClassNormalisationOnTheCpuPath) {
    struct Case {
        const char *name;
        int softmax;
        bool tree;
    };
    const Case cases[] = {{"raw", 0, false}, {"flat_softmax", 1, false}, {"tree_groups", 0, true}};
    // Tree: 0 and 1 roots (group 0), 2 and 3 children of 0 (group 1).
    std::string tree_file = qxtest::write_file("region_tree.txt", "a -1\nb -1\nc 0\nd 0\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Region r(1, 1, 1, 1, 4);
        r.l.softmax = c.softmax;
        if (c.tree) r.l.softmax_tree = read_tree(tree_file.c_str());
        std::vector<float> input = {0, 0, 0, 0, 0, 1, 2, 3, 5};
        r.forward(input, nullptr, 0);
        const float *cls = r.l.output + 5;
        if (!c.softmax && !c.tree) {
            for (int k = 0; k < 4; ++k) EXPECT_EQ(cls[k], input[5 + k]);  // probabilities need not sum to 1
        } else if (c.softmax) {
            double sum = std::exp(1.0) + std::exp(2.0) + std::exp(3.0) + std::exp(5.0);
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(cls[k], std::exp(input[5 + k]) / sum, 1e-6);
        } else {
            EXPECT_NEAR(cls[0] + cls[1], 1, 1e-6);
            EXPECT_NEAR(cls[2] + cls[3], 1, 1e-6);
            EXPECT_NEAR(cls[3], 1 / (1 + std::exp(-2.0)), 1e-6);
            free_tree(r.l.softmax_tree);
            r.l.softmax_tree = nullptr;
        }
    }
}

TEST(RegionLayer, BoxDecodingWorkedExamples) {
    // Anchor 1 x 1 cell, raw w 0: exactly one grid cell; raw x = y = 0 at (0, 0): the cell's centre.
    const float biases[] = {1, 1, 2, 3};
    const float raw[] = {0, 0, 0, 0};
    box b = get_region_box(raw, biases, 0, 0, 0, 0, 4, 5);
    EXPECT_FLOAT_EQ(b.x, .5f / 4);
    EXPECT_FLOAT_EQ(b.y, .5f / 5);
    EXPECT_FLOAT_EQ(b.w, 1.f / 4);
    EXPECT_FLOAT_EQ(b.h, 1.f / 5);
    const float raw2[] = {0, 0, std::log(2.f), 0};
    box c = get_region_box(raw2, biases, 1, 0, 3, 2, 4, 5);
    EXPECT_FLOAT_EQ(c.x, 3.5f / 4);
    EXPECT_FLOAT_EQ(c.y, 2.5f / 5);
    EXPECT_FLOAT_EQ(c.w, 4.f / 4);
    EXPECT_FLOAT_EQ(c.h, 3.f / 5);
}

// One slot, objectness o (activated) and the given class values, decoded with get_region_boxes.
std::vector<float> decode_one(Region &r, float o, const std::vector<float> &cls, float thresh) {
    std::vector<float> input(r.size(), 0.f);
    input[4] = std::log(o / (1 - o));
    for (std::size_t k = 0; k < cls.size(); ++k) input[5 + k] = cls[k];
    r.forward(input, nullptr, 0);
    std::vector<float> row(r.l.classes);
    float *probs[] = {row.data()};
    box boxes[1];
    get_region_boxes(r.l, 1, 1, thresh, probs, boxes, 0, nullptr);
    return row;
}

TEST(RegionLayer, DecoderOptions) {
    {
        SCOPED_TRACE("classfix -1 drops a slot below one half");
        Region r(1, 1, 1, 1, 2);
        r.l.classfix = -1;
        std::vector<float> p = decode_one(r, .49f, {.9f, .8f}, .1f);
        EXPECT_EQ(p[0], 0);
        EXPECT_EQ(p[1], 0);
        Region s(1, 1, 1, 1, 2);
        std::vector<float> q = decode_one(s, .49f, {.9f, .8f}, .1f);
        EXPECT_NEAR(q[0], .49f * .9f, 1e-6);
    }
    {
        SCOPED_TRACE("a tree without a map keeps only the deepest class above one half");
        std::string tree_file = qxtest::write_file("region_tree2.txt", "a -1\nb -1\nc 0\nd 0\n");
        Region r(1, 1, 1, 1, 4);
        r.l.softmax_tree = read_tree(tree_file.c_str());
        // a: 0.9, c: 0.8 -> c absolute 0.72 > 0.5 and deepest; a, b, d are cleared.
        std::vector<float> p = decode_one(r, .9f, {std::log(9.f), 0, std::log(8.f), std::log(2.f)}, .5f);
        int kept = 0;
        for (float v : p) kept += v > 0;
        EXPECT_EQ(kept, 1);
        EXPECT_NEAR(p[2], .72f, 1e-5);
        free_tree(r.l.softmax_tree);
        r.l.softmax_tree = nullptr;
    }
}

TEST(RegionLayer, TreeWithAMapFillsOnlyTheClassesOfARow) {
    std::string tree_file = qxtest::write_file("region_tree3.txt", "a -1\nb -1\nc 0\n");
    Region r(1, 1, 1, 1, 3);
    r.l.softmax_tree = read_tree(tree_file.c_str());
    std::vector<float> input(r.size(), 0.f);
    input[4] = 20;
    input[5] = std::log(4.f);  // a: 0.8 of its group; c: 1 (alone in its group)
    r.forward(input, nullptr, 0);
    // Rows of exactly `classes` floats, guarded at both ends: a map entry outside the classes gives 0.
    std::vector<float> guarded(5, -7.f);
    float *probs[] = {guarded.data() + 1};
    box boxes[1];
    int map[] = {2, 0, 99};
    get_region_boxes(r.l, 1, 1, .1f, probs, boxes, 0, map);
    EXPECT_NEAR(guarded[1], .8f, 1e-5);  // class 0 reads node c: 0.8 * 1
    EXPECT_NEAR(guarded[2], .8f, 1e-5);  // class 1 reads node a
    EXPECT_EQ(guarded[3], 0);
    EXPECT_EQ(guarded[0], -7.f);
    EXPECT_EQ(guarded[4], -7.f);
}

TEST(RegionLayer, RecordsOfEveryImageOfTheBatch) {
    Region r(2, 2, 2, 1, 2);
    std::vector<float> input(r.size(), -20.f);
    input[r.planar(1, 0, 1, 0, 4)] = 20;  // image 1, cell (1, 0) fires
    input[r.planar(1, 0, 1, 0, 6)] = 1;   // class 1
    input[r.planar(1, 0, 1, 0, 0)] = input[r.planar(1, 0, 1, 0, 1)] = 0;  // the centre of the cell
    r.forward(input, nullptr, 0);
    std::vector<detection> dets(4);
    std::vector<float> probs(8);
    for (int k = 0; k < 4; ++k) dets[k].prob = &probs[2 * k];
    EXPECT_EQ(get_region_detections_batch(r.l, 10, 10, 10, 10, .5f, nullptr, 0, dets.data(), 0, 1), 4);
    EXPECT_FLOAT_EQ(dets[1].bbox.x, 7.5f);
    EXPECT_FLOAT_EQ(dets[1].bbox.y, 2.5f);
    EXPECT_FLOAT_EQ(dets[1].prob[1], 1);
    EXPECT_EQ(dets[1].best_class, 1);
    EXPECT_EQ(dets[0].best_class, -1);
    EXPECT_EQ(dets[0].objectness, 1);
    EXPECT_EQ(get_region_detections_batch(r.l, 10, 10, 10, 10, .5f, nullptr, 0, dets.data(), 0, 0), 4);
    EXPECT_EQ(dets[1].best_class, -1);
}

TEST(RegionLayer, ResizeKeepsTheLayoutConsistent) {
    Region r(1, 2, 2, 2, 3);
    resize_region_layer(&r.l, 4, 3);
    EXPECT_EQ(r.l.outputs, 4 * 3 * 2 * 8);
    EXPECT_EQ(r.l.inputs, r.l.outputs);
    std::vector<float> input(r.size(), 1.f);
    r.forward(input, nullptr, 0);
    EXPECT_FLOAT_EQ(r.l.output[r.slot(0, 1, 3, 2) + 4], logistic_activate_region(1));
}

}  // namespace qxt_heads_test_region_layer
}  // namespace
