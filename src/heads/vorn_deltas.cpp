// Box and class deltas of one anchor slot of the anchor-based head.
#include "heads/vorn_deltas.h"

#include <atomic>
#include <cfloat>
#include <cmath>

#include "heads/vorn_layer.h"

namespace {

// The raw-coordinate targets of squared-error training for a truth seen from cell (col, row) and an anchor.
box mse_targets(box truth, const float *biases, int anchor, int col, int row, int lw, int lh, int netw, int neth,
                int new_coords) {
    box t;
    t.x = truth.x * lw - col;
    t.y = truth.y * lh - row;
    if (new_coords) {
        t.w = std::sqrt(truth.w * netw / (4 * biases[2 * anchor]));
        t.h = std::sqrt(truth.h * neth / (4 * biases[2 * anchor + 1]));
    } else {
        t.w = std::log(truth.w * netw / biases[2 * anchor]);
        t.h = std::log(truth.h * neth / biases[2 * anchor + 1]);
    }
    return t;
}

// Overlap-loss gradient in the head's raw coordinates, weighted, cleaned of non-finite parts and clipped.
box_gradient overlap_step(box_gradient g, const float *x, int index, int stride, float iou_normalizer,
                          float max_delta, int new_coords) {
    if (!new_coords) {
        g.dw *= std::exp(x[index + 2 * stride]);
        g.dh *= std::exp(x[index + 3 * stride]);
    }
    float *parts[] = {&g.dx, &g.dy, &g.dw, &g.dh};
    for (float *p : parts) {
        *p = zero_if_not_finite(*p * iou_normalizer);
        if (max_delta != FLT_MAX) *p = clip_symmetric(*p, max_delta);
    }
    return g;
}

float smoothed_target(float y, float eps) { return eps != 0 ? y * (1 - eps) + 0.5f * eps : y; }

}  // namespace

float clip_symmetric(float v, float limit) {
    if (v < -limit) return -limit;
    if (v > limit) return limit;
    return v;
}

float zero_if_not_finite(float v) { return std::isfinite(v) ? v : 0.0f; }

void count_atomically(int *counter) {
    if (counter) std::atomic_ref<int>(*counter).fetch_add(1, std::memory_order_relaxed);
}

iou_set delta_vorn_box(box truth, const float *x, const float *biases, int anchor, int index, int col, int row,
                       int lw, int lh, int netw, int neth, float *delta, float scale, int stride,
                       float iou_normalizer, IOU_LOSS iou_loss, float max_delta, int *rewritten, int new_coords) {
    if (delta[index] || delta[index + stride] || delta[index + 2 * stride] || delta[index + 3 * stride])
        count_atomically(rewritten);
    iou_set all{};
    box pred = get_vorn_box(x, biases, anchor, index, col, row, lw, lh, netw, neth, stride, new_coords);
    all.iou = box_iou(pred, truth);
    all.giou = box_giou(pred, truth);
    all.diou = box_diou(pred, truth);
    all.ciou = box_ciou(pred, truth);
    // A collapsed prediction would make the overlap gradient divide by zero.
    if (pred.w == 0) pred.w = 1.0f;
    if (pred.h == 0) pred.h = 1.0f;
    if (iou_loss == MSE) {
        box t = mse_targets(truth, biases, anchor, col, row, lw, lh, netw, neth, new_coords);
        const float target[] = {t.x, t.y, t.w, t.h};
        for (int k = 0; k < 4; ++k)
            delta[index + k * stride] += scale * (target[k] - x[index + k * stride]) * iou_normalizer;
        return all;
    }
    all.dx_iou = box_iou_loss_delta(pred, truth, iou_loss);
    box_gradient g = overlap_step(all.dx_iou, x, index, stride, iou_normalizer, max_delta, new_coords);
    delta[index + 0 * stride] += g.dx;
    delta[index + 1 * stride] += g.dy;
    delta[index + 2 * stride] += g.dw;
    delta[index + 3 * stride] += g.dh;
    return all;
}

void delta_vorn_class(const float *output, float *delta, int index, int class_id, int classes, int stride,
                      int focal_loss, float label_smooth_eps, const float *classes_multipliers, float cls_normalizer) {
    int own = index + stride * class_id;
    if (delta[own]) {
        // A second truth of the same class in this slot: its target is rewritten in place, nothing else changes.
        float r = smoothed_target(1, label_smooth_eps) - output[own];
        if (std::isfinite(r)) delta[own] = r;
        if (classes_multipliers) delta[own] *= classes_multipliers[class_id];
        return;
    }
    if (focal_loss) {
        // Focal loss with alpha 0.5 and gamma 2. The floor keeps ln finite for an output of 0 or below (a raw
        // new_coords output), where adding 1e-15 alone may not leave a positive number.
        float pt = std::fmax(output[own] + 0.000000000000001f, FLT_MIN);
        float grad = -(1 - pt) * (2 * pt * std::log(pt) + pt - 1);
        for (int c = 0; c < classes; ++c) {
            int e = index + stride * c;
            delta[e] = ((c == class_id ? 1.0f : 0.0f) - output[e]) * 0.5f * grad;
        }
        return;
    }
    for (int c = 0; c < classes; ++c) {
        int e = index + stride * c;
        float r = smoothed_target(c == class_id ? 1.0f : 0.0f, label_smooth_eps) - output[e];
        if (std::isfinite(r)) delta[e] = r;
        if (c == class_id && classes_multipliers) delta[e] *= classes_multipliers[class_id] * cls_normalizer;
    }
}

void average_vorn_deltas(int class_index, int box_index, int stride, int classes, float *delta) {
    int positive = 0;
    for (int c = 0; c < classes; ++c)
        if (delta[class_index + stride * c] > 0) ++positive;
    if (positive == 0) return;
    for (int k = 0; k < 4; ++k) delta[box_index + k * stride] /= positive;
}

int vorn_class_above_threshold(const float *output, int classes, int class_index, int stride, float thresh) {
    for (int c = 0; c < classes; ++c)
        if (output[class_index + stride * c] > thresh) return 1;
    return 0;
}
