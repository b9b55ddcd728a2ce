// The training loss of the region detection head: objectness against the best overlap of every slot, the prior
// pull towards the anchors early in training, and for each truth box its responsible slot's box, objectness and
// class deltas (flat softmax, focal, or over a class tree, where a truth may name a class without a box).
#pragma once

#include <vector>

#include "quillax/network.h"

// Clears delta and writes the loss gradient of every image into it (slot-major, logistic derivative included for
// x, y and objectness); sets cost[0] to the sum of squared deltas and prints the report line.
void forward_region_layer_loss(const layer &l, const network_state &state);

// The same loss an image at a time, so that the CPU forward runs it right after the image's activation, while the
// image's values are still in cache. One image's report sums and its sum of squared deltas:
struct region_image_sums {
    float avg_iou = 0, recall = 0, avg_cat = 0, avg_obj = 0, avg_anyobj = 0;
    int count = 0, class_count = 0;
    double squares = 0;
};
// Clears image b's delta and writes its gradient (state.truth set); it reads and writes only image b's values, so
// the images may run on any threads.
void region_image_loss(const layer &l, const network_state &state, int b, region_image_sums &s);
// cost[0] and the report line from every image's sums, added in image order (the figures do not depend on the
// thread count).
void finish_region_loss(const layer &l, const std::vector<region_image_sums> &sums);

// Writes the four box deltas of the slot at `index` towards `truth` (scaled) and returns the IoU of the slot's
// box with the truth.
float delta_region_box(box truth, const float *x, const float *biases, int n, int index, int i, int j, int w, int h,
                       float *delta, float scale);
// Class deltas of one slot (`index` is its first class value) for class `class_id`, which the caller has checked
// against 0..classes-1; adds the class's probability (its path probability with a tree) to *avg_cat.
void delta_region_class(const float *output, float *delta, int index, int class_id, int classes, const tree *hier,
                        float scale, float *avg_cat, int focal_loss);
