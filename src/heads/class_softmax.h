// The class softmax of the heads' host forward passes (region, single-grid): most of their forward work, so it
// runs on the vector exponential of math/activations.h (within 1e-6 relative of the scalar one).
#pragma once

// Softmax of n contiguous values in place, the largest subtracted first as softmax does.
void class_softmax_in_place(float *x, int n);
