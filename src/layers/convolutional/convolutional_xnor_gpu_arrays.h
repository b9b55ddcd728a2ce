// Device arrays of a binary or xnor convolution beside its float ones: the binarized weights and input, the
// per-filter scales, and the packed weights with the buffers of the packed input, uploaded once the weights
// are packed on the host.
#pragma once

#include "quillax/network.h"

// For a layer built on the device: binary_weights_gpu (a copy of weights) for binary or xnor, and for xnor
// mean_arr_gpu and binary_input_gpu (inputs * batch). Arrays that already exist are kept.
void make_convolutional_xnor_gpu(layer &l);
// After the layer's sizes changed: the packed-input buffers (once the weights are packed) made anew for the new
// input and output sizes.
void resize_convolutional_xnor_gpu(layer &l);
// Uploads what binary_align_weights made on the host: align_bit_weights_gpu, binary_weights_gpu, mean_arr_gpu,
// and (re)makes the packed-input buffers. With whole 32-channel groups the device copy of the packed weights
// has every byte inverted: the device product counts differing bits where the host one counts agreeing bits.
void push_binary_align_weights_gpu(layer &l);
// Whether `shortcut`, the layer right after `conv`, can be folded into conv's bit-packed product (which adds
// the output of `from`, the layer the shortcut reads, and writes the shortcut's output): only a plain sum of
// one input of the same size, without weights or activation, after a layer whose whole activation the
// product applies.
bool shortcut_fuses_into_bit_path_gpu(const layer &conv, const layer &shortcut, const layer &from);
