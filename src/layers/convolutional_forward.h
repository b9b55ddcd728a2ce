// Switches of the convolution's host forward for benchmarks and tests that compare its paths in one process.
#pragma once

// Off by default: the epilogue applies mish, swish and logistic through their vector forms. On: through the
// scalar routines of every other layer (the path before the vector forms, kept as a reference).
void set_convolution_scalar_activations(bool enabled);
// On by default: the vector routines are looked up once per pass. Off: once per row segment (the earlier path,
// kept to time the two side by side; the same bits either way).
void set_convolution_vector_lookup_per_pass(bool enabled);

// On by default: a layer keeps its filters prepared for Winograd and its folded batch-norm statistics between
// calls. Off: both are made again on every call (the earlier path). The same bits either way.
void set_convolution_forward_cache(bool enabled);

// On by default: in inference a stride-2 layer on the direct convolution's filter-lane kernel keeps its weights
// packed for that kernel between calls (while the forward cache is on). Off: packed again on every call. The same
// bits either way.
void set_convolution_kept_lanes_weights(bool enabled);

// On by default: layers with few input channels, and 3x3 stride-2 layers, convolve directly from a
// phase-split copy of their input rows. Off: they pack columns for the fused multiply (the same bits).
void set_convolution_direct(bool enabled);
// On by default: 3x3 stride-2 layers of many channels and more filters than the filter-lane kernel takes go to the
// fused multiply; off, to the direct convolution's column-lane kernels, as narrower ones do (the same bits).
void set_convolution_stride2_fused_many_filters(bool enabled);
// On by default: stride-2 layers that pack columns for the fused multiply gather each column-matrix row a whole
// output row at a time. Off: piece by piece as the panels cut the rows (the earlier path). The same bits.
void set_convolution_stride2_rows(bool enabled);

// On by default: a training forward with batch statistics and an element-wise activation convolves into
// bn_input and activates each plane as the normalization writes it. Off: the convolution into the output, the
// normalization (which copies it into bn_input), then a separate activation pass (the same values; kept to time
// the two side by side).
void set_convolution_fused_batchnorm_activation(bool enabled);
// Benchmarks and tests: on (the default), a training batch of at least one image per thread convolves its images
// side by side, each on one thread; off, image after image on all threads. The same bits either way.
void set_convolution_training_images_on_threads(bool enabled);
// Benchmarks and tests: on (the default), plain 1x1 layers on small maps (up to 26x26) take part in the above;
// off, their training batches go image after image on all threads. The same bits either way.
void set_convolution_training_1x1_images_on_threads(bool enabled);
// Benchmarks and tests: on (the default), so do training 1x1 layers on small maps without batch normalization
// (detection heads); off, their batches go image after image on all threads. The same bits either way.
void set_convolution_training_unnormalized_1x1_images_on_threads(bool enabled);
// Benchmarks and tests: on (the default), a training batch going an image per thread with fewer than two images
// a thread deals each image of a Winograd layer of few tiles as several items of a share of its filters; off, an
// image an item. The same bits.
void set_convolution_training_filter_pieces(bool enabled);
// Benchmarks and tests: on (the default), so does a plain 1x1 layer, each image as runs of its columns; off, an
// image an item. The same bits.
void set_convolution_training_column_pieces(bool enabled);
// Benchmarks and tests: on (the default), such a batch through the direct convolution (few channels, stride 2) goes
// as one loop of blocks of output rows of every image; off, an image an item. The same bits.
void set_convolution_training_direct_rows(bool enabled);
