// The host inference pass on one thread runs the first convolutions of a network band by band: a band of rows of
// the first layer, then the rows of the next that those complete, and so on to the chain's last layer, before the
// next band. Each layer then reads rows the layer before it has just written while they are still in L2, where
// layer by layer a map larger than L2 goes out to memory and comes back (the residual detector's 416 -> 208 -> 104
// maps of 2.8 MB and 1.4 MB). A layer whose output only the next one reads keeps its rows in a window of a few rows
// a channel instead of its array: its rows never leave L2, nor does writing them fetch lines from memory first (the
// chain's gain: with every output in its array the bands measured no faster). The other layers write their whole
// arrays, and every output written has the bits of the layer-by-layer pass.
#pragma once

#include <vector>

#include "quillax/network.h"

// A run of convolutions the pass takes band by band: layers [first, last] (a shortcut joined into the last one comes
// with it), each band adding `rows` output rows of the last layer.
struct BandChain {
    int first = 0, last = 0;
    int rows = 0;
};

// The chains of the inference pass of net on the thread count of the moment (none on several threads, nor for a
// batch above one), in order. Decided from the layers' shapes alone (see network_bands.cpp).
std::vector<BandChain> band_chains(const network &net);

// Whether chain c keeps layer i's output rows in a window of a few rows instead of its output array, which it then
// leaves unwritten: a layer of the chain but its last whose output only the next layer reads (output_read_by_next_only)
// and whose kernel writes a band's rows alone. Its rows then never leave L2 (nor does the writing of a map larger
// than L2 fetch its lines from memory first).
bool band_output_windowed(const network &net, const BandChain &c, int i);

// Runs chain c of the host inference pass (state.index and state.input as the pass leaves them before layer
// c.first, inside a RoutesAssembledInPlace), leaves state.input at the output the next layer reads and returns the
// number of layers it covered.
int forward_band_chain(const network &net, network_state &state, const BandChain &c);
