// The input gradient of 3x3 stride-2 pad-1 layers of few channels gathered pixel by pixel in vector registers
// (convolutional_input_gradient_stride2.cpp), summed by output phase in an order of its own
// (convolutional_input_gradient_stride2_phases.h). With `store` the result is stored into the previous layer's
// gradient, otherwise added to it.
#pragma once

#include "layers/layer_common.h"

// Whether the gather takes this layer (AVX-512, 8 to 32 channels per group in multiples of 8, at most 32 filters
// per group, output rows of 64 columns or more, not inside a parallel region).
bool input_gradient_stride2_applies(const layer &l);

// Every image and group of the layer, on all threads.
void input_gradient_stride2(const layer &l, network_state state, bool store);

// Its pieces, for a caller that runs the tasks beside other work in one loop of its own: each group's weights laid
// out in the order the sums by phase read them (the calling thread's, kept until its next call), the
// number of tasks, and task t on the calling thread alone (the bits of input_gradient_stride2).
const float *input_gradient_stride2_weights(const layer &l);
long input_gradient_stride2_tasks(const layer &l);
void input_gradient_stride2_task(const layer &l, const float *by_tap, network_state state, long t, bool store);
