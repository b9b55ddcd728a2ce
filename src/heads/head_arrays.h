// The output and delta arrays of the detection heads on the host and, on a GPU network, on the device.
#pragma once

#include <cstddef>

#include "quillax/network.h"

// n floats of pinned, mapped host memory (zeroed), or ordinary zeroed memory when none can be had (*pinned tells
// which); the CUDA error of a failed attempt is cleared so that the next status check does not see it.
float *pinned_or_plain(size_t n, int *pinned);
// A host array of a head in its new size: pinned arrays are released and made anew, ordinary ones reallocated.
float *resize_host_array(float *p, size_t n, int *pinned);
// Output and delta of batch * outputs floats each, zeroed; on a GPU network (current_gpu_index >= 0) also their
// device twins, and with `pinned` the host arrays move to pinned memory when that can be had.
void make_head_arrays(layer &l, bool pinned);
// The head on a w x h grid of `cell_values` values a cell (inputs = outputs): its sizes, output and delta (and
// their device twins, where the head has them).
void resize_head(layer &l, int w, int h, int cell_values);
