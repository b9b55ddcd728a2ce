// Pieces shared by the device passes of the convolutional layer (forward, backward and update modules).
#pragma once

#include <cstddef>

#include "quillax/network.h"

// The multiply of one image and group: m filters, k = size·size·c/groups rows of the column matrix, n output
// positions; group_inputs values of the input per group.
struct ConvShape {
    int m, k, n;
    size_t group_inputs;
};
ConvShape conv_shape(const layer &l);
// The column matrix is the input itself only for a 1x1 kernel with unit strides and dilation and no padding.
bool columns_are_input(const layer &l);
// The column matrix of one group of one image (device arrays).
void unroll_gpu(const layer &l, const float *im, float *columns);
// The state a sub-layer pass sees: the flags, workspace and network of the owner's pass and the given arrays.
network_state sublayer_state(const network_state &state, float *input, float *delta);
