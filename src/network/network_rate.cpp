// Training progress and the learning-rate schedule.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "network/network.h"
#include "core/random.h"

// Turns the count of images seen into a schedule position and that position into a learning rate.
// get_current_batch divides *net.seen by batch x subdivisions; the rate and the sequential
// subdivisions both read their position from that quotient, not from *net.current_iteration, which
// is a separate counter. Burn-in takes precedence over the policy. A zero batch or subdivision
// count gives position 0.
int get_current_batch(network net) {
    uint64_t per_iteration = static_cast<uint64_t>(net.batch) * static_cast<uint64_t>(net.subdivisions);
    if (per_iteration == 0) return 0;
    return static_cast<int>(*net.seen / per_iteration);
}

int64_t get_current_iteration(network net) { return *net.current_iteration; }

static float sgdr_rate(const network &net, int b) {
    // The reader refuses a cycle or multiplier below 1; the bounds here only keep a hand-made record finite.
    int64_t start = 0;
    int64_t cycle = std::max(net.sgdr_cycle, 1);
    int64_t mult = std::max(net.sgdr_mult, 1);
    // Skips the finished cycles. With sgdr_cycle 100, sgdr_mult 2 and b = 350, start goes 0, 100,
    // 300 and cycle 100, 200, 400, so the cosine is taken at 50/400 of a half turn. At b = 100 the
    // strict comparison stays in the first cycle, at its minimum rate.
    while (start + cycle < b) {
        start += cycle;
        cycle *= mult;
    }
    double span = static_cast<double>(net.learning_rate) - net.learning_rate_min;
    return static_cast<float>(net.learning_rate_min +
                              0.5 * span * (1.0 + std::cos(static_cast<double>(b - start) * 3.14159265 / cycle)));
}

float get_current_rate(network net) {
    int b = get_current_batch(net);
    double lr = net.learning_rate;
    // With burn_in 1000 and power 4, batch 500 gets 0.5^4 = 0.0625 of the full rate.
    if (b < net.burn_in) {
        float q = static_cast<float>(b) / static_cast<float>(net.burn_in);
        return static_cast<float>(lr * std::pow(static_cast<double>(q), static_cast<double>(net.power)));
    }
    switch (static_cast<learning_rate_policy>(net.policy)) {
    case POLICY_CONSTANT:
        return net.learning_rate;
    case POLICY_STEP: {
        int step = std::max(net.step, 1);
        // Integer division makes the rate a staircase: step 100, scale 0.1 and b = 250 give lr x
        // 0.1^2.
        return static_cast<float>(lr * std::pow(static_cast<double>(net.scale), b / step));
    }
    case POLICY_EXP:
        return static_cast<float>(lr * std::pow(static_cast<double>(net.gamma), b));
    case POLICY_POLY: {
        // Past max_batches the base would turn negative (a NaN under a fractional power): it stays at 0.
        float q = net.max_batches > 0 ? static_cast<float>(b) / static_cast<float>(net.max_batches) : 1.0f;
        float base = std::max(1.0f - q, 0.0f);
        return static_cast<float>(lr * std::pow(static_cast<double>(base), static_cast<double>(net.power)));
    }
    case POLICY_STEPS: {
        float rate = net.learning_rate;
        for (int i = 0; i < net.num_steps; ++i) {
            // Stopping at the first later step relies on steps being in ascending order; a step
            // equal to b already applies.
            if (net.steps[i] > b) break;
            rate *= net.scales[i];
        }
        return rate;
    }
    case POLICY_SIGMOID:
        return static_cast<float>(lr * (1.0 / (1.0 + std::exp(static_cast<double>(net.gamma) * (b - net.step)))));
    case POLICY_RANDOM:
        return static_cast<float>(
            lr * std::pow(static_cast<double>(random_uniform(0, 1)), static_cast<double>(net.power)));
    case POLICY_SGDR:
        return sgdr_rate(net, b);
    }
    std::fprintf(stderr, "Policy is weird!\n");
    return net.learning_rate;
}

int get_sequence_value(network net) {
    if (!net.sequential_subdivisions) return 1;
    return std::max(net.subdivisions / net.sequential_subdivisions, 1);
}

float get_current_seq_subdivisions(network net) {
    int b = get_current_batch(net);
    int value = net.initial_sequential_subdivisions;
    for (int i = 0; i < net.num_steps; ++i) {
        if (net.steps[i] > b) break;
        // Truncated after each factor: 3 halved twice goes 3, 1, 0, and the clamp below lifts that
        // 0 to 1.
        value = static_cast<int>(value * net.seq_scales[i]);
    }
    value = std::min(std::max(value, 1), std::max(net.subdivisions, 1));
    return static_cast<float>(value);
}
