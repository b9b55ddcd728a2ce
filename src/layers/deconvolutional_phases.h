// The deconvolution's forward pass by output phase, for kernels a multiple of the stride wide
// (deconvolutional_phases.cpp): the output pixels of one phase (row and column mod the stride) are a plain
// correlation of the input with a (size / stride)^2 part of the kernel, so each output value is one chain of
// fused multiply-adds, written once: no column matrix of size^2 rows per filter, no col2im scatter.
#pragma once

#include "quillax/network.h"
#include "quillax/types.h"

// Whether the layer's forward pass runs by phase: its size a multiple of its stride.
bool deconvolutional_by_phases(const layer &l);
// Output (bias and activation included, activation_input kept where the activation needs it) of every image.
void forward_deconvolutional_phases(const layer &l, const network_state &state);
