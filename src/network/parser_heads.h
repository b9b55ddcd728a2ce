// Helpers of the detection-head section readers (the readers themselves are declared in parser.h).
#pragma once

#include "core/number_text.h"

struct size_params;
typedef struct list list;

// The head's "mask" in a new array: anchor indexes from 0 to total - 1, each read whole; *count receives how
// many. Without the key: null, *count unchanged.
int *read_head_mask(list *options, int total, int *count);
// Per-class loss multipliers from the list "counters_per_class" of per-class object counts: (largest count) /
// count, counts below 1 taken as 1, capped at max_delta. Null without the key; a list whose length is not
// `classes` is a configuration error.
float *get_classes_multipliers(list *options, int classes, float max_delta);
// The head's "anchors" into biases (2 x anchors values: width and height of each anchor): every value read whole
// and above 0; a list of fewer values is a configuration error naming both counts, values past them are not
// used. Without the key the biases keep their defaults.
void read_head_anchors(list *options, int anchors, float *biases);
// The ranges of the keys the anchor-based heads share.
constexpr real_range kThreshold{0, 1};
// Position of an earlier detection head whose truth records per image differ from `max_boxes`, or -1.
int head_with_other_max(const size_params &params, int max_boxes);
