// The region head's training loss: worked examples of each delta, the options (rescore, bias_match, classfix,
// focal, tree, class-only labels, the early prior pull), and truths that must not write outside their image.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/tree.h"
#include "heads/box.h"
#include "heads/region_decode.h"
#include "heads/region_loss.h"
#include "region_test_util.h"
#include "test_network_util.h"

namespace {
namespace qxt_heads_test_region_loss {

using region_test::Region;

// Box, class and objectness deltas of every slot of image b, except the objectness ones.
std::vector<float> non_objectness_deltas(const Region &r, int b) {
    std::vector<float> out;
    for (int k = 0; k < r.l.outputs; ++k)
        if (k % (r.l.classes + 5) != 4) out.push_back(r.l.delta[b * r.l.outputs + k]);
    return out;
}

bool all_zero(const std::vector<float> &v) {
    for (float x : v)
        if (x != 0) return false;
    return true;
}

TEST(RegionLoss, ObjectnessWithoutTruthAndThePriorPull) {
    Region r(1, 2, 2, 1, 2);
    r.l.biases[0] = r.l.biases[1] = 1;
    std::vector<float> input(r.size(), 0.f);
    input[r.planar(0, 0, 1, 1, 2)] = 1;  // raw w 1 at cell (1, 1)
    std::vector<float> truth = r.truth_rows({});
    r.forward(input, &truth, 1);
    const int s = r.slot(0, 0, 1, 1);
    EXPECT_FLOAT_EQ(r.l.delta[s + 4], -.125f);  // -(0.5) * 0.25
    EXPECT_EQ(r.l.delta[s + 2], 0);
    *r.net.seen = 12799;
    r.forward(input, &truth, 1);
    EXPECT_FLOAT_EQ(r.l.delta[s + 2], -.01f);  // 0.01 * (ln(1) - 1)
    EXPECT_FLOAT_EQ(r.l.delta[s + 0], 0);       // sigma(0) is already the cell's centre
    EXPECT_FLOAT_EQ(*r.l.cost, 4 * .125f * .125f + .01f * .01f);
}

// The box delta is minus scale times the derivative of 1/2 (t - sigma(raw))^2 for x, y and of 1/2 (t - raw)^2
// for w, h, in the raw outputs.
TEST(RegionLoss, BoxDeltaIsTheGradientOfItsSquaredError) {
    const float biases[] = {1.5f, 2.f};
    const box truth = {.37f, .61f, .3f, .45f};
    const int w = 4, h = 3, i = 1, j = 1;
    std::vector<float> raw = {.3f, -.4f, .2f, -.1f};
    std::vector<float> delta(4);
    delta_region_box(truth, raw.data(), biases, 0, 0, i, j, w, h, delta.data(), 2.f);
    const float target[] = {truth.x * w - i, truth.y * h - j, std::log(truth.w * w / biases[0]),
                            std::log(truth.h * h / biases[1])};
    auto err = [&](int k, double v) {
        double p = k < 2 ? 1 / (1 + std::exp(-v)) : v;
        return .5 * (target[k] - p) * (target[k] - p);
    };
    for (int k = 0; k < 4; ++k) {
        const double e = 1e-3;
        double numeric = (err(k, raw[k] + e) - err(k, raw[k] - e)) / (2 * e);
        EXPECT_NEAR(delta[k], -2 * numeric, 1e-4) << k;
    }
}

TEST(RegionLoss, ResponsibleSlotOfATruth) {
    struct Case {
        const char *name;
        int rescore, bias_match;
        int want_anchor;
    };
    // Truth 0.5 x 0.25 of a 2 x 2 grid: anchor 1 (1 x 0.5 cells) matches it by shape; anchor 0 (1 x 1 cell) does
    // by its raw size, so it is responsible unless bias_match is set.
    const Case cases[] = {{"by_prediction", 0, 0, 0}, {"by_anchor_shape", 0, 1, 1}, {"rescore", 1, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Region r(1, 2, 2, 2, 2);
        const float anchors[] = {1, 1, 1, .5f};
        for (int k = 0; k < 4; ++k) r.l.biases[k] = anchors[k];
        r.l.rescore = c.rescore;
        r.l.bias_match = c.bias_match;
        r.l.softmax = 1;
        std::vector<float> input(r.size(), 0.f);
        input[r.planar(0, 0, 1, 0, 3)] = std::log(.5f);  // anchor 0 at (1, 0) predicts 1 x 0.5 cells
        input[r.planar(0, 1, 1, 0, 2)] = std::log(2.f);  // anchor 1 predicts 4 x 0.5 cells
        std::vector<float> truth = r.truth_rows({{.7f, .3f, .5f, .25f, 1, 0}});
        r.forward(input, &truth, 1);
        const int s = r.slot(0, c.want_anchor, 1, 0), other = r.slot(0, 1 - c.want_anchor, 1, 0);
        const float o = r.l.output[s + 4];
        box pred = get_region_box(r.l.output, r.l.biases, c.want_anchor, s, 1, 0, 2, 2);
        float target = c.rescore ? box_iou(pred, box{.7f, .3f, .5f, .25f}) : 1.f;
        EXPECT_FLOAT_EQ(r.l.delta[s + 4], (target - o) * o * (1 - o));
        EXPECT_FLOAT_EQ(r.l.delta[s + 5], 0 - .5f);  // raw classes 0 0: 0.5 each after the softmax
        EXPECT_FLOAT_EQ(r.l.delta[s + 6], 1 - .5f);
        EXPECT_EQ(r.l.delta[other + 6], 0);
        EXPECT_FLOAT_EQ(r.l.delta[s + 0], (.4f - .5f) * .25f);  // tx = 0.7*2 - 1
    }
}

TEST(RegionLoss, ClassDeltas) {
    {
        SCOPED_TRACE("flat");
        const float out[] = {.2f, .5f, .3f};
        float delta[3], avg = 0;
        delta_region_class(out, delta, 0, 1, 3, nullptr, 2.f, &avg, 0);
        EXPECT_FLOAT_EQ(delta[0], -.4f);
        EXPECT_FLOAT_EQ(delta[1], 1.f);
        EXPECT_FLOAT_EQ(delta[2], -.6f);
        EXPECT_FLOAT_EQ(avg, .5f);
    }
    {
        SCOPED_TRACE("focal: pt near 1 vanishes, pt 0 stays finite");
        const float sure[] = {1e-7f, 1 - 1e-7f};
        float delta[2], avg = 0;
        delta_region_class(sure, delta, 0, 1, 2, nullptr, 1.f, &avg, 1);
        EXPECT_NEAR(delta[0], 0, 1e-12);
        EXPECT_NEAR(delta[1], 0, 1e-12);
        const float none[] = {1, 0};
        delta_region_class(none, delta, 0, 1, 2, nullptr, 1.f, &avg, 1);
        EXPECT_TRUE(std::isfinite(delta[0]) && std::isfinite(delta[1]));
        EXPECT_FLOAT_EQ(delta[1], .5f);  // grad -> 1 as pt -> 0
        EXPECT_FLOAT_EQ(delta[0], -.5f);
    }
    {
        SCOPED_TRACE("tree: a root, b its child");
        std::string file = qxtest::write_file("region_loss_tree.txt", "a -1\nz -1\nb 0\ny 0\n");
        tree *t = read_tree(file.c_str());
        const float out[] = {.6f, .4f, .7f, .3f};
        float delta[4] = {9, 9, 9, 9}, avg = 1;
        delta_region_class(out, delta, 0, 2, 4, t, 1.f, &avg, 0);
        EXPECT_FLOAT_EQ(delta[2], 1 - .7f);
        EXPECT_FLOAT_EQ(delta[3], -.3f);
        EXPECT_FLOAT_EQ(delta[0], 1 - .6f);
        EXPECT_FLOAT_EQ(delta[1], -.4f);
        EXPECT_FLOAT_EQ(avg, 1 + .7f * .6f);
        free_tree(t);
    }
}

TEST(RegionLoss, ClassOnlyLabelWithATreeTrainsOnlyItsClass) {
    std::string file = qxtest::write_file("region_only_tree.txt", "a -1\nb -1\n");
    Region r(2, 2, 2, 1, 2);
    r.l.softmax_tree = read_tree(file.c_str());
    std::vector<float> input(r.size(), 0.f);
    input[r.planar(0, 0, 1, 1, 4)] = 3;  // the slot most sure of anything
    std::vector<float> truth = r.truth_rows({{200000, 200000, 1, 1, 1, 0, .5f, .5f, .2f, .2f, 0, 0},
                                             {.5f, .5f, .2f, .2f, 0, 0}});
    r.forward(input, &truth, 1);
    const int s = r.slot(0, 0, 1, 1);
    for (int k = 0; k < r.l.outputs; ++k) {
        bool class_entry = k == s + 5 || k == s + 6;
        if (!class_entry) {
            ASSERT_EQ(r.l.delta[k], 0) << k;
        }
    }
    EXPECT_FLOAT_EQ(r.l.delta[s + 6], .5f);
    EXPECT_FALSE(all_zero(non_objectness_deltas(r, 1)));  // the other image trains as usual
    free_tree(r.l.softmax_tree);
    r.l.softmax_tree = nullptr;
}

// Truths that used to write into another image's slots or past the array now stay inside their own image.
TEST(RegionLoss, TruthsThatMustNotLeaveTheirImage) {
    struct Case {
        const char *name;
        std::vector<float> row;
        bool trains;  // the truth still trains a slot of image 0
    };
    const Case cases[] = {
        {"x at the right edge", {1.f, .5f, .2f, .2f, 0, 0}, true},
        {"y past the bottom", {.5f, 1.5f, .2f, .2f, 0, 0}, true},
        {"class-only label without a tree", {200000, 200000, .2f, .2f, 0, 0}, false},
        {"class id = classes", {.5f, .5f, .2f, .2f, 2, 0}, false},
        {"negative class id", {.5f, .5f, .2f, .2f, -1, 0}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Region r(2, 3, 3, 1, 2);
        std::vector<float> input(r.size(), 0.f);
        std::vector<float> truth = r.truth_rows({c.row});
        r.forward(input, &truth, 1);
        EXPECT_TRUE(all_zero(non_objectness_deltas(r, 1)));
        EXPECT_EQ(!all_zero(non_objectness_deltas(r, 0)), c.trains);
        if (c.row[0] == 1.f) {
            EXPECT_NE(r.l.delta[r.slot(0, 0, 2, 1) + 5], 0);
        }
        if (c.row[1] == 1.5f) {
            EXPECT_NE(r.l.delta[r.slot(0, 0, 1, 2) + 5], 0);
        }
    }
}

TEST(RegionLoss, MappedClassOutsideTheClassesIsSkipped) {
    Region r(1, 2, 2, 1, 2);
    int map[] = {1, 5};
    r.l.map = map;
    std::vector<float> input(r.size(), 0.f);
    std::vector<float> truth = r.truth_rows({{.3f, .3f, .2f, .2f, 1, 0, .8f, .8f, .2f, .2f, 0, 0}});
    r.forward(input, &truth, 1);
    // Truth 0 (class 1 -> 5) is skipped; truth 1 (class 0 -> 1) trains class 1 of cell (1, 1).
    EXPECT_TRUE(all_zero(std::vector<float>(r.l.delta + r.slot(0, 0, 0, 0), r.l.delta + r.slot(0, 0, 0, 0) + 4)));
    EXPECT_FLOAT_EQ(r.l.delta[r.slot(0, 0, 1, 1) + 6], 1.f);
    r.l.map = nullptr;
}

TEST(RegionLoss, ClassfixTrainsOverlappingSlots) {
    // The slot of cell (0, 0) overlaps the truth of cell (1, 1) beyond thresh.
    struct Case {
        int classfix;
    };
    for (const Case &c : {Case{0}, Case{1}, Case{-1}}) {
        SCOPED_TRACE(c.classfix);
        Region r(1, 2, 2, 1, 2);
        r.l.biases[0] = r.l.biases[1] = 2;
        r.l.thresh = .3f;
        r.l.classfix = c.classfix;
        std::vector<float> input(r.size(), 0.f);
        std::vector<float> truth = r.truth_rows({{.5f, .5f, 1, 1, 1, 0}});
        r.forward(input, &truth, 1);
        const int s = r.slot(0, 0, 0, 0);
        box pred = get_region_box(r.l.output, r.l.biases, 0, s, 0, 0, 2, 2);
        float iou = box_iou(pred, box{.5f, .5f, 1, 1});
        ASSERT_GT(iou, .3f);
        const float want = c.classfix == -1 ? (iou - .5f) * .25f : 0.f;
        EXPECT_FLOAT_EQ(r.l.delta[s + 4], want);
        EXPECT_EQ(r.l.delta[s + 6] != 0, c.classfix == 1);
    }
}

}  // namespace qxt_heads_test_region_loss
}  // namespace
