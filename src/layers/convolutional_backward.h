// Path switches of the convolution's host backward pass that live beside it (the older ones are declared in
// convolutional_layer.h).
#pragma once

// Benchmarks and tests: on (the default), a batch-normalized leaky layer whose output is untouched since its
// training forward recomputes the activation's slope from the kept input in the normalization's two passes
// instead of reading the output and storing the gated gradient in between; off, the output is read. The same
// bits either way.
void set_convolution_recomputed_leaky_gate(bool enabled);
