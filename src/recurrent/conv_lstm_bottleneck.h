// The bottleneck form of [conv_lstm]: one convolution wf (2 x filters -> filters) reads the previous hidden output
// and the step's input side by side; its output, through the cell activation, is the input of the four U
// convolutions (wi, wg, wo do not exist). Passes on the host and on the device, one definition for both.
//
// Forward of a step: z = act(Wf [h; x]), f = σ(Uf z (+ Vf c)), i = σ(Ui z (+ Vi c)), g = act(Ug z),
// c' = f c + i g, o = σ(Uo z (+ Vo c')), h' = act(c') o; the output is h', plus, with `shortcut`, the first
// n / 2 values of z (n = outputs x batch). Each row of wf's input is [h of that row, x of that row], so that a
// sequence's gates read its own state and input only (with one row per step this is [h; x] as a whole).
//
// Backward: wf's gradient is clipped to [-1, 1] after non-finite values become 0, the gradient that reaches the
// previous step's hidden output is scaled by `time_normalizer`, and the shortcut's share takes the gradient of
// the step's output alone (not what later steps add to it through h). The backward reads the previous hidden
// output from the previous step's output less its shortcut share, as the forward used it.
#pragma once

#include <array>

#include "quillax/network.h"
#include "recurrent/recurrent_common.h"

// The joined wf input and its gradient, 2 x outputs x batch values each. The record has no host twin of the two
// device arrays; this kind keeps them in the host arrays that only [gru] uses otherwise (its r x h input of
// state_h and that input's gradient), which free_layer releases with the rest.
inline constexpr std::array<host_device_array, 2> kBottleneckArrays = {{
    {&layer::reset_state, &layer::bottleneck_input_gpu},
    {&layer::reset_state_delta, &layer::bottleneck_delta_gpu},
}};

void forward_conv_lstm_bottleneck(const layer &l, const network_state &state, bool gpu);
void backward_conv_lstm_bottleneck(const layer &l, const network_state &state, bool gpu);
