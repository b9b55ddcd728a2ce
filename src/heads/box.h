// Box geometry, the overlap measures (IoU, GIoU, DIoU, CIoU), their gradients, and non-maximum suppression.
// Boxes are centre and size; the first box of a measure is the prediction, the second the truth.
#pragma once

#include "quillax/detect.h"
#include "quillax/network.h"
#include "quillax/types.h"
#include "core/random.h"  // box_corners: left, right, top, bottom

// box_to_corners gives left = x - w/2, right = x + w/2, top = y - h/2, bottom = y + h/2.

// Gradient of an overlap measure with respect to the prediction's x, y, w, h (pointing to a larger overlap).
typedef struct box_gradient {
    float dx, dy, dw, dh;
} box_gradient;

// The four overlap values of a prediction against its truth, and the gradient a head applied.
typedef struct iou_set {
    float iou, giou, diou, ciou;
    box_gradient dx_iou;
} iou_set;

// ---- geometry ----
box float_to_box(const float *f);
box float_to_box_stride(const float *f, int stride);
box_corners box_to_corners(box b);
box_corners box_enclosing(box a, box b);
// Length shared by two centred intervals; negative when they are apart.
float overlap(float x1, float w1, float x2, float w2);
float box_intersection(box a, box b);
float box_union(box a, box b);
float box_rmse(box a, box b);
// {b.x*a.w + a.x, b.y*a.h + a.y, 2^b.w * a.w, 2^b.h * a.h} for anchor a; encode_box is its inverse.
box decode_box(box b, box anchor);
box encode_box(box b, box anchor);

// ---- overlap measures ----
float box_iou(box a, box b);
float box_giou(box a, box b);
// Distance IoU with the exponent 0.6 on the normalised centre distance.
float box_diou(box a, box b);
// Distance IoU with the caller's exponent (suppression form).
float box_diounms(box a, box b, float beta);
// Complete IoU; b is the reference (truth) box for the aspect term (the value itself is symmetric).
float box_ciou(box a, box b);
// GIOU, DIOU, CIOU select their measure; every other kind gives the plain IoU.
float box_iou_kind(box a, box b, IOU_LOSS kind);

// A box with its edges and area worked out once, for loops that measure one box against many.
typedef struct box_extent {
    float w, h, left, right, top, bottom, area;
} box_extent;

inline box_extent box_to_extent(box b) {
    return box_extent{b.w, b.h, b.x - b.w / 2, b.x + b.w / 2, b.y - b.h / 2, b.y + b.h / 2, b.w * b.h};
}

// Edges and areas of many boxes, one array per field (n of each).
typedef struct box_lanes {
    const float *left, *right, *top, *bottom, *area;
} box_lanes;

// out[k] = box_iou(a, box k of b) for k < n, bit for bit, four boxes at a time without branches.
void box_iou_lanes(const box_extent &a, box_lanes b, int n, float *out);

// ---- gradients ----
// Gradient of the overlap of the given kind with respect to pred (IOU, MSE and unknown kinds: plain IoU).
box_gradient box_iou_loss_delta(box pred, box truth, IOU_LOSS kind);
// Per coordinate +1 when b's value is greater than a's, else -1.
box_gradient box_delta_sign(box a, box b);
box_gradient box_dintersection(box a, box b);
box_gradient box_dunion(box a, box b);
// {b.x - a.x, b.y - a.y, b.w - a.w, b.h - a.h}
box_gradient box_iou_delta(box a, box b);
// Diagnostic self-tests: print analytic derivatives beside finite differences on standard output.
void test_box();
void test_dintersection();
void test_dunion();

// ---- non-maximum suppression (the detection forms are exported in quillax/detect.h) ----
// Sort record of do_nms_sort_v2.
typedef struct nms_sort_entry {
    int index;
    int klass;
    float **probs;
} nms_sort_entry;

// Sort keys, highest score first. sort_class < 0 ranks by objectness, else by prob[sort_class]. NaN ranks below
// every number, and two NaNs are equal, so the order is total and a sort never leaves the array.
int nms_comparator(const void *pa, const void *pb);
int nms_comparator_v2(const void *pa, const void *pb);
// Per-class greedy suppression over parallel arrays; the caller's arrays are not reordered.
void do_nms_sort_v2(box *boxes, float **probs, int total, int classes, float thresh);
// Pairwise suppression in array order: the smaller probability of an overlapping pair is zeroed (on a tie, j's).
void do_nms(box *boxes, float **probs, int total, int classes, float thresh);
