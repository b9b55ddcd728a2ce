// The bit-packed path of a binary convolution on the device.
#pragma once

#include "quillax/network.h"

// True when the layer's device forward takes the bit-packed path (see the .cu for the conditions).
bool convolutional_takes_bit_path_gpu(const layer &l);
// The bit-packed device forward: output_gpu from state.input for every image of the batch.
void forward_convolutional_bits_gpu(layer l, network_state state);
