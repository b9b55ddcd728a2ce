// The weight gradient of 3x3 layers of few channels and 16 to 64 filters in registers whose lanes are filters:
// each output position's delta (all filters, laid out position by position) times the input pixel each tap reads,
// broadcast. Nothing like the column matrix is written: per image only the delta transposed and the input rows
// with their padding, each one value per pixel instead of one per tap.
#pragma once

#include "layers/layer_common.h"

// weight_updates += the weight gradient of the whole batch (l.delta against the input). Each image's output rows
// are cut into parts fixed by the shape alone; a part's sums run position after position into partial sums of
// its own, which are then added in image and part order: the same bits on every thread count.
void weight_gradient_lanes(const layer &l, const float *input);

// The same as tasks of a caller's own loop (beside other work): weight_gradient_lanes_tasks(l) tasks, each
// weight_gradient_lanes_task(l, input, task, partials) on any thread into the calling thread's partial sums
// (weight_gradient_lanes_partials, taken before the loop), then weight_gradient_lanes_finish adds them in order
// (the bits of weight_gradient_lanes).
long weight_gradient_lanes_tasks(const layer &l);
float *weight_gradient_lanes_partials(const layer &l);
void weight_gradient_lanes_task(const layer &l, const float *input, long task, float *partials);
void weight_gradient_lanes_finish(const layer &l, const float *partials);
// Floats of host scratch those calls take at most on `threads` threads: the tasks' partial sums and each thread's
// rows of one task, kept for the next call.
double weight_gradient_lanes_scratch_floats(const layer &l, int threads);
