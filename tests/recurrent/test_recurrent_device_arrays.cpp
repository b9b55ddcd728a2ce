// The device arrays of the recurrent kinds start at zero like their host twins (new device memory is not zero:
// the host back end fills it with 0xff bytes), at construction and after a resize, so that a first device
// forward reads a zero state.
#include "test_gpu_twin_util.h"

#if QX_GPU_HOST
#include <vector>

#include "recurrent/conv_lstm_layer.h"
#include "recurrent/crnn_layer.h"
#include "recurrent/history_layer.h"
#include "recurrent_fixture.h"

namespace {
namespace qxt_recurrent_test_recurrent_device_arrays {

using qxr::RecurrentCase;

void expect_zero(const char *what, const float *device, std::size_t n) {
    std::vector<float> v(n, 1.f);
    cuda_pull_array(const_cast<float *>(device), v.data(), n);
    EXPECT_EQ(v, std::vector<float>(n, 0.f)) << what;
}

// The carried state and the arrays a first backward reads.
void expect_state_zero(const layer &l) {
    const std::size_t n = static_cast<std::size_t>(l.outputs) * l.batch;
    if (l.type == LAYER_RNN || l.type == LAYER_CRNN) {
        expect_zero("state", l.state_gpu, static_cast<std::size_t>(l.hidden) * l.batch * (l.steps + 1));
        return;
    }
    if (l.type == LAYER_GRU) {
        expect_zero("state", l.state_gpu, n);
        expect_zero("prev_state", l.prev_state_gpu, n);
        return;
    }
    expect_zero("hidden_state", l.hidden_state_gpu, n);
    expect_zero("cell_state", l.cell_state_gpu, n);
    expect_zero("cell_grad_carry", l.cell_grad_carry_gpu, n);
    expect_zero("output", l.output_gpu, n * l.steps);
}

class RecurrentDeviceArrays : public gpu_twin::GpuTwinTest {};

TEST_F(RecurrentDeviceArrays, StartAtZero) {
    RecurrentCase conv_lstm{"conv_lstm", LAYER_CONV_LSTM, 2};
    conv_lstm.peephole = 1;
    for (const RecurrentCase &c : {RecurrentCase{"rnn", LAYER_RNN, 2}, RecurrentCase{"gru", LAYER_GRU, 2},
                                   RecurrentCase{"lstm", LAYER_LSTM, 2}, RecurrentCase{"crnn", LAYER_CRNN, 2},
                                   conv_lstm}) {
        layer l = qxr::build_layer(c, true);
        SCOPED_TRACE(c.name);
        expect_state_zero(l);
        if (c.type == LAYER_CRNN) resize_crnn_layer(&l, 3, 3);
        if (c.type == LAYER_CONV_LSTM) resize_conv_lstm_layer(&l, 3, 3);
        expect_state_zero(l);
        free_layer(l);
    }
    cuda_set_device(0);
    ::testing::internal::CaptureStderr();
    layer history = make_history_layer(4, 1, 1, 2, 3, 2, 1);
    ::testing::internal::GetCapturedStderr();
    expect_zero("history", history.prev_state_gpu, static_cast<std::size_t>(history.outputs) * history.batch);
    free_layer(history);
    current_gpu_index.store(-1);
}

}  // namespace qxt_recurrent_test_recurrent_device_arrays
}  // namespace
#endif
