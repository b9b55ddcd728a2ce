// Anchor sizes for a detector from its training labels: the order and fit of anchors and the text they are
// written in.
#pragma once

#include <string>
#include <vector>

// qsort comparators, area ascending: rows given by pointer to a (w, h) pair, and (w, h) pairs stored in the
// array itself.
int compare_anchor_area_ptr(const void *a, const void *b);
int compare_anchor_area(const void *a, const void *b);
// IoU of two boxes of sizes (w, h) placed at the same corner.
float anchor_iou(float w, float h, float anchor_w, float anchor_h);
// Index of the anchor (pairs of w, h) that fits a box best: the smallest 1 - IoU, the first on ties; 0 when no
// distance compares (NaN sizes).
int best_anchor(float w, float h, const std::vector<float> &anchors);
// k-means (distance 1 - IoU) over the box sizes (pairs of w, h) into k anchors, smallest area first;
// 1 <= k <= number of boxes. Draws its start from qx_rand.
std::vector<float> cluster_anchors(const std::vector<float> &sizes, int k);
// The anchors as a cfg line: "%3.0f,%3.0f" each for a network width above 32 pixels, else "%2.4f,%2.4f" (relative
// sizes), joined by ", ", without a line end.
std::string format_anchors(const std::vector<float> &anchors, int width);
