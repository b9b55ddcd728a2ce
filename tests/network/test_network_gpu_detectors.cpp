// The benchmark detectors (bench/side_by_side: two heads at 416 x 416 with route groups; three heads at 512 x 512
// with mish, residual shortcuts and spatial pyramid pooling) predict on an emulated device as on the CPU, plainly
// and through a captured graph, with the same weights.
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gpu/host/testing.h"
#include "gpu/quil_cuda.h"
#include "network/network.h"
#include "network/parser.h"
#include "network/weights.h"
#include "test_network_util.h"
#include "test_asan.h"

namespace {
namespace qxt_network_test_network_gpu_detectors {

const std::string kBench = QX_TEST_DATA_DIR "/../../bench/side_by_side/";

template <typename F>
void quietly(F &&f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
}

network build_on(int device, const std::string &cfg) {
    if (device >= 0) cuda_set_device(device);
    else current_gpu_index = -1;
    network net{};
    quietly([&] { net = parse_network_cfg_custom(cfg.c_str(), 1, 0); });
    return net;
}

// Weights of the scale a trained detector has: small filters, batch-norm statistics near their usual range, so that
// the activations neither vanish nor overflow through dozens of layers.
std::string seeded_weights(network cpu, const std::string &name) {
    unsigned state = 2024;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return static_cast<float>((state >> 9) & 0xffff) / 65536.0f - 0.5f;
    };
    for (int i = 0; i < cpu.n; ++i) {
        layer &l = cpu.layers[i];
        const float spread = l.nweights > 0 ? 2.0f / std::sqrt(static_cast<float>(l.nweights / std::max(l.n, 1))) : 0;
        for (int k = 0; l.weights && k < l.nweights; ++k) l.weights[k] = spread * next();
        for (int k = 0; l.biases && k < l.n; ++k) l.biases[k] = 0.1f * next();
        for (int k = 0; l.scales && k < l.n; ++k) l.scales[k] = 1 + 0.2f * next();
        for (int k = 0; l.rolling_mean && k < l.n; ++k) l.rolling_mean[k] = 0.1f * next();
        for (int k = 0; l.rolling_variance && k < l.n; ++k) l.rolling_variance[k] = 1 + 0.5f * next();
    }
    const std::string path = qxtest::temp_dir() + "/" + name;
    quietly([&] { save_weights(cpu, path.c_str()); });
    return path;
}

// Every head's input (the layers the heads read) as the host sees it after a prediction.
std::vector<std::vector<float>> head_outputs(network net, bool device) {
    std::vector<std::vector<float>> out;
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        if (l.type != LAYER_VORN) continue;
        const layer &in = net.layers[i - 1];
        std::vector<float> v(static_cast<std::size_t>(in.outputs) * in.batch);
        if (device) cuda_pull_array(in.output_gpu, v.data(), v.size());
        else std::copy(in.output, in.output + v.size(), v.begin());
        out.push_back(std::move(v));
    }
    return out;
}

class BenchmarkDetectorsOnTheDevice : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        saved_ = current_gpu_index.load();
        gpu_host::reset_for_tests();
    }
    void TearDown() override {
        gpu_host::reset_for_tests();
        current_gpu_index = saved_;
    }
    int saved_ = -1;
};

TEST_P(BenchmarkDetectorsOnTheDevice, PredictLikeTheCpuPlainlyAndThroughTheGraph) {
    const std::string cfg = kBench + GetParam();
    network cpu = build_on(-1, cfg);
    const std::string weights = seeded_weights(cpu, std::string(GetParam()) + ".weights");
    network plain = build_on(0, cfg), graphed = build_on(0, cfg);
    graphed.use_cuda_graph = 1;
    quietly([&] {
        load_weights(&plain, weights.c_str());
        load_weights(&graphed, weights.c_str());
    });
    std::vector<float> x(static_cast<std::size_t>(cpu.w) * cpu.h * cpu.c);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;

    current_gpu_index = -1;
    network_predict(cpu, x.data());
    const auto want = head_outputs(cpu, false);
    ASSERT_FALSE(want.empty());
    cuda_set_device(0);
    network_predict(plain, x.data());
    const auto got = head_outputs(plain, true);
    std::vector<std::vector<float>> replay;
    for (int call = 0; call < 2; ++call) {  // the capturing call, then a replay
        quietly([&] { network_predict(graphed, x.data()); });
        replay = head_outputs(graphed, true);
        ASSERT_EQ(replay, got) << "graph call " << call;
    }
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t h = 0; h < want.size(); ++h) {
        float largest = 0;
        for (float v : want[h]) largest = std::max(largest, std::fabs(v));
        ASSERT_GT(largest, 0.f);
        float worst = 0;
        for (std::size_t k = 0; k < want[h].size(); ++k) worst = std::max(worst, std::fabs(got[h][k] - want[h][k]));
        EXPECT_LE(worst, 1e-4f * largest) << "head " << h << ": largest value " << largest;
    }
    current_gpu_index = -1;
    free_network(cpu);
    cuda_set_device(0);
    free_network(plain);
    free_network(graphed);
}

// Under AddressSanitizer every emulated thread's access is checked: the large detector (about 50 GFLOP a pass,
// three passes) would take many minutes there; its kinds (mish, residual shortcuts, pyramid max-pools) are in the
// layer tests, which run under the sanitizers too. The plain build runs both detectors.
#ifdef QX_TEST_ASAN
INSTANTIATE_TEST_SUITE_P(Cfgs, BenchmarkDetectorsOnTheDevice, ::testing::Values("detect416_groups.cfg"));
#else
INSTANTIATE_TEST_SUITE_P(Cfgs, BenchmarkDetectorsOnTheDevice,
                         ::testing::Values("detect416_groups.cfg", "detect512_mish_spp.cfg"));
#endif

}  // namespace qxt_network_test_network_gpu_detectors
}  // namespace
#endif
