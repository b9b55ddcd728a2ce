// Training steps and iterations: staged mini-batches through the forward and backward passes, one weight update
// per iteration, and the end-of-iteration bookkeeping (moving average of the weights, similar-filter rejection).
#include "network/network_train.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/random.h"
#include "core/utils.h"
#include "image/display_stubs.h"
#include "network/network.h"
#include "network/network_gpu.h"

namespace {

// Drives training from data rows to updated weights. Rows are copied into a staging mini-batch,
// each mini-batch runs through train_network_datum on the host or the GPU, and the gradients of
// several steps add up until an update consumes them. Only train_network_waitkey and its wrapper
// train_network close a full iteration: they advance the iteration counter, update the weights,
// then do the end-of-iteration work. The network is passed by value, but its counters are reached
// through pointers, so counting is seen by every holder of the record.
void require_at_least_one(const char *key, int value, const char *policy) {
    if (value < 1) config_error("[net] %s = %d: the %s policy needs a value of 1 or more", key, value, policy);
}

// The host update has the GPU update's gates (burn-in, dont_update, BN-only layers) inside update_network.
void update_weights(network net) {
    if (net.gpu_index < 0) {
        update_network(net);
        return;
    }
    update_network_gpu(net);
}

float host_step(network net, float *x, float *y) {
    *net.seen += static_cast<uint64_t>(net.batch);
    network_state state{};
    state.index = 0;
    state.net = net;
    state.input = x;
    state.truth = y;
    state.delta = nullptr;
    state.train = 1;
    forward_backward_network(net, state);
    return get_network_cost(net);
}

// Runs after the counter has advanced. With max_batches 10000 the average is first set up at
// iteration 5000, updated through 8999 and applied at exactly 9000; from 9001 on it is left alone.
void end_of_iteration(network net) {
    int iteration = *net.current_iteration;
    if (net.ema_alpha != 0 && iteration >= net.max_batches / 2) {
        if (!is_ema_initialized(net)) {
            ema_update(net, 0);
            std::printf(" EMA initialization \n");
        }
        if (iteration == net.max_batches - 1000) {
            ema_apply(net);
            std::printf(" ema_apply() \n");
        } else if (iteration < net.max_batches - 1000) {
            ema_update(net, net.ema_alpha);
            std::printf(" ema_update(), ema_alpha = %f \n", static_cast<double>(net.ema_alpha));
        }
    }
    // The test for a zero frequency must come before the modulo, which would otherwise divide by
    // zero. With max_batches 10000 and a frequency of 500, the last rejection is at 7000, since
    // 7500 is no longer below the limit.
    if (iteration < net.max_batches * 3 / 4 && net.weights_reject_freq != 0 && iteration % net.weights_reject_freq == 0)
        reject_similar_weights(net, 0.4f);
}

// Staging arrays for one mini-batch of d's rows: row `row` of d goes to batch slot `slot`.
struct staging {
    std::vector<float> x, y;
    data d;
    staging(network net, data source)
        : x(static_cast<std::size_t>(net.batch) * source.X.cols),
          y(static_cast<std::size_t>(net.batch) * source.y.cols), d(source) {}
    // Slots lie one after another: with 10 input columns, slot 2 starts at offset 20 of x. The
    // slot must be below net.batch, and both d.X and d.y must have the row.
    void take(int row, int slot) {
        std::copy(d.X.vals[row], d.X.vals[row] + d.X.cols, x.begin() + static_cast<std::ptrdiff_t>(slot) * d.X.cols);
        std::copy(d.y.vals[row], d.y.vals[row] + d.y.cols, y.begin() + static_cast<std::ptrdiff_t>(slot) * d.y.cols);
    }
    int random_row() const {
        // Without rows the modulo below would divide by zero.
        if (d.X.rows <= 0) QX_FATAL_AT("random training rows were asked of a data record without rows");
        return static_cast<int>(random_u32_strong() % static_cast<uint32_t>(d.X.rows));
    }
};

}  // namespace

void check_learning_rate_policy(network net) {
    switch (static_cast<learning_rate_policy>(net.policy)) {
    case POLICY_STEP: require_at_least_one("step", net.step, "step"); break;
    // get_current_rate would still return a number here: with max_batches 0 and a positive power
    // its poly rate is 0, so training would run without learning anything.
    case POLICY_POLY: require_at_least_one("max_batches", net.max_batches, "poly"); break;
    case POLICY_SGDR:
        require_at_least_one("sgdr_cycle", net.sgdr_cycle, "sgdr");
        require_at_least_one("sgdr_mult", net.sgdr_mult, "sgdr");
        break;
    case POLICY_CONSTANT:
    case POLICY_EXP:
    case POLICY_STEPS:
    case POLICY_SIGMOID:
    case POLICY_RANDOM: break;
    }
}

float train_network_datum(network net, float *x, float *y) {
    check_learning_rate_policy(net);
    float cost;
    if (net.gpu_index >= 0) {
        cost = train_network_datum_gpu(net, x, y);
    } else {
        cost = host_step(net, x, y);
    }
    if (*net.total_bbox > 0)
        std::fprintf(stderr, " total_bbox = %d, rewritten_bbox = %f %% \n", *net.total_bbox,
                     static_cast<double>(100 * static_cast<float>(*net.rewritten_bbox) / *net.total_bbox));
    return cost;
}

float train_network_waitkey(network net, data d, int flag) {
    check_learning_rate_policy(net);
    // The batch is tested first so that the modulo never sees a zero divisor. A record of 64 rows
    // with batch 16 gives 4 steps; 70 rows are refused rather than leaving a partial mini-batch.
    if (net.batch <= 0 || d.X.rows % net.batch != 0) {
        QX_FATAL_AT("Assertion failed: d.X.rows %% net.batch == 0 (%d rows, batch %d)", d.X.rows, net.batch);
    }
    int steps = d.X.rows / net.batch;
    staging s(net, d);
    float sum = 0;
    for (int i = 0; i < steps; ++i) {
        for (int b = 0; b < net.batch; ++b) s.take(i * net.batch + b, b);
        // Set on this function's own copy of the network, which the step below receives; the
        // caller's record keeps its old value.
        net.current_subdivision = i;
        sum += train_network_datum(net, s.x.data(), s.y.data());
        if (flag) wait_key_stub(5);
    }
    *net.current_iteration += 1;
    // The counter is raised before this update, so the update and end_of_iteration both see the
    // number of the iteration just finished.
    update_weights(net);
    end_of_iteration(net);
    return steps ? sum / (steps * net.batch) : 0.f;
}

float train_network(network net, data d) { return train_network_waitkey(net, d, 0); }

float train_network_sgd(network net, data d, int n) {
    staging s(net, d);
    float sum = 0;
    for (int i = 0; i < n; ++i) {
        // Rows are drawn with replacement, so one row can fill several slots of a mini-batch.
        for (int b = 0; b < net.batch; ++b) s.take(s.random_row(), b);
        net.current_subdivision = i;
        sum += train_network_datum(net, s.x.data(), s.y.data());
    }
    return n > 0 ? sum / (n * net.batch) : 0.f;
}

float train_network_random_batches(network net, data d, int n) {
    check_learning_rate_policy(net);
    // Each step hands the layers one data row: the network must process exactly one sample per pass.
    if (net.batch != 1) {
        QX_FATAL_AT("single-sample training steps need a network of batch 1, not %d", net.batch);
    }
    if (n > 0 && d.X.rows <= 0) QX_FATAL_AT("train_network_random_batches: the data record has no rows");
    float sum = 0;
    for (int i = 0; i < n; ++i) {
        // Two single-sample passes add their gradients before one update, hence the 2 * n in the
        // mean: 3 rounds average 6 costs.
        for (int j = 0; j < 2; ++j) {
            int r = static_cast<int>(random_u32_strong() % static_cast<uint32_t>(d.X.rows));
            // Counted before the update below, so that a fresh network's first round already learns.
            sum += host_step(net, d.X.vals[r], d.y.vals[r]);
        }
        // Called directly, not through update_weights, so the update stays on the host whatever
        // gpu_index says, matching host_step. *net.current_iteration is not advanced here.
        update_network(net);
    }
    return n > 0 ? sum / (2 * n) : 0.f;
}
