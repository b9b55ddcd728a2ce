// The training step of a benchmark detector, shared by the programs that time it (train_step_time.cpp and the
// side-by-side benchmark's qx_time.cpp): the network at its [net] batch with the heads' own loss on a set of truth
// boxes, and one step (forward in training mode, backward, update) taken layer by layer, so that a program can
// time each layer or just the whole.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "core/parallel.h"
#include "math/blas.h"
#include "network/network.h"
#include "network/network_deltas.h"
#include "network/parser.h"
#include "network/weights.h"

namespace bench_step {

// The head's forward as an L2 loss on its input: the gradient is minus the input, on the library's threads as
// the reference engines compute theirs. For benchmarks that time the network without any head's work.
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

// A truth box as the side-by-side script writes it: centre, size (fractions of the picture) and class.
struct truth_box {
    float x, y, w, h, class_id;
};

// The boxes of the benchmark step when no script supplies them: `per_image` boxes per picture with centres in
// [0.05, 0.95], sides in [0.02, 0.6] and a class of the first head. sbs.py draws its own with the same law.
inline std::vector<truth_box> random_truths(const network &net, int per_image, unsigned seed) {
    int classes = 1;
    for (int i = 0; i < net.n; ++i)
        if (net.layers[i].type == LAYER_VORN) {
            classes = net.layers[i].classes;
            break;
        }
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> centre(0.05f, 0.95f), side(0.02f, 0.6f);
    std::vector<truth_box> boxes(static_cast<size_t>(net.batch) * per_image);
    for (truth_box &b : boxes) {
        b.x = centre(gen), b.y = centre(gen), b.w = side(gen), b.h = side(gen);
        b.class_id = static_cast<float>(std::uniform_int_distribution<int>(0, classes - 1)(gen));
    }
    return boxes;
}

// The network's truth array for `boxes`, picture after picture (boxes.size() / batch each, at most the heads'
// records per picture), in the heads' record layout; empty when the network has no head.
inline std::vector<float> truth_array(const network &net, const std::vector<truth_box> &boxes) {
    int per_image = 0, record = 0;
    for (int i = 0; i < net.n; ++i)
        if (net.layers[i].type == LAYER_VORN) {
            per_image = std::max(per_image, net.layers[i].truths);
            record = net.layers[i].truth_size;
        }
    if (per_image == 0) return {};
    std::vector<float> truth(static_cast<size_t>(per_image) * net.batch, 0.0f);
    const size_t given = boxes.size() / static_cast<size_t>(net.batch);
    const size_t kept = std::min(given, static_cast<size_t>(per_image / record));
    for (size_t b = 0; b < static_cast<size_t>(net.batch); ++b)
        for (size_t k = 0; k < kept; ++k) {
            const truth_box &t = boxes[b * given + k];
            float *r = truth.data() + b * per_image + k * record;
            r[0] = t.x, r[1] = t.y, r[2] = t.w, r[3] = t.h, r[4] = t.class_id;
            if (record > 5) r[5] = 0;  // the track id
        }
    return truth;
}

// The training network of a benchmark cfg, with WEIGHTS when given (else its random initial weights). Reports
// and returns false when the cfg has no detection head to take the loss.
inline bool load_training_network(network &net, const char *cfg, const char *weights) {
    net = parse_network_cfg_custom(cfg, 0, 0);
    if (weights) load_weights(&net, weights);
    for (int i = 0; i < net.n; ++i)
        if (net.layers[i].type == LAYER_VORN) return true;
    std::fprintf(stderr, "%s: no detection head to put the loss on\n", cfg);
    return false;
}

// The state of a training pass over the network from `input`, with `truth` for the heads.
inline network_state training_state(network &net, float *input, float *truth) {
    network_state state{};
    state.net = net;
    state.input = input;
    state.truth = truth;
    state.train = 1;
    return state;
}

// The step's forward pass alone, in training mode: leaves every head's gradient (its delta) as the step's loss
// gives it, for a check against another engine.
inline void training_forward(network &net, float *input, float *truth) {
    forward_network(net, training_state(net, input, truth));
}

// One step, each layer's forward, each layer's backward and the update run as around(kind, layer, work): kind
// 'L' forward, 'B' backward, 'U' the update (layer -1); around calls work() once. The passes are the library's
// training step (forward_backward_network, update_network) unrolled.
template <class Around>
void step_by_layers(network &net, float *input, float *truth, Around &&around) {
    network_state state = training_state(net, input, truth);
    state.workspace = net.workspace;
    *net.seen += static_cast<uint64_t>(net.batch) * net.subdivisions;
    // The gradients cleared where a training step clears them (forward_backward_network).
    delta_plan plan = plan_delta_clearing(net);
    for (int i = 0; i < net.n; ++i)
        around('L', i, [&] {
            layer l = net.layers[i];
            state.index = i;
            clear_delta_for_forward(net, &plan, i, 1);
            l.forward(l, state);
            state.input = l.output;
        });
    for (int i = net.n - 1; i >= 0; --i)
        around('B', i, [&] {
            state.index = i;
            state.input = i ? net.layers[i - 1].output : input;
            state.delta = i ? net.layers[i - 1].delta : nullptr;
            const layer_op_t pass = prepare_delta_for_backward(net, &plan, i, true);
            pass(net.layers[i], state);
        });
    finish_delta_clearing(net, &plan);
    around('U', -1, [&] { update_network(net); });
}

// The step without truths, for networks whose heads need none (their forward replaced by l2_head_forward).
template <class Around>
void step_by_layers(network &net, float *input, Around &&around) {
    step_by_layers(net, input, nullptr, around);
}

// One step, untimed.
inline void training_step(network &net, float *input, float *truth) {
    step_by_layers(net, input, truth, [](char, int, auto &&work) { work(); });
}

// One step; adds each layer's forward and backward milliseconds to fwd and bwd, the update's to upd.
inline void timed_step(network &net, float *input, float *truth, std::vector<double> &fwd, std::vector<double> &bwd,
                       double &upd) {
    using clock = std::chrono::steady_clock;
    step_by_layers(net, input, truth, [&](char kind, int i, auto &&work) {
        const auto t = clock::now();
        work();
        const double ms = std::chrono::duration<double, std::milli>(clock::now() - t).count();
        (kind == 'L' ? fwd[static_cast<size_t>(i)] : kind == 'B' ? bwd[static_cast<size_t>(i)] : upd) += ms;
    });
}

// The step's input when no script supplies one: uniform in [0, 1).
inline std::vector<float> random_input(const network &net, unsigned seed) {
    std::vector<float> input(static_cast<size_t>(net.inputs) * net.batch);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    for (float &v : input) v = dist(gen);
    return input;
}

}  // namespace bench_step
