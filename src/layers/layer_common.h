// Helpers shared by the feed-forward layers: the refusal of a layer whose sizes cannot work, the activation of a
// layer's output with the routine each kind of activation needs, and buffer resizing.
#pragma once

#include <cstddef>

#include "quillax/network.h"
#include "core/utils.h"

// Ends the process through the fatal path (location line, exit status 1) with a formatted message.
#define QX_LAYER_FATAL(...) QX_FATAL_AT(__VA_ARGS__)

// True for the activations that keep their pre-activation values in `activation_input` (swish, mish,
// hard-mish): their layers allocate that array, train or not.
bool activation_needs_input(ACTIVATION a);

// Applies activation a over count values of output in place, routing the special kinds (swish, mish,
// hard-mish, the normalize-channels family) to their dedicated routines with activation_input; channels and
// spatial describe the planes for the normalize-channels kinds.
void activate_layer_output(float *output, float *activation_input, int count, int batch, int channels, int spatial,
                           ACTIVATION a);
// The matching gradient: multiplies delta in place by the activation's derivative.
void gradient_layer_output(float *output, float *activation_input, int count, int batch, int channels, int spatial,
                           ACTIVATION a, float *delta);
// True for the activations computed value by value (every kind but the normalize-channels family).
bool activation_is_elementwise(ACTIVATION a);

// Adds the per-channel biases (when given) and applies activation a over batch·channels planes of spatial values
// (activation_input as activate_layer_output needs it). Element-wise kinds do both while a plane is in cache,
// planes spread over the threads; the arithmetic per value is that of the separate whole-array passes.
void bias_and_activate(float *output, float *activation_input, const float *biases, int batch, int channels,
                       int spatial, ACTIVATION a);
// Applies l.activation to the l.outputs * l.batch values of l.output in place, through the dedicated routine of
// swish, mish, hard-mish and the channel normalisations (which need l.activation_input or the output shape).
void activate_output(const layer &l);
// Multiplies l.delta by the derivative of l.activation, evaluated at l.output (or the kept array).
void gradient_output(const layer &l);

// Reallocates a float array to n values; values past the old length are zero.
float *resize_floats(float *p, std::size_t old_n, std::size_t n);
// A block of `bytes` zero bytes in place of p: a new one (p null) comes zeroed from the allocator, untouched (address
// space, not memory, until a pass writes it: the network builder counts a whole network before any of it becomes
// memory); an old one is resized and cleared.
void *cleared_block(void *p, std::size_t bytes);

// The host state handed to an inner layer: the caller's flags, workspace and network, and the given arrays.
network_state inner_state(network_state state, float *input, float *delta);
