// Helpers shared by the pooling, routing, shortcut, resampling and loss layers: the refusal of a layer whose
// sizes cannot work, the activation of a layer's output with the routine each kind of activation needs, and
// buffer resizing.
#pragma once

#include <cstddef>

#include "quillax/network.h"
#include "core/utils.h"

// Ends the process through the fatal path (location line, exit status 1) with a formatted message.
#define QX_LAYER_FATAL(...) QX_FATAL_AT(__VA_ARGS__)

// 1 for the activations that keep a second array (swish, mish, hard-mish) in `activation_input`.
int activation_keeps_input(int activation);

// Applies l.activation to the l.outputs * l.batch values of l.output in place, through the dedicated routine of
// swish, mish, hard-mish and the channel normalisations (which need l.activation_input or the output shape).
void activate_output(const layer &l);
// Multiplies l.delta by the derivative of l.activation, evaluated at l.output (or the kept array).
void gradient_output(const layer &l);

// Reallocates a float array to n values; values past the old length are zero.
float *resize_floats(float *p, std::size_t old_n, std::size_t n);

// The host state handed to an inner layer: the caller's flags, workspace and network, and the given arrays.
network_state inner_state(network_state state, float *input, float *delta);
