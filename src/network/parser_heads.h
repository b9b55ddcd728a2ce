// Helpers of the detection-head section readers (the readers themselves are declared in parser.h).
#pragma once

struct size_params;

// The integers of a comma list up to the first "#" in a new array; *count receives how many (1 plus the commas
// before the "#"). A null text returns null and leaves *count unchanged.
int *parse_vorn_mask(const char *text, int *count);
// Per-class loss multipliers from a list of per-class object counts: (largest count) / count, counts below 1
// taken as 1, capped at max_delta. Null for a null text; a list whose length is not `classes` is a
// configuration error.
float *get_classes_multipliers(const char *text, int classes, float max_delta);
// Position of an earlier detection head whose truth records per image differ from `max_boxes`, or -1.
int head_with_other_max(const size_params &params, int max_boxes);
