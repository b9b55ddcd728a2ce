// Detections to the records the Detector class returns.
#pragma once

#include <cstdint>
#include <vector>

#include "quillax/network.h"
#include "quillax/plain_api.h"

// A pixel coordinate as an unsigned 32-bit field: NaN and negatives give 0, values past the range its largest.
uint32_t box_field(double v);

// Appends the detections whose best class (the lowest index on a tie) beats thresh, in order. Boxes are
// relative to a scale_w x scale_h picture (1 x 1 when they are already in pixels); the left and top edges are
// clamped at 0, the right and bottom ones are not.
void append_boxes(std::vector<bbox_t> &out, const detection *dets, int count, float thresh, double scale_w,
                  double scale_h);
