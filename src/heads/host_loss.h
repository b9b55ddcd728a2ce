// The host side of the heads whose training loss runs on the host while their forward pass runs on the device.
#pragma once

#include <cstddef>
#include <vector>

#include "quillax/network.h"

// A copy of `state` whose input is `input` (host memory), with no delta and with the device truth pulled into
// `truth` when the state has one (the state's truth then points there; otherwise it is null).
network_state host_loss_state(const layer &l, const network_state &state, float *input, std::vector<float> &truth);
// Pulls the activated device output to the host, clears the host delta, runs `loss` on the host copy of the state
// and pushes the delta back to the device.
void run_host_loss(const layer &l, const network_state &state, void (*loss)(const layer &, const network_state &));

// The sum of squares of n floats in double precision, in four running sums (so that the additions do not wait on
// one another): the losses' cost, image by image.
double sum_of_squares(const float *x, size_t n);
