// Binary and XNOR convolution on the host: sign binarization, packed bit weights and their scales, the bit
// buffers of an xnor layer, and the bit-packed inference forward that serves it when its packing assumptions hold.
#pragma once

#include <cstddef>
#include "quillax/network.h"

void binarize_cpu(float *x, int n, float *binary);
void binarize_input(float *input, int n, int size, float *binary);
void binarize_weights(float *weights, int n, int size, float *binary);
void swap_binary_weights(layer *l);
int get_packed_bit(const unsigned char *bits, size_t i);
void binary_weights_to_float(const unsigned char *bits, float *out, size_t count, size_t filters, const float *scales);
void extract_filter_scales(const float *binary_weights, size_t count, size_t filters, float *mean_arr);
void binary_align_weights(layer *l);
size_t binary_transpose_align_input(int k, int n, unsigned char *b, unsigned char **t_bit_input, size_t ldb_align,
                                    int bit_align);
// Whether the bit-packed host forward can serve this layer on this machine (see the .cpp for the conditions).
bool xnor_bit_path_usable(const layer &l);

// Workspace bytes of an xnor layer: the larger of the re-packed input and the packed column matrix.
size_t get_xnor_workspace_size(const layer &l);
// (Re)allocates the bit buffers of an xnor layer for its present input and output sizes.
void size_xnor_buffers(layer *l);
// The bit-packed forward of every image into l.output (accumulating; the caller clears it).
void forward_xnor_bit_path(const layer &l, network_state state);
