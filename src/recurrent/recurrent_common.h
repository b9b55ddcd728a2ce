// What every sequence layer shares: the per-step batch, the inner layers walked slice by slice, the inner
// network state of a call, and the zeroed device twins of host arrays.
//
// A network batch B holds `steps` slices of B / steps rows each; slice t of a step-major array starts at
// t x (values per row) x (rows per step). The stored inner layers never move: each operation advances its own
// by-value copies of them.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

#include "quillax/network.h"

// The rows of one time step: B / steps. A batch that is not a whole number of steps would leave rows of the
// layer's output unwritten, so it is a configuration error naming the section.
int per_step_batch(const char *section, int batch, int steps);

// Moves an inner layer copy's output, delta and batch-normalization slices by `steps` slices (negative: back).
void advance_inner_layer(layer *l, int steps);

// The state handed to inner layers: only train and workspace from the caller's (and net when with_net), input and
// delta set by the caller of each inner pass.
network_state inner_state(const network_state &outer, bool with_net);

// A connected inner layer built on the per-step batch: heap record, "\t\t" before its own line, batch set to the
// rows of one step; raises *workspace to its workspace size.
layer *make_inner_connected(int batch, int steps, int inputs, int outputs, ACTIVATION activation,
                            int batch_normalize, std::size_t *workspace);

// An inner convolution of a convolutional sequence layer: the image, window, groups, xnor, steps, train and
// per-step batch of `l`, with `c` input channels and `filters` outputs.
layer *make_inner_convolutional(const layer &l, int c, int filters, ACTIVATION activation, int batch_normalize);
// Every inner convolution must keep the image size, or the state arrays (w x h values a row) would be overrun:
// otherwise a configuration error naming `section` and the window.
void require_same_size(const char *section, const layer &l, std::span<layer *const> inner);

// A device copy of n zeroed floats (the device arrays of a layer start from zero, like their host twins);
// nothing when the network runs on the CPU, unless `always` (a layer that already has device arrays).
float *zeroed_device_array(std::size_t n, bool always = false);

// A host array of a layer and its device twin.
using host_device_array = std::pair<float *layer::*, float *layer::*>;
// Each pair's host array as `count` zeroed floats, and its device twin as zeroed_device_array makes it.
void make_zeroed_arrays(layer &l, std::span<const host_device_array> arrays, std::size_t count);

// Clears one training pass's inner gradients: `count` floats of each inner layer's delta (host or device).
void clear_inner_deltas(layer *const *inner, int n, std::size_t count, bool gpu);
