// Box geometry, overlap measures and their gradients.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "heads/box.h"

namespace {
namespace qxt_heads_test_box {

// A row of the measures table. Rows are filled by position, so the order of the four expected
// values (IoU, GIoU, DIoU, CIoU) must match the fields.
struct MeasureCase {
    const char *name;
    box a, b;
    float iou, giou, diou, ciou;
};

// The "shifted" row traced: the overlap is .15 x .2 = .03, the union .05, so IoU is .6. The
// enclosing box is .25 x .2 = .05, equal to the union, so GIoU stays .6. The squared centre
// distance over the squared diagonal is .0025 / .1025 = .02439, which CIoU subtracts as it is
// (.57561) and DIoU subtracts raised to 0.6 (.10773, giving .49227).
TEST(BoxMeasures, WorkedExamples) {
    const MeasureCase cases[] = {
        {"identical", {.5f, .5f, .2f, .4f}, {.5f, .5f, .2f, .4f}, 1, 1, 1, 1},
        // Equal sizes side by side with a gap: the distance term alone decides, 0.6 exponent for DIoU only.
        {"apart", {.2f, .5f, .2f, .2f}, {.6f, .5f, .2f, .2f}, 0, -1.f / 3, -0.57708f, -0.4f},
        {"shifted", {.45f, .5f, .2f, .2f}, {.5f, .5f, .2f, .2f}, .6f, .6f, 0.49227f, 0.57561f},
        // Same centre: only CIoU's aspect term moves, v = (4/pi^2)(pi/4)^2 = 0.25 and alpha = 0.2.
        {"zero width", {.5f, .5f, 0, .2f}, {.5f, .5f, .2f, .2f}, 0, 0, 0, -0.05f},
        {"coincident points", {.3f, .3f, 0, 0}, {.3f, .3f, 0, 0}, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(box_iou(c.a, c.b), c.iou, 1e-4);
        EXPECT_NEAR(box_giou(c.a, c.b), c.giou, 1e-4);
        EXPECT_NEAR(box_diou(c.a, c.b), c.diou, 1e-4);
        EXPECT_NEAR(box_ciou(c.a, c.b), c.ciou, 1e-4);
    }
}

TEST(BoxMeasures, TouchingBoxesHaveZeroOverlapAndDistancePenalty) {
    box a{.2f, .5f, .2f, .2f}, b{.4f, .5f, .2f, .2f};
    EXPECT_EQ(box_intersection(a, b), 0);
    EXPECT_EQ(box_iou(a, b), 0);
    // d = 0.04, c = 0.16 + 0.04: d / c = 0.2.
    EXPECT_NEAR(box_diou(a, b), -std::pow(0.2, 0.6), 1e-6);
    // Equal shapes make the aspect term zero, which leaves the plain ratio without DIoU's
    // exponent.
    EXPECT_NEAR(box_ciou(a, b), -0.2f, 1e-6);
    // The third argument is the exponent on the distance ratio, and 1 gives the same plain ratio.
    EXPECT_NEAR(box_diounms(a, b, 1.f), -0.2f, 1e-6);
}

// The boxes cross in a .2 x .2 square: IoU = .04 / .12 = 1/3, v is about .168, alpha about .201,
// and CIoU comes to about .2996.
TEST(BoxMeasures, CiouAspectTerm) {
    // Same centre, different shapes: u = 0, so CIoU = IoU - alpha * v with v from the arc tangents.
    box a{.5f, .5f, .2f, .4f}, b{.5f, .5f, .4f, .2f};
    float iou = box_iou(a, b);
    double dv = std::atan(2.0) - std::atan(0.5);
    float v = static_cast<float>(4 / (M_PI * M_PI) * dv * dv);
    // The small constant keeps the denominator above zero when IoU is 1 and v is 0.
    float alpha = v / (1 - iou + v + 0.000001f);
    EXPECT_NEAR(box_ciou(a, b), iou - alpha * v, 1e-6);
    // Swapping the boxes only flips the sign of the angle difference, and that is squared.
    EXPECT_NEAR(box_ciou(b, a), box_ciou(a, b), 1e-6);
}

// The pair gives four distinct values (about .429, .362, .344 and .412 for IoU, GIoU, DIoU and
// CIoU), so a selector taking the wrong branch shows up. MSE and the unlisted kind 7 must both
// fall back to plain IoU.
TEST(BoxMeasures, KindSelector) {
    box a{.45f, .5f, .2f, .2f}, b{.5f, .5f, .2f, .3f};
    const struct {
        int kind;
        float expected;
    } cases[] = {{IOU, box_iou(a, b)},   {GIOU, box_giou(a, b)}, {MSE, box_iou(a, b)},
                 {DIOU, box_diou(a, b)}, {CIOU, box_ciou(a, b)}, {7, box_iou(a, b)}};
    for (const auto &c : cases) EXPECT_EQ(box_iou_kind(a, b, static_cast<IOU_LOSS>(c.kind)), c.expected) << c.kind;
}

TEST(BoxMeasures, NanInputGivesNan) {
    box a{NAN, .5f, .2f, .2f}, b{.5f, .5f, .2f, .2f};
    EXPECT_TRUE(std::isnan(box_diou(a, b)));
    EXPECT_TRUE(std::isnan(box_ciou(a, b)));
    EXPECT_TRUE(std::isnan(box_giou(a, b)));
}

// Invariants over random boxes.
TEST(BoxMeasures, RandomBoxProperties) {
    std::mt19937 gen(7);
    // Sizes start at 0.01, so no box has zero area and the sizes can serve as anchors in the
    // encode step below.
    std::uniform_real_distribution<float> pos(0.f, 1.f), size(0.01f, .6f);
    auto random_box = [&] { return box{pos(gen), pos(gen), size(gen), size(gen)}; };
    for (int k = 0; k < 2000; ++k) {
        box a = random_box(), b = random_box();
        float iou = box_iou(a, b), giou = box_giou(a, b), diou = box_diou(a, b), ciou = box_ciou(a, b);
        EXPECT_GE(iou, 0);
        EXPECT_LE(iou, 1);
        // GIoU subtracts the share of the enclosing box that the union leaves empty. That share is
        // below 1, so the result stays above -1; the slack is for float rounding.
        EXPECT_GE(giou, -1 - 1e-6);
        EXPECT_LE(giou, iou + 1e-6);
        EXPECT_LE(diou, iou + 1e-6);
        EXPECT_NEAR(box_iou(b, a), iou, 1e-6);
        EXPECT_NEAR(box_giou(b, a), giou, 1e-6);
        EXPECT_NEAR(box_diou(b, a), diou, 1e-6);
        EXPECT_NEAR(box_ciou(b, a), ciou, 1e-5);
        // Common translation and scaling change nothing.
        box ta{a.x + .25f, a.y - .125f, a.w, a.h}, tb{b.x + .25f, b.y - .125f, b.w, b.h};
        // The shifted coordinates are rounded afresh, hence a wider tolerance than for the swapped
        // pair.
        EXPECT_NEAR(box_iou(ta, tb), iou, 1e-4);
        EXPECT_NEAR(box_diou(ta, tb), diou, 1e-4);
        box sa{a.x * 4, a.y * 4, a.w * 4, a.h * 4}, sb{b.x * 4, b.y * 4, b.w * 4, b.h * 4};
        EXPECT_NEAR(box_giou(sa, sb), giou, 1e-4);
        EXPECT_NEAR(box_ciou(sa, sb), ciou, 1e-4);
        // decode then encode with the same anchor is the identity.
        box raw{pos(gen) - .5f, pos(gen) - .5f, 2 * pos(gen) - 1, 2 * pos(gen) - 1};
        // Raw sizes are powers of two on the anchor, so the range -1 to 1 covers half to twice the
        // anchor's side.
        box back = encode_box(decode_box(raw, a), a);
        EXPECT_NEAR(back.x, raw.x, 1e-4);
        EXPECT_NEAR(back.y, raw.y, 1e-4);
        EXPECT_NEAR(back.w, raw.w, 1e-4);
        EXPECT_NEAR(back.h, raw.h, 1e-4);
    }
}

// The branch-free IoU of one box against many over precomputed edges must be box_iou to the bit, whatever the
// boxes hold.
float lanes_iou(box a, box b) {
    // Each lane points at one field of e, which makes a lane array of length 1; e has to live
    // until the call returns.
    box_extent e = box_to_extent(b);
    // Starts at -1 so that a call which writes nothing cannot pass for zero overlap.
    float out = -1;
    box_iou_lanes(box_to_extent(a), box_lanes{&e.left, &e.right, &e.top, &e.bottom, &e.area}, 1, &out);
    return out;
}

// The rows aim at arithmetic where a branch-free form could drift from the branching one: 0/0 from
// points, negative areas, NaN in comparisons, infinity minus infinity, and finite sides whose area
// overflows float (3e38 squared).
TEST(BoxMeasures, LanesIouIsPlainIouToTheBit) {
    const float inf = INFINITY, nan = NAN;
    const struct {
        const char *name;
        box a, b;
    } cases[] = {
        {"apart in x", {.2f, .5f, .2f, .2f}, {.6f, .5f, .2f, .2f}},
        {"apart in y only", {.5f, .1f, .2f, .1f}, {.5f, .7f, .2f, .2f}},
        {"touching edge", {.4f, .5f, .2f, .2f}, {.6f, .5f, .2f, .2f}},
        {"contained", {.5f, .5f, .6f, .4f}, {.52f, .47f, .1f, .07f}},
        {"identical", {.3f, .3f, .123f, .456f}, {.3f, .3f, .123f, .456f}},
        {"zero size", {.5f, .5f, 0, 0}, {.5f, .5f, .2f, .2f}},
        {"both points", {.3f, .3f, 0, 0}, {.3f, .3f, 0, 0}},
        {"negative size", {.5f, .5f, -.2f, .3f}, {.5f, .5f, .2f, .2f}},
        {"both negative", {.5f, .5f, -.2f, -.3f}, {.45f, .5f, -.2f, -.2f}},
        {"nan centre", {nan, .5f, .2f, .2f}, {.5f, .5f, .2f, .2f}},
        {"nan truth size", {.5f, .5f, .2f, .2f}, {.5f, .5f, nan, .2f}},
        {"infinite width", {.5f, .5f, inf, .2f}, {.5f, .5f, .2f, .2f}},
        {"infinite both", {.5f, .5f, inf, inf}, {.5f, .5f, inf, inf}},
        {"huge", {0, 0, 3e38f, 3e38f}, {1e38f, 0, 3e38f, 3e38f}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both orders are tried because min and max built on comparisons can give a different
        // result for NaN depending on which operand holds it.
        for (bool swap : {false, true}) {
            box a = swap ? c.b : c.a, b = swap ? c.a : c.b;
            float plain = box_iou(a, b), fast = lanes_iou(a, b);
            // Bytes are compared because == would reject two equal NaNs and accept 0 against -0.
            EXPECT_EQ(std::memcmp(&plain, &fast, sizeof plain), 0) << plain << " vs " << fast;
        }
    }
    // One box against many at once, as the matching pass uses it.
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> pos(-.2f, 1.2f), size(-.05f, .8f);
    // 37 is not a multiple of 4, 8 or 16, so a loop that works in groups of those sizes must also
    // get its remainder right.
    const int n = 37;
    std::vector<box> many(n);
    std::vector<float> left(n), right(n), top(n), bottom(n), area(n), out(n);
    for (int round = 0; round < 500; ++round) {
        box a{pos(gen), pos(gen), size(gen), size(gen)};
        for (int k = 0; k < n; ++k) {
            many[k] = box{pos(gen), pos(gen), size(gen), size(gen)};
            box_extent e = box_to_extent(many[k]);
            // The five arrays run in parallel: index k is the same box in each of them and in out.
            left[k] = e.left, right[k] = e.right, top[k] = e.top, bottom[k] = e.bottom, area[k] = e.area;
        }
        box_iou_lanes(box_to_extent(a), box_lanes{left.data(), right.data(), top.data(), bottom.data(), area.data()},
                      n, out.data());
        for (int k = 0; k < n; ++k) {
            float plain = box_iou(a, many[k]);
            // ASSERT stops at the first mismatch; otherwise one fault could print up to 500 x 37
            // failures.
            ASSERT_EQ(std::memcmp(&plain, &out[k], sizeof plain), 0) << round << " " << k;
        }
    }
}

TEST(BoxGeometry, HelpersAndBaseTwoCoding) {
    const float f[] = {1, 9, 2, 9, 3, 9, 4};
    // Stride 2 reads elements 0, 2, 4 and 6, so a 9 in the result would mean a skipped element was
    // read.
    box s = float_to_box_stride(f, 2);
    EXPECT_EQ(s.x, 1);
    EXPECT_EQ(s.h, 4);
    box_corners e = box_enclosing({.2f, .5f, .2f, .2f}, {.6f, .4f, .2f, .4f});
    EXPECT_FLOAT_EQ(e.left, .1f);
    EXPECT_FLOAT_EQ(e.right, .7f);
    EXPECT_FLOAT_EQ(e.top, .2f);
    EXPECT_FLOAT_EQ(e.bottom, .6f);
    // Arguments are centre and width pairs: the spans -.5 to .5 and 1.5 to 2.5 give .5 - 1.5 = -1.
    // A gap comes back negative, not clamped to 0.
    EXPECT_FLOAT_EQ(overlap(0, 1, 2, 1), -1);
    box d = decode_box({0, 0, 1, -1}, {.5f, .5f, .1f, .2f});
    EXPECT_FLOAT_EQ(d.w, .2f);
    EXPECT_FLOAT_EQ(d.h, .1f);
    // The root is taken of the sum of the four squares, not of their mean, so the result is 2 and
    // not 1.
    EXPECT_FLOAT_EQ(box_rmse({0, 0, 0, 0}, {1, 1, 1, 1}), 2);
}

// ---- gradients ----

struct GradientCase {
    const char *name;
    box pred, truth;
    int kind;
    box_gradient expected;
};

TEST(BoxGradients, WorkedExamples) {
    box eq{.5f, .5f, .2f, .4f};
    box left{.2f, .5f, .2f, .2f}, near{.45f, .5f, .2f, .2f}, truth{.6f, .5f, .2f, .2f}, t2{.5f, .5f, .2f, .2f};
    const GradientCase cases[] = {
        {"equal iou", eq, eq, IOU, {0, 0, -10, -5}},
        {"equal mse", eq, eq, MSE, {0, 0, -10, -5}},
        {"equal diou", eq, eq, DIOU, {0, 0, -10, -5}},
        {"equal ciou", eq, eq, CIOU, {0, 0, -10, -5}},
        {"equal giou", eq, eq, GIOU, {0, 0, 0, 0}},
        {"apart iou", left, truth, IOU, {1.1111f, 0, 2.2222f, 1.1111f}},
        {"apart giou", left, truth, GIOU, {0, 0, 0, 3.3333f}},
        {"apart diou", left, truth, DIOU, {3.2f, 0, 0.6f, 0}},
        {"apart ciou", left, truth, CIOU, {3.2f, 0, 0.6f, 0}},
        {"near iou", near, t2, IOU, {6.4f, 0, 1.6f, -4.8f}},
        {"near mse", near, t2, MSE, {6.4f, 0, 1.6f, -4.8f}},
        {"near giou", near, t2, GIOU, {6.4f, 0, 1.6f, 3.2f}},
        {"near diou", near, t2, DIOU, {7.4946f, 0, 1.6595f, -4.8f}},
        {"near ciou", near, t2, CIOU, {7.4946f, 0, 1.6595f, -4.8f}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        box_gradient g = box_iou_loss_delta(c.pred, c.truth, static_cast<IOU_LOSS>(c.kind));
        EXPECT_NEAR(g.dx, c.expected.dx, 2e-3);
        EXPECT_NEAR(g.dy, c.expected.dy, 2e-3);
        EXPECT_NEAR(g.dw, c.expected.dw, 2e-3);
        EXPECT_NEAR(g.dh, c.expected.dh, 2e-3);
    }
}

TEST(BoxGradients, IouPositionMatchesFiniteDifferenceAndSizeIsTwice) {
    box pred{.47f, .52f, .3f, .25f}, truth{.5f, .5f, .2f, .3f};
    box_gradient g = box_iou_loss_delta(pred, truth, IOU);
    // The step must stay below the closest pair of edges (.645 and .65 at the bottom), or the
    // difference would straddle a kink. A much smaller step would drown in float rounding.
    const double h = 1e-3;
    auto fd = [&](int coord) {
        box p = pred, m = pred;
        // Coordinates are reached by offset from x, which relies on x, y, w, h lying next to each
        // other in that order.
        float *pp = &p.x + coord, *mm = &m.x + coord;
        *pp += h;
        *mm -= h;
        return (box_iou(p, truth) - box_iou(m, truth)) / (2 * h);
    };
    EXPECT_NEAR(g.dx, fd(0), 2e-2);
    EXPECT_NEAR(g.dy, fd(1), 2e-2);
    EXPECT_NEAR(g.dw, 2 * fd(2), 2e-2);
    EXPECT_NEAR(g.dh, 2 * fd(3), 2e-2);
}

// The diagnostic derivatives are exact in position; their size terms are the documented rough forms.
TEST(BoxGradients, IntersectionAndUnionDerivatives) {
    box a{0, 0, 1, 1}, b{.5f, .5f, .2f, .2f};
    const float step = 1e-3f;
    box_gradient di = box_dintersection(a, b), du = box_dunion(a, b);
    float coords[4][4] = {{step, 0, 0, 0}, {0, step, 0, 0}, {0, 0, step, 0}, {0, 0, 0, step}};
    float adi[4] = {di.dx, di.dy, di.dw, di.dh}, adu[4] = {du.dx, du.dy, du.dw, du.dh};
    // Only x and y are differenced; the size terms are pinned to their fixed values after the
    // loop.
    for (int k = 0; k < 2; ++k) {
        box m{a.x + coords[k][0], a.y + coords[k][1], a.w + coords[k][2], a.h + coords[k][3]};
        EXPECT_NEAR((box_intersection(m, b) - box_intersection(a, b)) / step, adi[k], 1e-2) << k;
        EXPECT_NEAR((box_union(m, b) - box_union(a, b)) / step, adu[k], 1e-2) << k;
    }
    EXPECT_FLOAT_EQ(di.dw, -.1f);  // sign of b.w - a.w times the vertical overlap
    // The height of a (1) minus the intersection's -.1.
    EXPECT_FLOAT_EQ(du.dw, 1.1f);
}

}  // namespace qxt_heads_test_box
}  // namespace

namespace {
namespace qxt_heads_test_box {
// The diagnostic self-tests print their analytic values beside the finite differences, one line each.
TEST(BoxGradients, SelfTestPrints) {
    testing::internal::CaptureStdout();
    test_box();
    std::string out = testing::internal::GetCapturedStdout();
    const char *starts[] = {"Inter: ", "Inter Manual ", "Union: ", "Union Manual ", "", "", "manual "};
    std::vector<std::string> lines;
    // Only text ended by a newline becomes a line, so an unfinished last line would be missing
    // from the count.
    for (size_t p = 0, q; (q = out.find('\n', p)) != std::string::npos; p = q + 1) lines.push_back(out.substr(p, q - p));
    // Must be an ASSERT, since the checks below index seven lines.
    ASSERT_EQ(lines.size(), 7u) << out;
    for (int i = 0; i < 7; ++i) EXPECT_EQ(lines[i].rfind(starts[i], 0), 0u) << lines[i];
    EXPECT_EQ(lines[4], "0.961169");  // IoU = 0.02 / 1.02, and (1 - IoU) squared
    EXPECT_EQ(lines[5], "0.500000 0.000000 -0.800000 -0.800000");
}
}  // namespace qxt_heads_test_box
}  // namespace

namespace {
namespace qxt_heads_test_box {
// Double-precision references of the measures, for finite differences that float rounding does not swamp.
struct dbox {
    // fd() indexes these from x, so their order and common type matter.
    double x, y, w, h;
};
struct extent {
    // The overlap sides are not clamped and turn negative across a gap, so the references below
    // hold only for boxes that overlap.
    double iw, ih, cw, ch;  // overlap and enclosing-box sides
};
extent extent_of(const dbox &a, const dbox &b) {
    double l = std::max(a.x - a.w / 2, b.x - b.w / 2), r = std::min(a.x + a.w / 2, b.x + b.w / 2);
    double t = std::max(a.y - a.h / 2, b.y - b.h / 2), bo = std::min(a.y + a.h / 2, b.y + b.h / 2);
    double cl = std::min(a.x - a.w / 2, b.x - b.w / 2), cr = std::max(a.x + a.w / 2, b.x + b.w / 2);
    double ct = std::min(a.y - a.h / 2, b.y - b.h / 2), cb = std::max(a.y + a.h / 2, b.y + b.h / 2);
    return extent{r - l, bo - t, cr - cl, cb - ct};
}
double iou_d(const dbox &a, const dbox &b) {
    extent e = extent_of(a, b);
    double i = e.iw * e.ih;
    return i / (a.w * a.h + b.w * b.h - i);
}
double giou_d(const dbox &a, const dbox &b) {
    extent e = extent_of(a, b);
    double i = e.iw * e.ih, u = a.w * a.h + b.w * b.h - i, c = e.cw * e.ch;
    return i / u - (c - u) / c;
}
// Uses the plain ratio, without the 0.6 exponent that box_diou applies, because the gradient is
// built on that form.
double minus_distance_d(const dbox &a, const dbox &b) {  // -S/C of the distance term
    extent e = extent_of(a, b);
    return -((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y)) / (e.cw * e.cw + e.ch * e.ch);
}
double fd(double (*f)(const dbox &, const dbox &), dbox a, const dbox &b, int k) {
    // A step this small works only in double: neighbouring floats near .5 are already about 6e-8
    // apart.
    const double h = 1e-6;
    dbox p = a, m = a;
    (&p.x)[k] += h;
    (&m.x)[k] -= h;
    return (f(p, b) - f(m, b)) / (2 * h);
}

// Random overlapping boxes with every pair of edges apart (the indicators of the gradient are then stable).
TEST(BoxGradients, RandomBoxesAgainstFiniteDifferences) {
    std::mt19937 gen(17);
    std::uniform_real_distribution<float> pos(.3f, .7f), size(.1f, .5f);
    int checked = 0;
    // Counts accepted pairs, not draws, so rejected boxes do not thin out the test.
    while (checked < 300) {
        box p{pos(gen), pos(gen), size(gen), size(gen)}, t{pos(gen), pos(gen), size(gen), size(gen)};
        box_corners cp = box_to_corners(p), ct = box_to_corners(t);
        // The .01 margin is far wider than the 1e-6 step, so no min or max in extent_of() switches
        // to the other box's edge between the two samples.
        bool apart = std::fabs(cp.left - ct.left) > 1e-2f && std::fabs(cp.right - ct.right) > 1e-2f &&
                     std::fabs(cp.top - ct.top) > 1e-2f && std::fabs(cp.bottom - ct.bottom) > 1e-2f;
        if (!apart || box_intersection(p, t) < 1e-3f) continue;
        ++checked;
        dbox a{p.x, p.y, p.w, p.h}, b{t.x, t.y, t.w, t.h};
        box_gradient iou = box_iou_loss_delta(p, t, IOU), giou = box_iou_loss_delta(p, t, GIOU);
        box_gradient diou = box_iou_loss_delta(p, t, DIOU);
        const float tol = 2e-3f;
        // Position matches the derivative; size is twice it (no 1/2 on dw, dh).
        EXPECT_NEAR(iou.dx, fd(iou_d, a, b, 0), tol);
        EXPECT_NEAR(iou.dy, fd(iou_d, a, b, 1), tol);
        EXPECT_NEAR(iou.dw, 2 * fd(iou_d, a, b, 2), tol);
        EXPECT_NEAR(iou.dh, 2 * fd(iou_d, a, b, 3), tol);
        EXPECT_NEAR(giou.dx, fd(giou_d, a, b, 0), tol);
        EXPECT_NEAR(giou.dy, fd(giou_d, a, b, 1), tol);
        EXPECT_NEAR(giou.dw, 2 * fd(giou_d, a, b, 2), tol);
        EXPECT_NEAR(giou.dh, 2 * fd(giou_d, a, b, 3), tol);
        // DIoU adds the size terms of -S/C (exponent 1) on top of the IoU gradient.
        EXPECT_NEAR(diou.dw - iou.dw, fd(minus_distance_d, a, b, 2), tol);
        // Subtracting the IoU gradient isolates the distance part, which carries no factor of two.
        // In the "near" row of the worked examples it is .0025 x .25 / .1025 squared = .0595, the
        // gap between 1.6595 and 1.6.
        EXPECT_NEAR(diou.dh - iou.dh, fd(minus_distance_d, a, b, 3), tol);
    }
}
}  // namespace qxt_heads_test_box
}  // namespace
