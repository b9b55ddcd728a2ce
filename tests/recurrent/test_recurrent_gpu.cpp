// The device passes of [rnn], [gru] and [lstm] under the host back end against the host passes: two training
// passes in a row (outputs, caller deltas and parameter gradients), the update, and an inference pass, also with
// the threads of every block run reversed or shuffled and the shared-memory race check on.
#include "test_gpu_twin_util.h"

#if QX_GPU_HOST
#include <algorithm>
#include <cmath>

#include "gpu/host/testing.h"
#include "gpu/quil_cuda.h"
#include "layers/connected_layer.h"
#include "layers/convolutional/convolutional_layer.h"
#include "recurrent_fixture.h"

namespace {
namespace qxt_recurrent_test_recurrent_gpu {

using qxr::RecurrentCase;

::testing::AssertionResult near(const char *what, const std::vector<float> &a, const std::vector<float> &b) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << what << ": sizes differ";
    // The tolerance is absolute up to a magnitude of 1 and relative above it: 50 may differ by
    // 5e-4, 0.1 by 1e-5. The test is written as a negated <= so that a NaN on either side counts
    // as a difference.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(std::fabs(a[i] - b[i]) <= 1e-5f * std::max(1.f, std::fabs(a[i]))))
            return ::testing::AssertionFailure() << what << " " << i << ": " << a[i] << " vs " << b[i];
    return ::testing::AssertionSuccess();
}

std::vector<float> pull(const float *p, std::size_t n) {
    std::vector<float> v(n);
    cuda_pull_array(const_cast<float *>(p), v.data(), n);
    return v;
}

std::vector<float> host_updates(const layer &l) {
    std::vector<float> v;
    for (const qxr::Param &p : qxr::params_of(l)) v.push_back(*p.update);
    return v;
}

std::vector<float> device_params(const layer &l, bool updates) {
    // params_of points into host arrays, and these do not show the device's values until each
    // inner layer has been pulled. The outer kind decides whether the inner layers are
    // convolutional or connected, and so which pull fits.
    for (layer *in : qxr::inner_layers(l)) {
        if (l.type == LAYER_CRNN || l.type == LAYER_CONV_LSTM) pull_convolutional_layer(*in);
        else pull_connected_layer(*in);
    }
    std::vector<float> v;
    for (const qxr::Param &p : qxr::params_of(l)) v.push_back(updates ? *p.update : *p.value);
    return v;
}

// fill_state writes host arrays, so a gated layer's state must be copied over before its first
// device pass. The GRU carries one array, the LSTM kinds two; for the RNN kinds nothing is pushed.
void push_state(const layer &l) {
    const std::size_t n = static_cast<std::size_t>(l.outputs) * l.batch;
    if (l.type == LAYER_GRU) cuda_push_array(l.state_gpu, l.state, n);
    if (l.type == LAYER_LSTM || l.type == LAYER_CONV_LSTM) {
        cuda_push_array(l.hidden_state_gpu, l.hidden_state, n);
        cuda_push_array(l.cell_state_gpu, l.cell_state, n);
    }
}

void compare_passes(const RecurrentCase &c) {
    layer host = qxr::build_layer(c), dev = qxr::build_layer(c, true);
    qxr::fill_params(host, 31);
    // Copied, not seeded again, so both layers start from the very same parameters.
    qxr::copy_params(host, dev);
    qxr::fill_state(host, 12);
    qxr::fill_state(dev, 12);
    push_state(dev);
    // The second pass starts from the state the first one left, so an error in what the device
    // carries over shows here even when the first outputs agree.
    for (unsigned pass = 0; pass < 2; ++pass) {
        const std::vector<float> x = qxr::seeded(qxr::input_count(host), 40 + pass, -1, 1);
        const std::vector<float> r = qxr::seeded(qxr::output_count(host), 50 + pass, -.9f, .9f);
        const std::vector<float> dx_host = qxr::train_pass(host, x, r, .25f);
        const std::vector<float> dx_dev = qxr::device_pass(dev, x, r);
        EXPECT_TRUE(near("output", std::vector<float>(host.output, host.output + qxr::output_count(host)),
                         pull(dev.output_gpu, qxr::output_count(dev))));
        EXPECT_TRUE(near("caller delta", dx_host, dx_dev));
        EXPECT_TRUE(near("gradient", host_updates(host), device_params(dev, true)));
    }
    // Both updates get the same arguments and follow gradients already compared, so a difference
    // in the values below points to the update itself.
    host.update(host, 4, .1f, .9f, .001f);
    dev.update_gpu(dev, 4, .1f, .9f, .001f, 1);
    std::vector<float> values;
    for (const qxr::Param &p : qxr::params_of(host)) values.push_back(*p.value);
    EXPECT_TRUE(near("parameters", values, device_params(dev, false)));
    const std::vector<float> x = qxr::seeded(qxr::input_count(host), 60, -1, 1);
    // workspace_size is in bytes. The extra element makes up for the rounded-down division and
    // keeps the buffer non-empty when the layer needs no workspace: 10 bytes give 2 + 1 floats.
    gpu_twin::DeviceVector in(x), work(dev.workspace_size / sizeof(float) + 1);
    // train stays 0, so this is an inference pass. It uses the updated parameters and the state
    // left by two training passes.
    network_state s{};
    s.input = in.get();
    s.workspace = work.get();
    dev.forward_gpu(dev, s);
    EXPECT_TRUE(near("inference", qxr::forward(host, x, 0), pull(dev.output_gpu, qxr::output_count(dev))));
    free_layer(host);
    free_layer(dev);
}

class RecurrentGpu : public gpu_twin::GpuTwinTest, public ::testing::WithParamInterface<RecurrentCase> {};

TEST_P(RecurrentGpu, MatchesHostPasses) {
    // The race count is a running total, so the test compares it with its value at the start and
    // not with 0.
    const unsigned long long races = gpu_host::races_found();
    compare_passes(GetParam());
    // Kernels whose result depends on the order in which a block's threads run can pass in the
    // default order, so the whole comparison is repeated in two others. The race check is switched
    // on just for the last one.
    gpu_host::set_thread_order(gpu_host::ThreadOrder::reversed);
    compare_passes(GetParam());
    gpu_host::set_thread_order(gpu_host::ThreadOrder::shuffled, 7);
    gpu_host::set_race_check(true);
    compare_passes(GetParam());
    EXPECT_EQ(gpu_host::races_found(), races);
}

// The three builders set the fields their kind varies and leave the remaining ones at the defaults
// of RecurrentCase.
RecurrentCase rnn(const char *name, int log, int shortcut) {
    RecurrentCase c{name, LAYER_RNN, 3};
    c.activation = TANH;
    c.log = log;
    c.shortcut = shortcut;
    return c;
}

RecurrentCase crnn(const char *name, int shortcut) {
    RecurrentCase c{name, LAYER_CRNN, 3};
    c.activation = LEAKY;
    c.shortcut = shortcut;
    return c;
}

RecurrentCase conv_lstm(const char *name, int peephole, ACTIVATION cell) {
    RecurrentCase c{name, LAYER_CONV_LSTM, 3};
    c.peephole = peephole;
    c.cell = cell;
    return c;
}

// The names become part of the test names, so they must be unique and use letters, digits and
// underscores. The one-step cases cover a pass whose first step is also its last.
INSTANTIATE_TEST_SUITE_P(Kinds, RecurrentGpu,
                         ::testing::Values(rnn("rnn", 0, 0), rnn("rnn_logistic_self_shortcut", 1, 1),
                                           RecurrentCase{"gru", LAYER_GRU, 3},
                                           RecurrentCase{"gru_one_step", LAYER_GRU, 1},
                                           RecurrentCase{"lstm", LAYER_LSTM, 3}, crnn("crnn", 0),
                                           crnn("crnn_shortcut", 1), conv_lstm("conv_lstm", 0, TANH),
                                           conv_lstm("conv_lstm_peephole_leaky", 1, LEAKY),
                                           RecurrentCase{"lstm_one_step", LAYER_LSTM, 1}),
                         [](const ::testing::TestParamInfo<RecurrentCase> &info) { return info.param.name; });

}  // namespace qxt_recurrent_test_recurrent_gpu
}  // namespace
#endif
