// A training step of a benchmark detector taken layer by layer, for the programs that time it: the heads replaced
// by an L2 loss on their inputs (as the reference engines' graphs have it), and each layer's forward and backward
// time added up.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/parallel.h"
#include "math/blas.h"
#include "network/network.h"
#include "network/network_deltas.h"

namespace bench_step {

// The head's forward as an L2 loss on its input: the gradient is minus the input, on the library's threads as
// the reference engines compute theirs.
inline void l2_head_forward(layer l, network_state state) {
    const long count = static_cast<long>(l.inputs) * l.batch;
    constexpr long kChunk = 1L << 14;
    const float *in = state.input;
    float *delta = l.delta;
    parallel_for((count + kChunk - 1) / kChunk, [=](long c) {
        const long end = std::min(count, (c + 1) * kChunk);
        for (long i = c * kChunk; i < end; ++i) delta[i] = -in[i];
    });
}

// One step, each layer's forward, each layer's backward and the update run as around(kind, layer, work): kind
// 'L' forward, 'B' backward, 'U' the update (layer -1); around calls work() once.
template <class Around>
void step_by_layers(network &net, float *input, Around &&around) {
    network_state state{};
    state.net = net;
    state.input = input;
    state.train = 1;
    state.workspace = net.workspace;
    *net.seen += static_cast<uint64_t>(net.batch) * net.subdivisions;
    // The gradients cleared where a training step clears them (forward_backward_network).
    delta_plan plan = plan_delta_clearing(net);
    for (int i = 0; i < net.n; ++i)
        around('L', i, [&] {
            layer l = net.layers[i];
            clear_delta_for_forward(net, &plan, i, 1);
            l.forward(l, state);
            state.input = l.output;
        });
    for (int i = net.n - 1; i >= 0; --i)
        around('B', i, [&] {
            state.input = i ? net.layers[i - 1].output : input;
            state.delta = i ? net.layers[i - 1].delta : nullptr;
            const layer_op_t pass = prepare_delta_for_backward(net, &plan, i, true);
            pass(net.layers[i], state);
        });
    finish_delta_clearing(net, &plan);
    around('U', -1, [&] { update_network(net); });
}

// One step; adds each layer's forward and backward milliseconds to fwd and bwd, the update's to upd.
inline void timed_step(network &net, float *input, std::vector<double> &fwd, std::vector<double> &bwd,
                       double &upd) {
    using clock = std::chrono::steady_clock;
    step_by_layers(net, input, [&](char kind, int i, auto &&work) {
        const auto t = clock::now();
        work();
        const double ms = std::chrono::duration<double, std::milli>(clock::now() - t).count();
        (kind == 'L' ? fwd[static_cast<size_t>(i)] : kind == 'B' ? bwd[static_cast<size_t>(i)] : upd) += ms;
    });
}

}  // namespace bench_step
