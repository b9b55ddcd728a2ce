// Box geometry, overlap measures and their gradients.
#include "heads/box.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <immintrin.h>

namespace {
// 4/pi^2 and 8/pi^2: the aspect-ratio term of CIoU and its derivative.
constexpr double kFourOverPiSq = 0.4052847345693511;
// Twice kFourOverPiSq: differentiating the square of the angle difference in v brings down the
// factor 2.
constexpr double kEightOverPiSq = 0.8105694691387022;
}  // namespace

box float_to_box(const float *f) { return box{f[0], f[1], f[2], f[3]}; }

// Reads the four fields from separate planes, stride floats apart, so f must reach at least index
// 3 * stride. A stride of 1 gives the same box as float_to_box.
box float_to_box_stride(const float *f, int stride) { return box{f[0], f[stride], f[2 * stride], f[3 * stride]}; }

// The edges are not sorted: a negative width puts left to the right of right, and a negative
// height swaps top and bottom. box_iou_loss_delta puts the prediction's edges in order itself for
// this reason.
box_corners box_to_corners(box b) {
    return box_corners{b.x - b.w / 2, b.x + b.w / 2, b.y - b.h / 2, b.y + b.h / 2};
}

box_corners box_enclosing(box a, box b) {
    box_corners ca = box_to_corners(a), cb = box_to_corners(b);
    return box_corners{std::min(ca.left, cb.left), std::max(ca.right, cb.right), std::min(ca.top, cb.top),
                       std::max(ca.bottom, cb.bottom)};
}

// For centre 0 with length 1 and centre 0.5 with length 0.2, the shared part runs from max(-0.5,
// 0.4) to min(0.5, 0.6), which gives 0.1. Callers that need a length must handle the negative
// result themselves.
float overlap(float x1, float w1, float x2, float w2) {
    float left = std::max(x1 - w1 / 2, x2 - w2 / 2);
    float right = std::min(x1 + w1 / 2, x2 + w2 / 2);
    return right - left;
}

float box_intersection(box a, box b) {
    float w = overlap(a.x, a.w, b.x, b.w);
    float h = overlap(a.y, a.h, b.y, b.h);
    // The signs are tested before multiplying, because boxes apart on both axes would otherwise
    // give a positive area: -1 times -1 is 1.
    if (w < 0 || h < 0) return 0;
    return w * h;
}

float box_union(box a, box b) { return a.w * a.h + b.w * b.h - box_intersection(a, b); }

float box_iou(box a, box b) {
    float i = box_intersection(a, b);
    float u = box_union(a, b);
    // Apart or merely touching boxes leave here with 0, and the test of u keeps the division from
    // a zero denominator.
    if (i == 0 || u == 0) return 0;
    return i / u;
}

void box_iou_lanes(const box_extent &a, box_lanes b, int n, float *out) {
    // box_iou's operations in its order; its early returns become one choice at the end (the values they skip
    // matter only on the lanes that return 0). max_ps(x, y) is x > y ? x : y, so max_ps(b, a) is box_iou's
    // std::max(a, b) also for NaN, and min_ps(b, a) its std::min(a, b).
    const __m128 al = _mm_set1_ps(a.left), ar = _mm_set1_ps(a.right), at = _mm_set1_ps(a.top);
    const __m128 ab = _mm_set1_ps(a.bottom), aa = _mm_set1_ps(a.area), zero = _mm_setzero_ps();
    int k = 0;
    // Whole groups of four only, so no load or store reaches past element n. The unaligned forms
    // let the arrays start at any float.
    for (; k + 4 <= n; k += 4) {
        __m128 w = _mm_sub_ps(_mm_min_ps(_mm_loadu_ps(b.right + k), ar), _mm_max_ps(_mm_loadu_ps(b.left + k), al));
        __m128 h = _mm_sub_ps(_mm_min_ps(_mm_loadu_ps(b.bottom + k), ab), _mm_max_ps(_mm_loadu_ps(b.top + k), at));
        __m128 i = _mm_mul_ps(w, h);
        __m128 u = _mm_sub_ps(_mm_add_ps(aa, _mm_loadu_ps(b.area + k)), i);
        // Marks the lanes where box_intersection or box_iou would return 0 early. Ordered
        // comparisons are false for NaN, so a NaN lane is not marked and keeps its NaN, as in the
        // scalar code.
        __m128 none = _mm_or_ps(_mm_or_ps(_mm_cmplt_ps(w, zero), _mm_cmplt_ps(h, zero)),
                                _mm_or_ps(_mm_cmpeq_ps(i, zero), _mm_cmpeq_ps(u, zero)));
        // The division runs on every lane, also where u is 0. Clearing the bits of the marked
        // lanes then turns whatever came out into +0.
        _mm_storeu_ps(out + k, _mm_andnot_ps(none, _mm_div_ps(i, u)));
    }
    // The last n % 4 boxes. The comparisons are written in the operand order of std::max(a, b) and
    // std::min(a, b), so that a NaN edge picks the same operand here as in the groups of four.
    for (; k < n; ++k) {
        float left = a.left < b.left[k] ? b.left[k] : a.left, right = b.right[k] < a.right ? b.right[k] : a.right;
        float top = a.top < b.top[k] ? b.top[k] : a.top, bottom = b.bottom[k] < a.bottom ? b.bottom[k] : a.bottom;
        float w = right - left, h = bottom - top;
        float i = w * h;
        float u = a.area + b.area[k] - i;
        out[k] = (w < 0 || h < 0 || i == 0 || u == 0) ? 0.0f : i / u;
    }
}

// Subtracts from the IoU the share of the enclosing box that the union leaves empty, so boxes that
// are apart still rank by distance. Two unit boxes with centres 2 apart in x have c = 3 and u = 2,
// which gives 0 - 1/3.
float box_giou(box a, box b) {
    box_corners e = box_enclosing(a, b);
    float c = (e.right - e.left) * (e.bottom - e.top);
    float iou = box_iou(a, b);
    if (c == 0) return iou;
    float u = box_union(a, b);
    return iou - (c - u) / c;
}

namespace {
// Squared diagonal of the enclosing box and squared centre distance.
struct distance_terms {
    float c, d;
};
// Both terms stay squared, since the measures use only their ratio d / c. Unit boxes with centres
// 2 apart in x have c = 3 * 3 + 1 * 1 = 10 and d = 4, a ratio of 0.4; equal centres give 0.
distance_terms box_distance_terms(box a, box b) {
    box_corners e = box_enclosing(a, b);
    float ew = e.right - e.left, eh = e.bottom - e.top;
    float dx = a.x - b.x, dy = a.y - b.y;
    return distance_terms{ew * ew + eh * eh, dx * dx + dy * dy};
}
}  // namespace

float box_diounms(box a, box b, float beta) {
    distance_terms t = box_distance_terms(a, b);
    float iou = box_iou(a, b);
    // c is 0 when the enclosing box has shrunk to a point, and the ratio would then be 0 / 0.
    if (t.c == 0) return iou;
    return static_cast<float>(iou - std::pow(static_cast<double>(t.d / t.c), static_cast<double>(beta)));
}

float box_diou(box a, box b) {
    distance_terms t = box_distance_terms(a, b);
    float iou = box_iou(a, b);
    if (t.c == 0) return iou;
    return static_cast<float>(iou - std::pow(static_cast<double>(t.d / t.c), 0.6));
}

float box_ciou(box a, box b) {
    distance_terms t = box_distance_terms(a, b);
    float iou = box_iou(a, b);
    if (t.c == 0) return iou;
    float u = t.d / t.c;
    // Comparing angles rather than the ratios themselves keeps the difference bounded for very
    // flat boxes. A 2:1 box against a square gives 1.107 - 0.785 = 0.322, hence v of about 0.042.
    double ar = std::atan(static_cast<double>(b.w / b.h)) - std::atan(static_cast<double>(a.w / a.h));
    float v = static_cast<float>(kFourOverPiSq * ar * ar);
    // The weight of the aspect term grows with the IoU, so shape counts more once the boxes
    // overlap well. The small constant keeps the denominator above 0 for identical boxes, where 1
    // - iou and v are both 0.
    float alpha = v / (1 - iou + v + 0.000001f);
    return iou - (u + alpha * v);
}

float box_iou_kind(box a, box b, IOU_LOSS kind) {
    switch (kind) {
    case GIOU: return box_giou(a, b);
    case DIOU: return box_diou(a, b);
    case CIOU: return box_ciou(a, b);
    case IOU:
    case MSE: break;
    }
    return box_iou(a, b);
}

// The root of the summed squares, with no division by four: differences of 3 in x and 4 in y give
// 5.
float box_rmse(box a, box b) {
    float dx = a.x - b.x, dy = a.y - b.y, dw = a.w - b.w, dh = a.h - b.h;
    return std::sqrt(dx * dx + dy * dy + dw * dw + dh * dh);
}

// Offsets are in units of the anchor's size, and sizes are powers of two of it. With anchor {10,
// 10, 4, 6}, the values {0.5, 0, 1, 0} decode to {12, 10, 8, 6}.
box decode_box(box b, box anchor) {
    return box{b.x * anchor.w + anchor.x, b.y * anchor.h + anchor.y, std::exp2(b.w) * anchor.w,
               std::exp2(b.h) * anchor.h};
}

// The anchor's sizes must not be 0, and b's sizes must have the sign of the anchor's for the
// logarithm to be finite: a zero width encodes as minus infinity.
box encode_box(box b, box anchor) {
    return box{(b.x - anchor.x) / anchor.w, (b.y - anchor.y) / anchor.h, std::log2(b.w / anchor.w),
               std::log2(b.h / anchor.h)};
}

// ---- gradients ----

namespace {
// One value per edge of the prediction: top, bottom, left, right.
struct edges {
    float t = 0, b = 0, l = 0, r = 0;
};
}  // namespace

// Works on the prediction's four edges first, where each area has a simple derivative, then
// combines them into centre and size. The DIoU and CIoU terms are worked out directly in x, y, w
// and h and joined at the end.
box_gradient box_iou_loss_delta(box pred, box truth, IOU_LOSS kind) {
    box_corners pc = box_to_corners(pred), tc = box_to_corners(truth);
    // The prediction's extent in order (a negative size swaps its edges); the truth's as it is.
    float pt = std::min(pc.top, pc.bottom), pb = std::max(pc.top, pc.bottom);
    float pl = std::min(pc.left, pc.right), pr = std::max(pc.left, pc.right);
    float tt = tc.top, tb = tc.bottom, tl = tc.left, tr = tc.right;

    float X = (pb - pt) * (pr - pl);
    float Xt = (tb - tt) * (tr - tl);
    float Ih = std::min(pb, tb) - std::max(pt, tt);
    float Iw = std::min(pr, tr) - std::max(pl, tl);
    float I = Iw * Ih;  // not clamped: disjoint boxes give a negative overlap
    float U = X + Xt - I;
    float Gw = std::max(pr, tr) - std::min(pl, tl);
    float Gh = std::max(pb, tb) - std::min(pt, tt);
    float G = Gw * Gh;

    // An edge moving by one unit sweeps an area as long as that edge. y grows downwards from top
    // to bottom, so raising the top coordinate loses pr - pl of area and raising the bottom one
    // gains it.
    edges dX{-(pr - pl), pr - pl, -(pb - pt), pb - pt};
    // An edge of the prediction changes the intersection only while it is the inner one of the
    // pair. Where it coincides with the truth's edge the comparison is false and its share is 0.
    edges dI{pt > tt ? -Iw : 0, pb < tb ? Iw : 0, pl > tl ? -Ih : 0, pr < tr ? Ih : 0};
    edges dU{dX.t - dI.t, dX.b - dI.b, dX.l - dI.l, dX.r - dI.r};
    // The reverse case of dI: only an edge lying outside the truth's stretches the enclosing box.
    edges dG{pt < tt ? -Gw : 0, pb > tb ? Gw : 0, pl < tl ? -Gh : 0, pr > tr ? Gh : 0};

    // Quotient rule for I / U.
    auto iou_part = [&](float di, float du) { return (U * di - I * du) / (U * U); };
    // Quotient rule for U / G. GIoU equals I / U - 1 + U / G, so this is all that its enclosing
    // term adds to the IoU gradient.
    auto giou_part = [&](float du, float dg) { return (G * du - U * dg) / (G * G); };
    edges p;
    // Without a positive union p keeps the zeros of its default initialisers.
    if (U > 0) p = edges{iou_part(dI.t, dU.t), iou_part(dI.b, dU.b), iou_part(dI.l, dU.l), iou_part(dI.r, dU.r)};
    bool apart = Iw <= 0 || Ih <= 0;
    if (kind == GIOU) {
        edges g{giou_part(dU.t, dG.t), giou_part(dU.b, dG.b), giou_part(dU.l, dG.l), giou_part(dU.r, dG.r)};
        if (G > 0) p = edges{p.t + g.t, p.b + g.b, p.l + g.l, p.r + g.r};
        // Boxes that are apart or touching drop the IoU part, and the enclosing box alone drives
        // the gradient.
        if (apart) p = g;
    }
    // No factor 1/2 on the size terms: dw and dh are twice the derivative with respect to w and h.
    box_gradient d{p.l + p.r, p.t + p.b, p.r - p.l, p.b - p.t};

    if (kind == DIOU || kind == CIOU) {
        float Ct = std::min(pred.y - pred.h / 2, truth.y - truth.h / 2);
        float Cb = std::max(pred.y + pred.h / 2, truth.y + truth.h / 2);
        float Cl = std::min(pred.x - pred.w / 2, truth.x - truth.w / 2);
        float Cr = std::max(pred.x + pred.w / 2, truth.x + truth.w / 2);
        float Cw = Cr - Cl, Ch = Cb - Ct;
        float C = Cw * Cw + Ch * Ch;
        float sx = pred.x - truth.x, sy = pred.y - truth.y;
        float S = sx * sx + sy * sy;
        // Each flag is 1 where the prediction's edge is the outer one and so sets that side of the
        // enclosing box.
        float kt = tt > pt ? 1.f : 0.f, kb = pb > tb ? 1.f : 0.f;
        float kl = tl > pl ? 1.f : 0.f, kr = pr > tr ? 1.f : 0.f;
        // A shift in x moves both edges equally, while a change in w moves each by half. With the
        // prediction outside on both sides, dCw_dx is 0 and dCw_dw is 1.
        float dCw_dx = kr - kl, dCw_dw = 0.5f * kr + 0.5f * kl;
        float dCh_dy = kb - kt, dCh_dh = 0.5f * kb + 0.5f * kt;
        float C2 = C * C;
        float Tx = (2 * (truth.x - pred.x) * C - 2 * Cw * dCw_dx * S) / C2;
        float Ty = (2 * (truth.y - pred.y) * C - 2 * Ch * dCh_dy * S) / C2;
        // The centre distance S does not depend on the size, so a single term is left. It is not
        // negative for non-negative sizes, because a larger enclosing diagonal lowers S / C.
        float Tw = 2 * Cw * dCw_dw * S / C2;
        float Th = 2 * Ch * dCh_dh * S / C2;
        float Aw = 0, Ah = 0, alpha = 0;
        if (kind == CIOU) {
            double ar = std::atan(static_cast<double>(truth.w / truth.h)) -
                        std::atan(static_cast<double>(pred.w / pred.h));
            float v = static_cast<float>(kFourOverPiSq * ar * ar);
            alpha = v / (1 - I / U + v + 0.000001f);
            // Aw and Ah follow the slope of -v, without its divisor w * w + h * h, and alpha is
            // treated as a constant. When the truth is relatively wider than the prediction, ar is
            // positive, so w is pushed up and h down.
            Aw = static_cast<float>(kEightOverPiSq * ar * pred.h);
            Ah = static_cast<float>(-kEightOverPiSq * ar * pred.w);
        }
        box_gradient t{Tx, Ty, Tw + alpha * Aw, Th + alpha * Ah};
        if (C > 0) d = box_gradient{d.dx + t.dx, d.dy + t.dy, d.dw + t.dw, d.dh + t.dh};
        // As with GIoU, boxes without overlap use the penalty's gradient alone in place of the
        // sum.
        if (apart) d = t;
    }
    return d;
}

box_gradient box_delta_sign(box a, box b) {
    return box_gradient{b.x > a.x ? 1.f : -1.f, b.y > a.y ? 1.f : -1.f, b.w > a.w ? 1.f : -1.f,
                        b.h > a.h ? 1.f : -1.f};
}

box_gradient box_dintersection(box a, box b) {
    float w = overlap(a.x, a.w, b.x, b.w);
    float h = overlap(a.y, a.h, b.y, b.h);
    box_gradient s = box_delta_sign(a, b);
    return box_gradient{s.dx * h, s.dy * w, s.dw * h, s.dh * w};
}

// The union is a.w * a.h plus b's area minus the intersection. Moving a changes only the
// intersection, while its width and height also change its own area, by a.h and a.w per unit.
box_gradient box_dunion(box a, box b) {
    box_gradient di = box_dintersection(a, b);
    return box_gradient{-di.dx, -di.dy, a.h - di.dw, a.w - di.dh};
}

// A plain offset from a to b, with no overlap measure in it.
box_gradient box_iou_delta(box a, box b) { return box_gradient{b.x - a.x, b.y - a.y, b.w - a.w, b.h - a.h}; }

namespace {
// The four copies of a moved by step in x, y, w or h.
struct moved_boxes {
    box x, y, w, h;
};
// Each copy changes one field and keeps the other three, so a difference against the unmoved box
// isolates one partial derivative.
moved_boxes move_each(box a, float step) {
    moved_boxes m{a, a, a, a};
    m.x.x += step;
    m.y.y += step;
    m.w.w += step;
    m.h.h += step;
    return m;
}

// Both strings are used as printf formats and must take exactly four floating-point values. The
// second line holds forward differences, (measure(moved) - measure(a)) / step.
void print_self_test(const char *analytic, const char *manual, box_gradient (*derivative)(box, box),
                     float (*measure)(box, box)) {
    // b is centred on a's corner, so the boxes overlap in part: the intersection is 0.1 * 0.1 =
    // 0.01 and the union 1 + 0.04 - 0.01 = 1.03.
    box a{0, 0, 1, 1}, b{.5f, .5f, .2f, .2f};
    const float step = .0001f;
    moved_boxes m = move_each(a, step);
    box_gradient d = derivative(a, b);
    float base = measure(a, b);
    std::printf(analytic, d.dx, d.dy, d.dw, d.dh);
    std::printf(manual, (measure(m.x, b) - base) / step, (measure(m.y, b) - base) / step,
                (measure(m.w, b) - base) / step, (measure(m.h, b) - base) / step);
}
}  // namespace

void test_dintersection() {
    print_self_test("Inter: %f %f %f %f\n", "Inter Manual %f %f %f %f\n", box_dintersection, box_intersection);
}

void test_dunion() { print_self_test("Union: %f %f %f %f\n", "Union Manual %f %f %f %f\n", box_dunion, box_union); }

void test_box() {
    test_dintersection();
    test_dunion();
    box a{0, 0, 1, 1}, b{.5f, 0, .2f, .2f};
    const float step = .00001f;
    moved_boxes m = move_each(a, step);
    // The squared shortfall from a perfect overlap. For these boxes the IoU is 0.02 / 1.02, so the
    // loss starts near 0.961.
    auto loss = [&](box p) {
        float miss = 1 - box_iou(p, b);
        return miss * miss;
    };
    float l = loss(a);
    box_gradient d = box_iou_delta(a, b);
    std::printf("%f\n", l);
    std::printf("%f %f %f %f\n", d.dx, d.dy, d.dw, d.dh);
    // These are slopes of the loss, so a negative value means that raising the coordinate improves
    // the overlap.
    std::printf("manual %f %f %f %f\n", (loss(m.x) - l) / step, (loss(m.y) - l) / step, (loss(m.w) - l) / step,
                (loss(m.h) - l) / step);
}
