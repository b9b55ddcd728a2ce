// The host inference pass of network_predict layer by layer: which layers it runs together, and one step of it.
//
// In that pass a residual block's [shortcut] is taken into the finish of the convolution before it: the
// convolution adds the earlier output and applies the shortcut's activation while each finished row is in cache,
// writes the sum straight into the shortcut's output, and the shortcut's own pass is skipped. That convolution's
// own output array is then not written at all, so it is done only where no other layer reads it. Likewise a route
// that only picks one input's channels is skipped, the next layer reading them where they lie, and a route that
// concatenates is assembled by its inputs writing into its array. forward_network (a training pass, or an
// inference pass that a backward pass follows, as the picture optimiser's) keeps the separate layers and writes
// every output: the backward pass reads them.
#pragma once

#include <utility>
#include <vector>

#include "quillax/network.h"

// Whether no layer but layer i + 1 reads layer i's output: no route, shortcut, channel-scaling or attention layer
// names it, no head takes its embeddings from it, and it is not the network's output (cost layers aside).
bool output_read_by_next_only(const network &net, int i);
// The same but that layer `also` may read it by reference too (a shortcut adding it).
bool output_read_by_next_and(const network &net, int i, int also);

// Whether the inference pass takes layer i + 1, a plain one-input [shortcut] (no weights) of layer i's shape, into
// convolution i's finish: both activations element-wise, the convolution neither binary nor blurred, the shortcut
// adding an earlier layer of the same shape, and nothing else reading the convolution's output.
bool shortcut_joins_convolution(const network &net, int i);

// Where the inference pass lets the layer after route i read route i's input in place instead of a copy (null:
// the route copies): a route of one input whose slice lies whole in that input's array (no groups, or a batch of
// one), where nothing but the next layer reads the route, and that layer neither writes into its input nor passes
// the route's array on as its own (cost and dropout layers). The route's own array is then not written.
const float *route_reads_in_place(const network &net, int i);

// The concatenating routes the inference pass assembles in place, in order: routes of several distinct inputs over
// a batch of one, without groups, whose every input is a convolution, max-pool, upsample or shortcut of that size
// that no other such route takes, that is not the network's output and that is not followed by a layer writing
// into its input or passing it on as its own output (cost and dropout layers). For the pass each of those inputs
// writes its output straight into its slice of the route's array, and the route's copy is skipped: the copy of a
// 104x104 route of 64 channels costs as much as a small convolution.
std::vector<int> routes_assembled_in_place(const network &net);

// For the duration of one inference pass (it lives as long as the pass): the output arrays of the inputs of the
// routes above point into those routes' arrays, so that every layer reading them, as its input or by index, reads
// the route's slice; the layers' own arrays come back when it ends (and are then not written by the pass).
class RoutesAssembledInPlace {
  public:
    explicit RoutesAssembledInPlace(const network &net);
    ~RoutesAssembledInPlace();
    RoutesAssembledInPlace(const RoutesAssembledInPlace &) = delete;
    RoutesAssembledInPlace &operator=(const RoutesAssembledInPlace &) = delete;

  private:
    const network &net_;
    std::vector<std::pair<int, float *>> own_;  // an input layer and its own output array
};

// Whether route i's inputs write into its array now (a RoutesAssembledInPlace is alive): its copy is skipped.
bool route_assembled_now(const network &net, int i);

// The host inference pass: every layer in order as forward_network runs them, but for the layers joined above, and
// on one thread the chains of network_bands.h run band by band. Afterwards the outputs of a joined convolution, of a
// route read in place, of an assembled route's inputs and of a chain's windowed layers are not the layers' own.
void forward_network_inference(const network &net, network_state state);

// Runs layer i of the host inference pass (state.index and state.input as the pass leaves them before layer i,
// inside a RoutesAssembledInPlace), leaves state.input at the output the next layer reads and returns the number
// of layers it covered: 2 where layer i + 1 joined it, else 1.
int forward_inference_layer(const network &net, network_state &state, int i);
