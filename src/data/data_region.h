// Region-grid and swag batches: jittered crops whose label boxes are laid out per cell of a square grid (one box
// a cell), or as a flat list of up to 30 boxes for one picture at its own size.
#pragma once

#include "quillax/types.h"

// Slots of a swag truth row.
constexpr int QX_SWAG_BOXES = 30;

// n rows of w x h x 3 pictures; truth rows of S*S cells of (objectness, k classes, x, y, w, h).
data load_data_region(int n, char **paths, int m, int w, int h, int size, int classes, float jitter, float hue,
                      float saturation, float exposure);
void fill_region_truth(const char *path, float *truth, int classes, int num_boxes, int flip, float dx, float dy,
                       float sx, float sy);
// One picture drawn from the n paths, at its own size; truth: 30 slots of (x, y, w, h, k classes).
data load_data_swag(char **paths, int n, int classes, float jitter);
void fill_swag_truth(const char *path, float *truth, int classes, int flip, float dx, float dy, float sx, float sy);
