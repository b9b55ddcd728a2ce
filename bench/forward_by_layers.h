// The inference pass of network_predict taken layer by layer, so that a program can time, count or trace each
// layer: each step of the pass runs as around(layer index, work), and around calls work() once. A layer the pass
// joins to the one before it (a residual block's shortcut taken into the convolution's finish) gets a step of its
// own that does nothing, so that it shows with no time of its own; so does a route its inputs assembled in place, and
// every layer of a chain run band by band but its first, whose step runs the whole chain.
#pragma once

#include "network/network.h"
#include "network/network_bands.h"
#include "network/network_inference.h"

namespace qx_bench {

template <class Around>
void forward_by_layers(network &net, float *input, Around &&around) {
    network_state state{};
    state.net = net;
    state.input = input;
    state.workspace = net.workspace;
    const RoutesAssembledInPlace assembled(net);
    const std::vector<BandChain> chains = band_chains(net);
    auto chain = chains.begin();
    for (int i = 0; i < net.n;) {
        int ran = 1;
        if (chain != chains.end() && chain->first == i)
            around(i, [&] { ran = forward_band_chain(net, state, *chain++); });
        else
            around(i, [&] { ran = forward_inference_layer(net, state, i); });
        for (int k = 1; k < ran; ++k) around(i + k, [] {});
        i += ran;
    }
}

}  // namespace qx_bench
