// The host inference pass layer by layer, with residual shortcuts taken into the convolutions before them.
#include "network/network_inference.h"

#include "layers/convolutional/convolutional_layer.h"
#include "layers/layer_common.h"
#include "layers/maxpool_layer.h"
#include "layers/route_layer.h"
#include "layers/shortcut_layer.h"
#include "layers/upsample_layer.h"
#include "heads/vorn_layer.h"
#include "network/network.h"
#include "network/network_bands.h"

namespace {

// Whether layer j reads layer i's output otherwise than as the previous layer's.
bool reads_by_reference(const layer &l, int i) {
    for (int k = 0; l.input_layers && k < l.n; ++k)
        if (l.input_layers[k] == i) return true;
    const bool reads_index = l.type == LAYER_SHORTCUT || l.type == LAYER_SCALE_CHANNELS || l.type == LAYER_SAM;
    if (reads_index && l.index == i) return true;
    const bool head = l.type == LAYER_VORN || l.type == LAYER_GAUSSIAN_VORN;
    return head && l.embedding_size > 0 && l.embedding_layer_id == i;
}

bool same_shape(const layer &a, const layer &b) {
    return a.out_w == b.out_w && a.out_h == b.out_h && a.out_c == b.out_c && a.batch == b.batch;
}

// Whether layer a can write its output into route r's slice for it: a layer that writes its output array and
// nothing else of it, of the slice's size, over a batch of one, not the network's output, and not followed by a
// layer that writes into its input or passes it on as its own output.
bool writes_into_route(const network &net, int a, int r, int k) {
    if (a < 0 || a >= r) return false;
    const layer &l = net.layers[a];
    const bool plain = (l.type == LAYER_CONVOLUTIONAL && l.forward == forward_convolutional_layer) ||
                       (l.type == LAYER_MAXPOOL && l.forward == forward_maxpool_layer) ||
                       (l.type == LAYER_UPSAMPLE && l.forward == forward_upsample_layer) ||
                       (l.type == LAYER_SHORTCUT && l.forward == forward_shortcut_layer);
    if (!plain || !l.output || l.batch != 1 || l.outputs != net.layers[r].input_sizes[k]) return false;
    if (a == output_layer_index(net)) return false;
    const layer &next = net.layers[a + 1];
    return next.type != LAYER_COST && next.type != LAYER_DROPOUT;
}

// Whether route r can be assembled in place, its inputs not already taken by an earlier route.
bool route_assembles(const network &net, int r, const std::vector<char> &taken) {
    const layer &l = net.layers[r];
    if (l.type != LAYER_ROUTE || l.forward != forward_route_layer || l.n < 2 || !l.input_layers || !l.input_sizes)
        return false;
    if (l.groups != 1 || l.batch != 1 || !l.output) return false;
    long size = 0;
    for (int k = 0; k < l.n; ++k) {
        const int a = l.input_layers[k];
        if (!writes_into_route(net, a, r, k) || taken[a]) return false;
        for (int j = 0; j < k; ++j)
            if (l.input_layers[j] == a) return false;
        size += l.input_sizes[k];
    }
    return size == l.outputs;
}

}  // namespace

std::vector<int> routes_assembled_in_place(const network &net) {
    std::vector<int> routes;
    std::vector<char> taken(static_cast<size_t>(net.n), 0);
    for (int r = 0; r < net.n; ++r) {
        if (!route_assembles(net, r, taken)) continue;
        routes.push_back(r);
        const layer &l = net.layers[r];
        for (int k = 0; k < l.n; ++k) taken[l.input_layers[k]] = 1;
    }
    return routes;
}

RoutesAssembledInPlace::RoutesAssembledInPlace(const network &net) : net_(net) {
    for (int r : routes_assembled_in_place(net)) {
        const layer &l = net.layers[r];
        long offset = 0;
        for (int k = 0; k < l.n; ++k) {
            layer &in = net.layers[l.input_layers[k]];
            own_.emplace_back(l.input_layers[k], in.output);
            in.output = l.output + offset;
            offset += l.input_sizes[k];
        }
    }
}

RoutesAssembledInPlace::~RoutesAssembledInPlace() {
    for (const auto &[i, output] : own_) net_.layers[i].output = output;
}

bool route_assembled_now(const network &net, int i) {
    if (i < 0 || i >= net.n) return false;
    const layer &l = net.layers[i];
    if (l.type != LAYER_ROUTE || l.n < 2 || !l.input_layers || !l.input_sizes || l.groups != 1 || !l.output)
        return false;
    long offset = 0;
    for (int k = 0; k < l.n; ++k) {
        if (net.layers[l.input_layers[k]].output != l.output + offset) return false;
        offset += l.input_sizes[k];
    }
    return true;
}

bool output_read_by_next_only(const network &net, int i) { return output_read_by_next_and(net, i, -1); }

bool output_read_by_next_and(const network &net, int i, int also) {
    if (i < 0 || i + 1 >= net.n) return false;
    // The network's output is its last layer's but for cost layers.
    bool last = true;
    for (int j = i + 1; j < net.n && last; ++j) last = net.layers[j].type == LAYER_COST;
    if (last) return false;
    for (int j = 0; j < net.n; ++j)
        if (j != i + 1 && j != also && reads_by_reference(net.layers[j], i)) return false;
    // The shortcut's "from" naming layer i itself reads it twice.
    return !reads_by_reference(net.layers[i + 1], i);
}

bool shortcut_joins_convolution(const network &net, int i) {
    if (i < 0 || i + 1 >= net.n) return false;
    const layer &c = net.layers[i], &s = net.layers[i + 1];
    if (c.type != LAYER_CONVOLUTIONAL || c.forward != forward_convolutional_layer || c.xnor || c.antialiasing)
        return false;
    if (s.type != LAYER_SHORTCUT || s.forward != forward_shortcut_layer || s.n != 1 || s.nweights != 0) return false;
    if (s.index < 0 || s.index >= i) return false;
    const layer &from = net.layers[s.index];
    if (s.w != c.out_w || s.h != c.out_h || s.c != c.out_c || s.batch != c.batch || !same_shape(from, s)) return false;
    if (!activation_is_elementwise((ACTIVATION)c.activation) || !activation_is_elementwise((ACTIVATION)s.activation))
        return false;
    if (!s.output || s.output == c.output || s.output == from.output) return false;
    return output_read_by_next_only(net, i);
}

const float *route_reads_in_place(const network &net, int i) {
    if (i < 0 || i >= net.n) return nullptr;
    const layer &l = net.layers[i];
    if (l.type != LAYER_ROUTE || l.forward != forward_route_layer || l.n != 1 || !l.input_layers) return nullptr;
    if (l.groups > 1 && l.batch != 1) return nullptr;
    const int from = l.input_layers[0];
    if (from < 0 || from >= i || !output_read_by_next_only(net, i)) return nullptr;
    // The next layer must neither write into its input (a masked cost) nor pass the route's own array on as its
    // output (a dropout).
    const layer &next = net.layers[i + 1];
    if (next.type == LAYER_COST || next.type == LAYER_DROPOUT || next.output == l.output) return nullptr;
    const layer &in = net.layers[from];
    const int part = l.input_sizes[0] / l.groups;
    if (in.outputs != l.input_sizes[0] || part != l.outputs || !in.output) return nullptr;
    return in.output + static_cast<long>(part) * l.group_id;
}

int forward_inference_layer(const network &net, network_state &state, int i) {
    state.index = i;
    const layer l = net.layers[i];
    if (shortcut_joins_convolution(net, i)) {
        const layer &s = net.layers[i + 1];
        const ConvolutionJoin join{net.layers[s.index].output, s.output, (ACTIVATION)s.activation};
        forward_convolutional_layer_joined(l, state, join);
        state.input = s.output;
        return 2;
    }
    if (route_assembled_now(net, i)) {
        // Its inputs wrote into its array.
        state.input = l.output;
        return 1;
    }
    if (const float *in_place = route_reads_in_place(net, i)) {
        // Nothing writes through it: the next layer reads it as its input, and the pass moves on.
        state.input = const_cast<float *>(in_place);
        return 1;
    }
    // No backward pass follows: a head's gradient and the activations' kept inputs are left as they are.
    if (l.type == LAYER_VORN && l.forward == forward_vorn_layer) forward_vorn_layer_inference(l, state);
    else if (l.type == LAYER_CONVOLUTIONAL && l.forward == forward_convolutional_layer)
        forward_convolutional_layer_inference(l, state);
    else l.forward(l, state);
    state.input = l.output;
    return 1;
}

void forward_network_inference(const network &net, network_state state) {
    state.workspace = net.workspace;
    const RoutesAssembledInPlace assembled(net);
    const std::vector<BandChain> chains = band_chains(net);
    auto chain = chains.begin();
    for (int i = 0; i < net.n;) {
        if (chain != chains.end() && chain->first == i) i += forward_band_chain(net, state, *chain++);
        else i += forward_inference_layer(net, state, i);
    }
}
