// The network record, the CPU forward, backward and update passes, and prediction on the host.
#include "network/network.h"

#include <algorithm>
#include <cstdio>

#include "core/utils.h"
#include "math/blas.h"
#include "network/network_deltas.h"
#include "network/network_gpu.h"
#include "network/network_inference.h"

network make_network(int n) {
    network net{};
    net.n = n;
    net.layers = xcalloc_t(layer, static_cast<size_t>(n > 0 ? n : 0));
    // The counters live in one-element heap cells because the network is passed by value: each
    // copy holds the same pointer, so a change made through one copy is seen by the others.
    net.seen = xcalloc_t(uint64_t, 1);
    net.badlabels_reject_threshold = xcalloc_t(float, 1);
    net.delta_rolling_max = xcalloc_t(float, 1);
    net.delta_rolling_avg = xcalloc_t(float, 1);
    net.delta_rolling_std = xcalloc_t(float, 1);
    net.current_iteration = xcalloc_t(int, 1);
    net.total_bbox = xcalloc_t(int, 1);
    net.rewritten_bbox = xcalloc_t(int, 1);
    net.graph_captured = xcalloc_t(int, 1);
    net.train_input_gpu = xcalloc_t(float *, 1);
    net.train_truth_gpu = xcalloc_t(float *, 1);
    net.half_input_gpu = xcalloc_t(float *, 1);
    net.half_output_gpu = xcalloc_t(float *, 1);
    net.half_input_size = xcalloc_t(size_t, 1);
    net.half_output_size = xcalloc_t(size_t, 1);
    // Zero would pass the `gpu_index >= 0` tests below, so a new network has to be marked as a
    // host one explicitly.
    net.gpu_index = -1;
    return net;
}

extern "C" layer *get_network_layer(network *net, int i) {
    if (i < 0 || i >= net->n) return nullptr;
    return &net->layers[i];
}

extern "C" int network_width(network *net) { return net->w; }
extern "C" int network_height(network *net) { return net->h; }

image get_network_image_layer(network net, int i) {
    const layer &l = net.layers[i];
    // The image borrows the layer's output array, so it must not be freed and later passes
    // overwrite its pixels.
    if (l.out_w && l.out_h && l.out_c) return image{l.out_w, l.out_h, l.out_c, l.output};
    return image{};
}

image get_network_image(network net) {
    for (int i = net.n - 1; i >= 0; --i) {
        // A cost layer holds the error against the truth, and only while training: predicting leaves it as the
        // last training step (or the builder) left it, never a picture of the network's answer.
        if (net.layers[i].type == LAYER_COST) continue;
        image m = get_network_image_layer(net, i);
        if (m.h != 0) return m;
    }
    return image{};
}

layer get_network_detection_layer(network net) {
    for (int i = 0; i < net.n; ++i)
        if (net.layers[i].type == LAYER_DETECTION) return net.layers[i];
    std::fprintf(stderr, "Detection layer not found!!\n");
    // The caller gets a zeroed layer here, not an error, so its fields need checking before use.
    return layer{};
}

// With stopbackward 1000 the pass stops here through iteration 999 and goes on from 1000; the
// value 1 stops it at any iteration.
bool layer_stops_backward(const layer &l, int64_t iteration) {
    return l.stopbackward == 1 || l.stopbackward > iteration;
}

bool layer_update_allowed(const layer &l, int64_t iteration, int burn_in) {
    // With burnin_update 2 and burn_in 1000 updates begin at iteration 2000; the cast widens the
    // product to 64 bits.
    bool burnt_in = l.burnin_update == 0 || iteration >= static_cast<int64_t>(l.burnin_update) * burn_in;
    // The comparison is strict: dont_update 100 first lets iteration 101 through, and 0 still
    // refuses iteration 0.
    return burnt_in && l.train_only_bn == 0 && l.dont_update < iteration;
}

namespace {

// plan null: every gradient cleared before its layer's forward pass.
void forward_layers(const network &net, network_state state, const delta_plan *plan) {
    state.workspace = net.workspace;
    for (int i = 0; i < net.n; ++i) {
        state.index = i;
        layer l = net.layers[i];
        // Clearing must come before the forward call, since a loss layer writes its own gradient
        // there.
        clear_delta_for_forward(net, plan, i, state.train);
        l.forward(l, state);
        state.input = l.output;
    }
}

void backward_layers(const network &net, network_state state, delta_plan *plan) {
    float *original_input = state.input;
    float *original_delta = state.delta;
    state.workspace = net.workspace;
    int64_t iteration = get_current_iteration(net);
    for (int i = net.n - 1; i >= 0; --i) {
        state.index = i;
        if (i == 0) {
            // Layer 0 has no predecessor, so it reads the caller's input and writes to the
            // caller's delta, which may be null.
            state.input = original_input;
            state.delta = original_delta;
        } else {
            state.input = net.layers[i - 1].output;
            state.delta = net.layers[i - 1].delta;
        }
        layer l = net.layers[i];
        // This ends the pass for the earlier layers too, not just for this one.
        if (layer_stops_backward(l, iteration)) break;
        // Called even for an onlyforward layer, with the flag telling the plan whether the
        // backward will run; the returned function may be a storing variant in place of
        // l.backward.
        const layer_op_t pass = prepare_delta_for_backward(net, plan, i, !l.onlyforward);
        if (l.onlyforward) continue;
        pass(l, state);
    }
    // Also reached after an early break, when some layers were never visited.
    finish_delta_clearing(net, plan);
}

}  // namespace

// Called on their own, the passes clear every gradient before its layer's forward pass: callers may write
// gradients between the two.
void forward_network(network net, network_state state) { forward_layers(net, state, nullptr); }

void backward_network(network net, network_state state) { backward_layers(net, state, nullptr); }

void forward_backward_network(network net, network_state state) {
    // Both passes must share this one plan, as the backward pass relies on what the forward pass
    // left uncleared.
    delta_plan plan = plan_delta_clearing(net);
    forward_layers(net, state, &plan);
    backward_layers(net, state, &plan);
}

void update_network(network net) {
    // Batch 4 with 16 subdivisions passes 64 to each layer's update.
    int update_batch = net.batch * net.subdivisions;
    float rate = get_current_rate(net);
    int iteration = get_current_batch(net);
    for (int i = 0; i < net.n; ++i) {
        layer l = net.layers[i];
        if (!l.train || !l.update) continue;
        // Set on the local copy, which is what the update call receives; the layer stored in the
        // network keeps its old value.
        l.adam_step = iteration;
        if (!layer_update_allowed(l, iteration, net.burn_in)) continue;
        l.update(l, update_batch, rate, net.momentum, net.decay);
    }
}

int output_layer_index(const network &net) {
    int i = net.n - 1;
    while (i > 0 && net.layers[i].type == LAYER_COST) --i;
    return i;
}

int get_network_output_size(network net) { return net.layers[output_layer_index(net)].outputs; }

float *get_network_output_host(network net) { return net.layers[output_layer_index(net)].output; }

// A GPU network brings the output to the host first.
float *get_network_output(network net) {
    if (net.gpu_index >= 0) return get_network_output_gpu(net);
    return net.layers[output_layer_index(net)].output;
}

int get_network_input_size(network net) { return net.layers[0].inputs; }

float get_network_cost(network net) {
    float sum = 0;
    int count = 0;
    for (int i = 0; i < net.n; ++i) {
        if (net.layers[i].cost) {
            sum += net.layers[i].cost[0];
            ++count;
        }
    }
    // The mean over layers that have a cost array: costs 2 and 4 give 3, and a network without any
    // gives 0.
    return count ? sum / count : 0.0f;
}

namespace {

// The state of a host prediction: the input, not training, no truth or delta (both passes set the workspace).
network_state prediction_state(const network &net, float *input) {
    network_state state{};
    state.net = net;
    state.input = input;
    return state;
}

}  // namespace

// The result points into the network's own memory on the host path, so copy it before the next
// prediction.
extern "C" float *network_predict(network net, float *input) {
    if (net.gpu_index >= 0) return network_predict_gpu(net, input);
    forward_network_inference(net, prediction_state(net, input));
    return get_network_output(net);
}

extern "C" float *network_predict_ptr(network *net, float *input) { return network_predict(*net, input); }

float *network_predict_every_layer(network net, float *input) {
    if (net.gpu_index >= 0) return network_predict_gpu(net, input);
    forward_network(net, prediction_state(net, input));
    return get_network_output(net);
}
