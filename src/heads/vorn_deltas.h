// The per-slot deltas of the anchor-based head's training loss: box regression (squared error on the raw
// coordinates or an overlap-loss gradient), class targets (plain, label-smoothed, focal, class-weighted) and the
// helpers around them. Every function writes only the slot it is given, so the per-image jobs of a training step
// can call them concurrently on disjoint slices.
#pragma once

#include "heads/box.h"

// The box delta of the slot whose x entry is `index` (entry planes `stride` apart) for one truth, added into
// `delta`. `x` holds the activated outputs, `biases` the anchors in network pixels, `anchor` the anchor index.
// Squared error (MSE) adds scale*(target - x)*iou_normalizer per coordinate; the overlap kinds add the overlap
// gradient times iou_normalizer, non-finite components dropped, clipped to +-max_delta unless max_delta is
// FLT_MAX. `rewritten` (may be null) is incremented atomically when the slot already held a box delta. Returns
// the four overlap values of the decoded prediction against the truth and the gradient before scaling.
iou_set delta_vorn_box(box truth, const float *x, const float *biases, int anchor, int index, int col, int row,
                       int lw, int lh, int netw, int neth, float *delta, float scale, int stride,
                       float iou_normalizer, IOU_LOSS iou_loss, float max_delta, int *rewritten, int new_coords);

// Class deltas of the slot whose first class entry is `index`, for a truth of class `class_id`. A slot whose
// class_id delta is already set (a second truth of that class) only has that entry rewritten; otherwise every
// class gets its target minus output (focal or plain, label-smoothed with eps). classes_multipliers may be null;
// cls_normalizer applies only together with the multipliers.
void delta_vorn_class(const float *output, float *delta, int index, int class_id, int classes, int stride,
                      int focal_loss, float label_smooth_eps, const float *classes_multipliers, float cls_normalizer);

// Divides a slot's four box deltas by the number of its classes with a positive delta (when there are any).
void average_vorn_deltas(int class_index, int box_index, int stride, int classes, float *delta);

// 1 when any class output of the slot is above thresh.
int vorn_class_above_threshold(const float *output, int classes, int class_index, int stride, float thresh);

float clip_symmetric(float v, float limit);
// Adds one to a counter that the per-image jobs share (the network's box counters); null counts nothing.
void count_atomically(int *counter);
// 0 for NaN and +-infinity, else v.
float zero_if_not_finite(float v);
