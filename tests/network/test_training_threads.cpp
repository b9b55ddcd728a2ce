// A training step (forward in training mode, backward, update) gives the same bits on 1, 3 and 8 threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <string>
#include <vector>

#include "../test_network_util.h"
#include "core/random.h"
#include "network/network.h"
#include "network/parser.h"

namespace {
namespace qxt_network_test_training_threads {

// Large enough that every pass and multiply of the step takes the threaded path; every kind whose backward
// pass is spread over threads is in it: convolution with batch normalization (leaky, mish) and without (logistic),
// a route of half the channels, a shortcut, max-pool, upsample and a joining route.
const char *kCfg = R"([net]
batch=4
subdivisions=1
width=32
height=32
channels=3
momentum=0.9
decay=0.0005
learning_rate=0.01

[convolutional]
batch_normalize=1
filters=16
size=3
stride=1
pad=1
activation=leaky

[convolutional]
batch_normalize=1
filters=32
size=3
stride=1
pad=1
activation=mish

[route]
layers=-1
groups=2
group_id=1

[convolutional]
batch_normalize=1
filters=16
size=3
stride=1
pad=1
activation=leaky

[shortcut]
from=-2
activation=linear

[maxpool]
size=2
stride=2

[convolutional]
batch_normalize=1
filters=32
size=3
stride=1
pad=1
activation=leaky

[upsample]
stride=2

[route]
layers=-1,1

[convolutional]
filters=8
size=1
stride=1
pad=1
activation=logistic
)";

// Every array a training step writes, in one flat copy.
std::vector<float> snapshot(const network &net) {
    std::vector<float> all;
    auto add = [&](const float *p, size_t n) {
        if (p) all.insert(all.end(), p, p + n);
    };
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        const size_t total = static_cast<size_t>(l.outputs) * l.batch;
        add(l.output, total);
        add(l.delta, total);
        if (l.type != LAYER_CONVOLUTIONAL) continue;
        add(l.weights, l.nweights);
        add(l.weight_updates, l.nweights);
        add(l.biases, l.n);
        add(l.bias_updates, l.n);
        if (!l.batch_normalize) continue;
        for (const float *p : {l.scales, l.scale_updates, l.rolling_mean, l.rolling_variance, l.mean, l.variance})
            add(p, l.n);
    }
    return all;
}

// g++ 12 at -O3 reports a false free-nonheap-object on the vectors of this function once it inlines them all.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif
std::vector<float> step_on_threads(int threads) {
    const std::string cfg = qxtest::write_file("threads.cfg", kCfg);
    qx_srand(5);
    network net = parse_network_cfg_custom(cfg.c_str(), 0, 0);
    std::vector<float> input(static_cast<size_t>(net.inputs) * net.batch), input_delta(input.size(), 0.f);
    qx_srand(6);
    for (float &v : input) v = static_cast<float>(qx_rand()) / QX_RAND_MAX;

    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    const std::vector<float> first_weights(net.layers[0].weights, net.layers[0].weights + net.layers[0].nweights);
    for (int step = 0; step < 2; ++step) {
        network_state state{};
        state.net = net;
        state.input = input.data();
        state.delta = input_delta.data();
        state.train = 1;
        // The images seen so far: the update skips iteration 0.
        *net.seen += static_cast<uint64_t>(net.batch) * net.subdivisions;
        forward_network(net, state);
        const layer &last = net.layers[net.n - 1];
        for (int i = 0; i < last.outputs * last.batch; ++i) last.delta[i] = 0.5f - last.output[i];
        backward_network(net, state);
        update_network(net);
    }
    omp_set_num_threads(saved);
    // The update ran.
    EXPECT_NE(first_weights,
              std::vector<float>(net.layers[0].weights, net.layers[0].weights + net.layers[0].nweights));
    std::vector<float> all = snapshot(net);
    all.insert(all.end(), input_delta.begin(), input_delta.end());
    free_network(net);
    return all;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(TrainingThreads, StepIsBitIdenticalOnOneThreeAndEightThreads) {
    const std::vector<float> one = step_on_threads(1);
    ASSERT_GT(one.size(), 100000u);
    for (int threads : {3, 8}) {
        const std::vector<float> many = step_on_threads(threads);
        ASSERT_EQ(many.size(), one.size());
        size_t first_difference = one.size();
        for (size_t i = 0; i < one.size() && first_difference == one.size(); ++i)
            if (std::memcmp(&one[i], &many[i], sizeof(float)) != 0) first_difference = i;
        EXPECT_EQ(first_difference, one.size()) << threads << " threads: " << one[first_difference] << " vs "
                                                << many[first_difference];
    }
}

}  // namespace qxt_network_test_training_threads
}  // namespace
