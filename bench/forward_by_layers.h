// The inference pass of a network taken layer by layer (forward_network unrolled), so that a program can time,
// count or trace each layer: each layer's forward call runs as around(layer index, work), and around calls work()
// once.
#pragma once

#include "network/network.h"

namespace qx_bench {

template <class Around>
void forward_by_layers(network &net, float *input, Around &&around) {
    network_state state{};
    state.net = net;
    state.input = input;
    state.workspace = net.workspace;
    for (int i = 0; i < net.n; ++i) {
        state.index = i;
        const layer l = net.layers[i];
        around(i, [&] { l.forward(l, state); });
        state.input = l.output;
    }
}

}  // namespace qx_bench
