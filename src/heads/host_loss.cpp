// The host side of the heads whose training loss runs on the host while their forward pass runs on the device.
#include "heads/host_loss.h"

#include <cstring>

#include "gpu/quil_cuda.h"

network_state host_loss_state(const layer &l, const network_state &state, float *input, std::vector<float> &truth) {
    // Copies the record, so redirecting its pointers leaves the caller's state unchanged.
    network_state host = state;
    host.input = input;
    host.delta = nullptr;
    host.truth = nullptr;
    if (state.truth) {
        truth.resize(static_cast<size_t>(l.batch) * l.truths);
        cuda_pull_array(state.truth, truth.data(), truth.size());
        host.truth = truth.data();
    }
    return host;
}

void run_host_loss(const layer &l, const network_state &state, void (*loss)(const layer &, const network_state &)) {
    const size_t values = static_cast<size_t>(l.batch) * l.outputs;
    cuda_pull_array(l.output_gpu, l.output, values);
    // Owns the labels that host.truth points to, so it has to outlive the loss call.
    std::vector<float> truth;
    const network_state host = host_loss_state(l, state, l.output, truth);
    // Cleared because a loss may add to the deltas or take a nonzero one as already set.
    std::memset(l.delta, 0, values * sizeof(float));
    loss(l, host);
    cuda_push_array(l.delta_gpu, l.delta, values);
}

double sum_of_squares(const float *x, size_t n) {
    double part[4] = {0, 0, 0, 0};
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (size_t k = 0; k < 4; ++k) part[k] += static_cast<double>(x[i + k]) * x[i + k];
    // The last n % 4 values go to the first sum: for n = 10 two blocks cover eight and two remain.
    for (; i < n; ++i) part[0] += static_cast<double>(x[i]) * x[i];
    return (part[0] + part[1]) + (part[2] + part[3]);
}
