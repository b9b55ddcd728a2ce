// A network of [rnn], [gru] and [lstm] trained on the host GPU back end against the same network on the CPU path:
// the losses of several training steps (carried state included) and the prediction after them.
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <cmath>
#include <string>
#include <vector>

#include "gpu/host/testing.h"
#include "gpu/quil_cuda.h"
#include "network/network.h"
#include "network/network_gpu.h"
#include "network/network_train.h"
#include "network/parser.h"
#include "network/weights.h"
#include "recurrent_fixture.h"
#include "test_network_util.h"

namespace {
namespace qxt_recurrent_test_recurrent_network_gpu {

// One set of weights is saved from a seed network and loaded into two more built from this text,
// one on the CPU path and one on device 0, so their random initial weights cannot differ. Both
// then take the same four batches, and the loss is compared at each step before a final prediction
// is compared. The order matters: each loss depends on the updates and the carried state of the
// steps before it.
const char *kCfg = "[net]\nbatch=2\ntime_steps=3\ninputs=5\nlearning_rate=0.1\nmomentum=0.9\ndecay=0.0005\n"
                   "[rnn]\nhidden=6\noutput=6\nactivation=tanh\nshortcut=1\n[gru]\noutput=6\n[lstm]\noutput=6\n"
                   "[connected]\noutput=5\nactivation=linear\n[softmax]\n";

network build_on(int device, const std::string &weights) {
    // The device is chosen before the text is parsed, so the network is built under it; a negative
    // number sets the index to -1 for the CPU path.
    if (device >= 0) cuda_set_device(device);
    else current_gpu_index = -1;
    const std::string path = qxtest::write_file("recurrent_gpu.cfg", kCfg);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    network net = parse_network_cfg_custom(path.c_str(), 0, 0);
    if (!weights.empty()) load_weights(&net, weights.c_str());
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return net;
}

class RecurrentNetworkGpu : public ::testing::Test {
protected:
    void SetUp() override {
        // The device index is a global that build_on changes, so it is saved here and put back in
        // TearDown after the host back end is reset.
        saved_ = current_gpu_index.load();
        gpu_host::reset_for_tests();
    }
    void TearDown() override {
        gpu_host::reset_for_tests();
        current_gpu_index = saved_;
    }
    int saved_ = -1;
};

TEST_F(RecurrentNetworkGpu, TrainingMatchesCpu) {
    network seed = build_on(-1, "");
    const std::string weights = qxtest::temp_dir() + "/recurrent_gpu.weights";
    testing::internal::CaptureStderr();
    save_weights(seed, weights.c_str());
    testing::internal::GetCapturedStderr();
    free_network(seed);
    network cpu = build_on(-1, weights), gpu = build_on(0, weights);
    const size_t rows = static_cast<size_t>(cpu.batch);
    for (int i = 0; i < 4; ++i) {
        std::vector<float> x = qxr::seeded(rows * 5, 70 + i, 0, 1), y(rows * 5, 0);
        // One-hot targets that shift by one class per step: row 5 has class 0 at step 0 and class
        // 1 at step 1.
        for (size_t r = 0; r < rows; ++r) y[r * 5 + (r + i) % 5] = 1;
        testing::internal::CaptureStdout();
        const float cpu_loss = train_network_datum(cpu, x.data(), y.data());
        update_network(cpu);
        const float gpu_loss = train_network_datum(gpu, x.data(), y.data());
        update_network_gpu(gpu);
        testing::internal::GetCapturedStdout();
        // Step 0 compares forward passes from equal weights; from step 1 on, a wrong gradient or
        // update shows too. The bound is relative: a loss of 10 allows 1e-3.
        EXPECT_NEAR(gpu_loss, cpu_loss, 1e-4 * std::fabs(cpu_loss)) << "step " << i;
    }
    std::vector<float> x = qxr::seeded(rows * 5, 90, 0, 1);
    const float *c = network_predict(cpu, x.data());
    // Copied out of the network's own output before the other network runs.
    const std::vector<float> expected(c, c + rows * 5);
    const float *g = network_predict(gpu, x.data());
    for (size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(g[k], expected[k], 1e-4) << k;
    free_network(cpu);
    free_network(gpu);
}

}  // namespace qxt_recurrent_test_recurrent_network_gpu
}  // namespace
#endif
