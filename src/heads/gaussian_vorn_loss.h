// The training loss of the Gaussian detection head: objectness and the ignore rule over every slot, the
// responsible slots of each truth with a Gaussian negative log-likelihood box delta (a mean and a spread per
// coordinate), class deltas, and the final averaging of box deltas over positive classes. One thread, image by
// image.
#pragma once

#include "quillax/network.h"

// Writes the loss gradient of every image into delta (which the forward pass has cleared), sets cost[0] and prints
// the report line on standard error. `l.output` holds the activated outputs.
void forward_gaussian_vorn_layer_loss(const layer &l, const network_state &state);

// Adds the eight box deltas (means at entries 0, 2, 4, 6, spreads at 1, 3, 5, 7) of the slot at `index` for one
// truth; returns the IoU of the predicted box with the truth for MSE, its GIoU for the other kinds.
float delta_gaussian_vorn_box(box truth, const float *x, const float *biases, int anchor, int index, int col, int row,
                              int lw, int lh, int netw, int neth, float *delta, float scale, int stride,
                              float iou_normalizer, IOU_LOSS iou_loss, float uc_normalizer, int point,
                              float max_delta);
// Class deltas of the slot whose first class entry is `index`: when class 0's delta is already set only the
// class's own entry changes. class_id must be one of the classes.
void delta_gaussian_vorn_class(const float *output, float *delta, int index, int class_id, int classes, int stride,
                               float *avg_cat, float label_smooth_eps, const float *classes_multipliers,
                               float cls_normalizer);
// Divides a slot's eight box deltas by the number of its classes with a positive delta (when there are any).
void average_gaussian_vorn_deltas(int class_index, int box_index, int stride, int classes, float *delta);
