// The input gradient of the convolution's host backward pass in the ways that have a module of their own
// (convolutional_input_gradient.cpp); the backward pass in convolutional_backward.cpp chooses among them. With
// `store` the result is stored into the previous layer's gradient (its first writer: nothing is there yet),
// otherwise added to it.
#pragma once

#include "layers/layer_common.h"
#include "math/conv/winograd.h"

// Whether this layer's input gradient goes through Winograd's transforms (3x3 stride-1 pad-1, where they pay).
bool convolution_input_gradient_by_winograd(const layer &l);

// The input gradient of every image through Winograd's transforms of the flipped filters.
void convolution_input_gradient_winograd(const layer &l, network_state state, bool store);

// Its pieces, for a caller that runs the images beside other work in one loop of its own: the flipped filters
// transformed (the calling thread's, kept until its next call); whether the images go one per thread (a batch of
// an image per thread or more, on maps up to 128x128); and image b on the calling thread alone (the bits of
// convolution_input_gradient_winograd).
const WinogradFilters &convolution_input_gradient_winograd_filters(const layer &l);
// The same as items of a caller's loop (beside other work): begin gives the items (the filters are the calling
// thread's own, the loop form's), then item k on any thread, in any order.
struct InputGradientFilters {
    WinogradFilters *filters;
    int items;
};
InputGradientFilters convolution_input_gradient_winograd_filters_begin(const layer &l);
void convolution_input_gradient_winograd_filters_item(const layer &l, const InputGradientFilters &prep, int k);
bool convolution_input_gradient_winograd_images_on_threads(const layer &l);
void convolution_input_gradient_winograd_image(const layer &l, const WinogradFilters &filters, network_state state,
                                               long b, bool store);

// The input gradient of every image and group in bands of input rows spread over the threads (transposed: each
// group's weights, k x m), when there are enough bands; false when the caller should go image by image. 3x3
// stride-2 layers that input_gradient_stride2_applies takes are gathered pixel by pixel instead (the same bits).
bool convolution_input_gradient_banded(const layer &l, const float *transposed, network_state state, bool store);
// Its tasks, for a caller that runs them beside other work in one loop of its own (a layer that is not gathered):
// `tasks` bands of `rows` input rows, `bands` an image and group, or no tasks where there are fewer than threads
// (or inside a running loop); each task on any thread, in any order (the bits of
// convolution_input_gradient_banded).
struct InputGradientBands {
    int rows = 0, bands = 0;
    long tasks = 0;
    bool band_major = false;  // task t is band t / images of image t % images (else band t % bands of t / bands)
};
InputGradientBands convolution_input_gradient_bands(const layer &l);
void convolution_input_gradient_band_task(const layer &l, const InputGradientBands &bands, const float *transposed,
                                          network_state state, bool store, long task);
// Whether convolution_input_gradient_banded gathers this layer's input gradient pixel by pixel
// (input_gradient_stride2).
bool convolution_input_gradient_gathered(const layer &l);
