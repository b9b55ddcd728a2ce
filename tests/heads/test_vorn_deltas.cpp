// Per-slot deltas of the anchor head's loss: overlap and squared-error box deltas, class targets, averaging.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "heads/box.h"
#include "heads/vorn_deltas.h"

namespace {
namespace qxt_heads_test_vorn_deltas {

// One slot (stride 1) of a 1 x 1 grid in a 10 x 10 network: with raw w, h = 0 the decoded size is the anchor's,
// exactly, so the prediction is the box the case names and the delta is the overlap gradient itself.
struct OverlapCase {
    const char *name;
    box pred, truth;
    IOU_LOSS kind;
    float expected[4];
};

iou_set run_box(box pred, box truth, IOU_LOSS kind, float *delta, float normalizer = 1, float max_delta = FLT_MAX,
                int *rewritten = nullptr) {
    const float x[] = {pred.x, pred.y, 0, 0};
    const float biases[] = {pred.w * 10, pred.h * 10};
    return delta_vorn_box(truth, x, biases, 0, 0, 0, 0, 1, 1, 10, 10, delta, 99, 1, normalizer, kind, max_delta,
                          rewritten, 0);
}

TEST(VornBoxDelta, OverlapGradientsThroughTheBoxDelta) {
    box eq{.5f, .5f, .2f, .4f}, truth{.6f, .5f, .2f, .2f}, t2{.5f, .5f, .2f, .2f};
    box left{.2f, .5f, .2f, .2f}, near{.45f, .5f, .2f, .2f};
    const OverlapCase cases[] = {
        {"equal iou", eq, eq, IOU, {0, 0, -10, -5}},
        {"equal giou", eq, eq, GIOU, {0, 0, 0, 0}},
        {"equal diou", eq, eq, DIOU, {0, 0, -10, -5}},
        {"equal ciou", eq, eq, CIOU, {0, 0, -10, -5}},
        {"apart iou", left, truth, IOU, {1.1111f, 0, 2.2222f, 1.1111f}},
        {"apart giou", left, truth, GIOU, {0, 0, 0, 3.3333f}},
        {"apart diou", left, truth, DIOU, {3.2f, 0, .6f, 0}},
        {"apart ciou", left, truth, CIOU, {3.2f, 0, .6f, 0}},
        {"near iou", near, t2, IOU, {6.4f, 0, 1.6f, -4.8f}},
        {"near giou", near, t2, GIOU, {6.4f, 0, 1.6f, 3.2f}},
        {"near diou", near, t2, DIOU, {7.4946f, 0, 1.6595f, -4.8f}},
        {"near ciou", near, t2, CIOU, {7.4946f, 0, 1.6595f, -4.8f}},
    };
    for (const OverlapCase &c : cases) {
        SCOPED_TRACE(c.name);
        float delta[4] = {};
        iou_set s = run_box(c.pred, c.truth, c.kind, delta);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(delta[k], c.expected[k], 2e-4) << k;
        EXPECT_FLOAT_EQ(s.iou, box_iou(c.pred, c.truth));
        EXPECT_FLOAT_EQ(s.giou, box_giou(c.pred, c.truth));
        EXPECT_FLOAT_EQ(s.diou, box_diou(c.pred, c.truth));
        EXPECT_FLOAT_EQ(s.ciou, box_ciou(c.pred, c.truth));
        // The normalizer scales, max_delta clips each component, and a second truth adds on top.
        float half[4] = {}, clipped[4] = {}, twice[4] = {};
        int rewritten = 0;
        run_box(c.pred, c.truth, c.kind, half, .5f);
        run_box(c.pred, c.truth, c.kind, clipped, 1, 5);
        run_box(c.pred, c.truth, c.kind, twice, 1, FLT_MAX, &rewritten);
        run_box(c.pred, c.truth, c.kind, twice, 1, FLT_MAX, &rewritten);
        bool any = delta[0] || delta[1] || delta[2] || delta[3];
        EXPECT_EQ(rewritten, any ? 1 : 0);
        for (int k = 0; k < 4; ++k) {
            EXPECT_FLOAT_EQ(half[k], .5f * delta[k]);
            EXPECT_FLOAT_EQ(clipped[k], std::fmax(-5.f, std::fmin(5.f, delta[k])));
            EXPECT_FLOAT_EQ(twice[k], 2 * delta[k]);
        }
    }
}

TEST(VornBoxDelta, OverlapGradientOfSizeIsTakenThroughTheExponent) {
    // Raw w = ln 2 doubles the anchor: the gradient with respect to the raw value is dw * e^raw.
    box truth{.5f, .5f, .3f, .3f};
    const float x[] = {.5f, .5f, std::log(2.f), 0};
    const float biases[] = {1, 2};
    float delta[4] = {};
    delta_vorn_box(truth, x, biases, 0, 0, 0, 0, 1, 1, 10, 10, delta, 1, 1, 1, IOU, FLT_MAX, nullptr, 0);
    box pred{.5f, .5f, .2f, .2f};
    box_gradient g = box_iou_loss_delta(pred, truth, IOU);
    EXPECT_NEAR(delta[2], g.dw * 2, 1e-5);
    EXPECT_NEAR(delta[3], g.dh, 1e-5);
}

TEST(VornBoxDelta, SquaredErrorOnTheRawCoordinates) {
    // 13 x 13 head, network 416, anchor 104 x 104, truth {0.5, 0.5, 0.25, 0.25}: cell (6, 6), scale 2 - w*h.
    const int plane = 169, index = 6 * 13 + 6;
    std::vector<float> x(4 * plane, 0.f), delta(4 * plane, 0.f);
    x[index] = .3f;                 // activated x: target 0.5
    x[index + plane] = .5f;         // y on target
    x[index + 2 * plane] = .1f;     // raw w: target ln 1 = 0
    x[index + 3 * plane] = 0;       // raw h on target
    const float biases[] = {104, 104};
    box truth{.5f, .5f, .25f, .25f};
    int rewritten = 0;
    iou_set s = delta_vorn_box(truth, x.data(), biases, 0, index, 6, 6, 13, 13, 416, 416, delta.data(), 1.9375f,
                               plane, 1, MSE, .01f, &rewritten, 0);
    EXPECT_NEAR(delta[index], .3875f, 1e-6);
    EXPECT_FLOAT_EQ(delta[index + plane], 0);
    EXPECT_NEAR(delta[index + 2 * plane], -.19375f, 1e-6);  // max_delta does not clip squared-error deltas
    EXPECT_FLOAT_EQ(delta[index + 3 * plane], 0);
    EXPECT_EQ(s.dx_iou.dx, 0);
    EXPECT_GT(s.iou, 0);
    EXPECT_EQ(rewritten, 0);
    // new_coords: the size targets are square roots, sqrt(0.25 * 416 / (4 * 104)) = 0.5.
    std::vector<float> d2(4 * plane, 0.f);
    x[index + 2 * plane] = .5f;
    x[index + 3 * plane] = .5f;
    delta_vorn_box(truth, x.data(), biases, 0, index, 6, 6, 13, 13, 416, 416, d2.data(), 1, plane, 1, MSE, FLT_MAX,
                   nullptr, 1);
    EXPECT_FLOAT_EQ(d2[index + 2 * plane], 0);
    EXPECT_FLOAT_EQ(d2[index + 3 * plane], 0);
}

// ---- class deltas ----

struct ClassCase {
    const char *name;
    float eps;
    bool multipliers;
    float cls_normalizer;
    int focal;
    float preset;  // class 1's delta before the call (non-zero: a second truth of that class)
    float expected[3];
};

TEST(VornClassDelta, TargetsSmoothingMultipliersAndRepeats) {
    const float out[] = {.2f, .5f, .3f};
    const float mult[] = {1, 2, 1};
    const ClassCase cases[] = {
        {"plain", 0, false, 1, 0, 0, {-.2f, .5f, -.3f}},
        {"smoothed", .1f, false, 1, 0, 0, {-.15f, .45f, -.25f}},
        {"multiplied", 0, true, 1.5f, 0, 0, {-.2f, 1.5f, -.3f}},
        {"normalizer without multipliers", 0, false, 1.5f, 0, 0, {-.2f, .5f, -.3f}},
        {"second truth", 0, false, 1, 0, .7f, {9, .5f, 9}},
        {"second truth multiplied", 0, true, 1.5f, 0, .7f, {9, 1.0f, 9}},
        {"second truth smoothed", .1f, false, 1, 0, .7f, {9, .45f, 9}},
        {"focal", 0, false, 1, 1, 0, {-.059657f, .149143f, -.089486f}},
    };
    for (const ClassCase &c : cases) {
        SCOPED_TRACE(c.name);
        float delta[3] = {9, c.preset ? c.preset : 0, 9};
        if (!c.preset) delta[0] = delta[2] = 0;
        delta_vorn_class(out, delta, 0, 1, 3, 1, c.focal, c.eps, c.multipliers ? mult : nullptr, c.cls_normalizer);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(delta[k], c.expected[k], 1e-6) << k;
    }
}

TEST(VornClassDelta, FocalTrueClassIsHalfTheNegativeLogitGradient) {
    // FL(z) = -(1 - p)^2 ln p with p = logistic(z); the true class's delta is -0.5 dFL/dz.
    auto fl = [](double z) {
        double p = 1 / (1 + std::exp(-z));
        return -(1 - p) * (1 - p) * std::log(p);
    };
    for (double p : {.05, .2, .5, .8, .97}) {
        double z = std::log(p / (1 - p)), h = 1e-5;
        double dfl = (fl(z + h) - fl(z - h)) / (2 * h);
        const float out[] = {static_cast<float>(p)};
        float delta[1] = {};
        delta_vorn_class(out, delta, 0, 0, 1, 1, 1, 0, nullptr, 1);
        EXPECT_NEAR(delta[0], -.5 * dfl, 1e-5) << p;
    }
}

TEST(VornClassDelta, FocalStaysFiniteAtAndBelowZero) {
    // A raw (new_coords) output of 0 or below: the true class gets (1 - out) * 0.5 * grad with grad near 1.
    const float outs[] = {0.f, -1e-15f, -.5f};
    for (float o : outs) {
        const float out[] = {o, .25f};
        float delta[2] = {};
        delta_vorn_class(out, delta, 0, 0, 2, 1, 1, 0, nullptr, 1);
        EXPECT_TRUE(std::isfinite(delta[0]) && std::isfinite(delta[1])) << o;
        EXPECT_NEAR(delta[0], (1 - o) * .5f, 1e-6) << o;
        EXPECT_NEAR(delta[1], -.25f * .5f, 1e-6) << o;
    }
}

TEST(VornClassDelta, NonFiniteTargetsAreNotStored) {
    const float out[] = {NAN, .5f};
    float delta[2] = {};
    delta_vorn_class(out, delta, 0, 1, 2, 1, 0, 0, nullptr, 1);
    EXPECT_EQ(delta[0], 0);
    EXPECT_FLOAT_EQ(delta[1], .5f);
}

TEST(VornDeltaHelpers, AveragingClippingAndChecks) {
    // Box entries 0..3, class entries 4..6 (stride 1): two positive classes halve the box deltas.
    float delta[] = {2, -4, 6, 8, .5f, .3f, -.2f};
    average_vorn_deltas(4, 0, 1, 3, delta);
    EXPECT_FLOAT_EQ(delta[0], 1);
    EXPECT_FLOAT_EQ(delta[1], -2);
    EXPECT_FLOAT_EQ(delta[3], 4);
    float none[] = {2, 2, 2, 2, -.5f, 0};
    average_vorn_deltas(4, 0, 1, 2, none);
    EXPECT_FLOAT_EQ(none[0], 2);

    const float out[] = {.1f, .25f, .26f};
    EXPECT_EQ(vorn_class_above_threshold(out, 2, 0, 1, .25f), 0);
    EXPECT_EQ(vorn_class_above_threshold(out, 3, 0, 1, .25f), 1);
    EXPECT_EQ(clip_symmetric(12, 10), 10);
    EXPECT_EQ(clip_symmetric(-12, 10), -10);
    EXPECT_EQ(clip_symmetric(3, 10), 3);
    EXPECT_EQ(zero_if_not_finite(NAN), 0);
    EXPECT_EQ(zero_if_not_finite(-INFINITY), 0);
    EXPECT_EQ(zero_if_not_finite(-2.5f), -2.5f);
}

}  // namespace qxt_heads_test_vorn_deltas
}  // namespace
