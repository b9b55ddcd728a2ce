// Path switches of the convolution's host backward pass that live beside it (the older ones are declared in
// convolutional_layer.h).
#pragma once

#include "layers/layer_common.h"

// Benchmarks and tests: on (the default), a batch-normalized leaky layer whose output is untouched since its
// training forward recomputes the activation's slope from the kept input in the normalization's two passes
// instead of reading the output and storing the gated gradient in between; off, the output is read. The same
// bits either way.
void set_convolution_recomputed_leaky_gate(bool enabled);

// The backward pass for a layer that is the first to write the previous layer's gradient in this step, which the
// network has therefore left uncleared: the input gradient is stored there rather than added. Everything else is
// as backward_convolutional_layer does it, and the values are the same as adding into a cleared gradient.
void backward_convolutional_layer_storing(layer l, network_state state);

// The storing backward pass of this layer, or null where it has none (a blurred layer, a backward pass replaced
// by its owner, or the switch off): the network then clears the gradient and runs the ordinary pass.
layer_op_t convolutional_storing_backward(const layer &l);

// Benchmarks and tests: on (the default), convolutions store into a gradient they write first; off, none does.
void set_convolution_storing_backward(bool enabled);

// Benchmarks and tests: on (the default), a plain 1x1 layer's weight gradient slices multiply its input in place
// (the multiply transposing it into its panels); off, they pack it as the columns of any layer. The same bits.
void set_convolution_1x1_gradient_in_place(bool enabled);

// Benchmarks and tests: on (the default), the weights are transposed for the input gradient an output row per
// item; off, an input row per item (the same bits).
void set_convolution_transposed_weights_by_rows(bool enabled);

// Benchmarks and tests: on (the default), a plain 1x1 layer's input gradient on maps of at most 26x26 goes an
// image per thread when the batch fills the threads; off, image after image on all threads (the same bits).
void set_convolution_1x1_input_gradient_images_on_threads(bool enabled);

// Benchmarks and tests: on (the default), a layer whose weight gradient goes in registers of filter lanes and whose
// input gradient goes through Winograd an image per thread, or a plain 1x1 layer whose weight gradient goes in runs
// of slices and whose input gradient goes an image per thread, runs both as the items of one loop; off, a loop
// each (the same bits).
void set_convolution_gradients_in_one_loop(bool enabled);

// Benchmarks and tests: on (the default), plain 1x1 layers on maps past 26x26 whose weight gradient goes in runs of
// slices also take both gradients in one loop, an image's input gradient per item (with the switch above); off,
// only those on smaller maps (the same bits).
void set_convolution_wide_1x1_gradients_in_one_loop(bool enabled);

// Benchmarks and tests: on (the default), 3x3 stride-2 layers whose weight gradient goes in registers of filter
// lanes and whose input gradient is gathered pixel by pixel take both in one loop (with the first switch above);
// off, a loop each (the same bits).
void set_convolution_gathered_gradients_in_one_loop(bool enabled);
