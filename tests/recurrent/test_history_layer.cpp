// The [history] layer on worked examples: the window of past inputs across steps and calls, one step a call with
// several rows, history 1, the gradient of the newest block only (added to the caller's), on the host and on
// the device of the host back end.
#include <gtest/gtest.h>

#include <vector>

#include "gpu/quil_cuda.h"
#include "recurrent/history_layer.h"
#include "test_gpu_twin_util.h"

namespace {
namespace qxt_recurrent_test_history_layer {

using Rows = std::vector<float>;

// Runs the same worked examples through the host and the device path of a history layer, as the
// bool test parameter selects. make() sets the global device index just for the construction and
// puts the old one back; run() then feeds one call's input and copies the whole output to the
// host, and prev_state() does the same for the carried window. That window lives in the layer, so
// calls on one layer depend on their order, and each case starts with a new layer.
layer make(bool gpu, int batch, int history, int steps) {
    const int saved = current_gpu_index.load();
    if (gpu) cuda_set_device(0);
    else current_gpu_index.store(-1);
    ::testing::internal::CaptureStderr();
    layer l = make_history_layer(batch, 1, 1, 1, history, steps, 1);
    ::testing::internal::GetCapturedStderr();
    current_gpu_index.store(saved);
    return l;
}

std::vector<float> run(const layer &l, bool gpu, const std::vector<float> &x) {
    network_state s{};
    s.train = 1;
    // batch counts the rows of all steps here, so this covers the whole call: history 3 with 2
    // rows of one value gives 3 * 2 = 6.
    const std::size_t n = static_cast<std::size_t>(l.outputs) * l.batch;
    if (!gpu) {
        s.input = const_cast<float *>(x.data());
        l.forward(l, s);
        return std::vector<float>(l.output, l.output + n);
    }
    float *in = cuda_make_array(const_cast<float *>(x.data()), x.size());
    // The device path needs a device pointer here. The array is freed after the forward, which
    // still reads it.
    s.input = in;
    l.forward_gpu(l, s);
    std::vector<float> out(n);
    cuda_pull_array(l.output_gpu, out.data(), n);
    cuda_free(in);
    return out;
}

std::vector<float> prev_state(const layer &l, bool gpu) {
    // The window covers one step's rows, hence the division: 3 outputs * 2 rows / 2 steps = 3
    // values.
    const std::size_t n = static_cast<std::size_t>(l.outputs) * l.batch / l.steps;
    std::vector<float> v(n);
    if (gpu) cuda_pull_array(l.prev_state_gpu, v.data(), n);
    else v.assign(l.prev_state_cpu, l.prev_state_cpu + n);
    return v;
}

// batch / steps is the number of independent streams. Entry i of inputs and outputs belongs to
// call i on the same layer.
struct HistoryCase {
    const char *name;
    int batch, history, steps;
    std::vector<Rows> inputs, outputs;  // per call
};

class HistoryLayer : public ::testing::TestWithParam<bool> {};

TEST_P(HistoryLayer, WorkedExamples) {
    const bool gpu = GetParam();
    // Blocks run from newest to oldest. With two steps and history 3, inputs 1, 2 give {1, 0, 0}
    // and {2, 1, 0}, and the next call continues with {3, 2, 1}. With one step a call, the second
    // call starts from an empty window and gives {3, 0, 0}. With two streams, rows 0 and 2 belong
    // to the first, so 3 is followed by 1, not by 2.
    const HistoryCase cases[] = {
        {"two steps, history 3", 2, 3, 2, {{1, 2}, {3, 4}}, {{1, 0, 0, 2, 1, 0}, {3, 2, 1, 4, 3, 2}}},
        {"one step, two rows", 2, 3, 1, {{1, 2}, {3, 4}}, {{1, 0, 0, 2, 0, 0}, {3, 0, 0, 4, 0, 0}}},
        {"history 1", 4, 1, 2, {{1, 2, 3, 4}}, {{1, 2, 3, 4}}},
        {"two streams", 4, 2, 2, {{1, 2, 3, 4}, {5, 6, 7, 8}}, {{1, 0, 2, 0, 3, 1, 4, 2}, {5, 3, 6, 4, 7, 5, 8, 6}}},
    };
    for (const HistoryCase &c : cases) {
        layer l = make(gpu, c.batch, c.history, c.steps);
        for (std::size_t call = 0; call < c.inputs.size(); ++call)
            EXPECT_EQ(run(l, gpu, c.inputs[call]), c.outputs[call]) << c.name << ", call " << call;
        free_layer(l);
    }
    layer l = make(gpu, 2, 3, 2);
    run(l, gpu, {1, 2});
    // After inputs 1 and 2 the window equals the last step's output row, ready for the next call
    // to shift.
    EXPECT_EQ(prev_state(l, gpu), (Rows{2, 1, 0}));
    free_layer(l);
}

// The newest block's gradient is added to what the caller's delta holds; the older blocks' is not passed on.
TEST_P(HistoryLayer, BackwardAddsNewestBlock) {
    const bool gpu = GetParam();
    layer l = make(gpu, 2, 3, 2);
    // Two rows of three blocks, newest first: the newest gradients are 1 and 4, so the caller's 10
    // and 20 become 11 and 24.
    const Rows delta = {1, 2, 3, 4, 5, 6}, caller = {10, 20};
    Rows got;
    network_state s{};
    s.train = 1;
    if (gpu) {
        cuda_push_array(l.delta_gpu, delta.data(), delta.size());
        float *d = cuda_make_array(const_cast<float *>(caller.data()), caller.size());
        s.delta = d;
        l.backward_gpu(l, s);
        got.resize(2);
        // The sum is left in the device array d, so it has to be pulled before d is freed.
        cuda_pull_array(d, got.data(), 2);
        cuda_free(d);
    } else {
        std::copy(delta.begin(), delta.end(), l.delta);
        got = caller;
        s.delta = got.data();
        l.backward(l, s);
    }
    EXPECT_EQ(got, (Rows{11, 24}));
    free_layer(l);
}

// The generator names the two runs cpu and gpu in place of the bare bool values.
INSTANTIATE_TEST_SUITE_P(Paths, HistoryLayer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "gpu" : "cpu"; });

TEST(HistoryLayerDeathTest, BadSizesAreConfigurationErrors) {
    current_gpu_index.store(-1);
    // Each call breaks one argument: a history of 0, then 3 rows over 2 steps, then an image side
    // of 0.
    EXPECT_EXIT(make_history_layer(2, 1, 1, 1, 0, 1, 1), ::testing::ExitedWithCode(1), "history_size = 0");
    EXPECT_EXIT(make_history_layer(3, 1, 1, 1, 2, 2, 1), ::testing::ExitedWithCode(1),
                "not a whole number of time_steps = 2");
    EXPECT_EXIT(make_history_layer(2, 0, 1, 1, 2, 1, 1), ::testing::ExitedWithCode(1), "is empty");
}

}  // namespace qxt_recurrent_test_history_layer
}  // namespace
