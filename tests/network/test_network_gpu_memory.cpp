// The device side of a built network: the memory plan under optimized_memory, the device pointer tables, the
// weights file on a GPU network, and the maintenance operations that must keep the device copies current.
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <cmath>
#include <string>
#include <vector>

#include "gpu/host/testing.h"
#include "gpu/quil_cuda.h"
#include "layers/shortcut_layer.h"
#include "network/gpu_probe_net.h"
#include "network/network.h"
#include "network/network_gpu.h"
#include "network/network_memory.h"
#include "network/parser.h"
#include "network/weights.h"
#include "core/utils.h"
#include "test_network_util.h"

namespace {
namespace qxt_network_test_network_gpu_memory {

// Builds small networks from cfg text on device 0 of the host-run CUDA runtime, then checks what
// the build left on the device, by pulling arrays back to the host or comparing pointers. The side
// a network is built for follows the process-wide current_gpu_index: a test sets it to -1 for a
// CPU network and calls cuda_set_device(0) to return. Tests that mix both sides select a network's
// own side again before freeing it. The fixture resets the runtime around each test, so
// allocations and call counts do not carry over.
class NetworkGpuMemory : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = current_gpu_index.load();
        gpu_host::reset_for_tests();
        cuda_set_device(0);
    }
    void TearDown() override {
        gpu_host::reset_for_tests();
        // Tests here leave the index at 0 or -1; without this, later tests in the same process
        // would build for a side they did not choose.
        current_gpu_index = saved_;
    }
    int saved_ = -1;
};

// A batch of 0 leaves the cfg's own batch in force, while 1 overrides it and gives an inference
// build. googletest allows one capture per stream at a time, so a caller must not be capturing
// when it calls this, nor when it calls free_quietly.
network build_quietly(const std::string &name, const std::string &cfg, int batch = 0) {
    const std::string path = qxtest::write_file(name, cfg);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    network net = parse_network_cfg_custom(path.c_str(), batch, 0);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return net;
}

// The network is passed by value, so the caller's copy still holds the freed pointers afterwards
// and must not be read.
void free_quietly(network net) {
    testing::internal::CaptureStdout();
    free_network(net);
    testing::internal::GetCapturedStdout();
}

// Layer 0 is read by the route (keeps its gradient), layers 1 to 3 share one, the dropout works in place on
// layer 3's arrays, the cost layer keeps its own. The largest shared gradient is layer 3's: 8 x 8 x 8 x batch 2.
std::string planned_cfg(int level) {
    // The route is layer 2, so layers=-2 names layer 0. Counted in floats over the batch of 2,
    // layer 0 has 8 x 8 x 4 x 2 = 512 outputs, layer 1 has 256 and layer 3 has 1024, which sets
    // the shared size.
    return "[net]\nbatch=2\nwidth=8\nheight=8\nchannels=3\noptimized_memory=" + std::to_string(level) +
           "\n"
           "[convolutional]\nfilters=4\nsize=3\npad=1\nactivation=leaky\n"
           "[convolutional]\nfilters=2\nsize=1\nactivation=leaky\n"
           "[route]\nlayers=-2\n"
           "[convolutional]\nfilters=8\nsize=1\nactivation=leaky\n"
           "[dropout]\nprobability=0.5\n"
           "[cost]\n";
}

// Copies n floats to the host first, so the device array must hold at least n. A NaN counts as
// non-zero, and n = 0 gives true.
bool all_zero(const float *device, std::size_t n) {
    for (float v : pull(device, n))
        if (v != 0) return false;
    return true;
}

// The parameter is the optimized_memory level written into the cfg.
class NetworkGpuMemoryLevels : public NetworkGpuMemory, public ::testing::WithParamInterface<int> {};

TEST_P(NetworkGpuMemoryLevels, LayersWithoutTheirOwnGradientShareOneZeroedDeviceBuffer) {
    const int level = GetParam();
    network net = build_quietly("planned.cfg", planned_cfg(level));
    const std::size_t shared = 8 * 8 * 8 * 2;
    EXPECT_EQ(net.max_delta_gpu_size, shared);
    // Stops the test on null, since the pointer comparisons below would otherwise pass with null
    // on both sides.
    ASSERT_NE(net.shared_delta_gpu, nullptr);
    EXPECT_TRUE(all_zero(net.shared_state_delta_gpu, shared));
    for (int i : {1, 2, 3}) EXPECT_EQ(net.layers[i].delta_gpu, net.shared_delta_gpu) << "layer " << i;
    EXPECT_EQ(net.layers[4].delta_gpu, net.layers[3].delta_gpu) << "the in-place layer follows its predecessor";
    for (int i : {0, 5}) {
        const layer &l = net.layers[i];
        ASSERT_NE(l.delta_gpu, nullptr) << "layer " << i;
        EXPECT_NE(l.delta_gpu, net.shared_delta_gpu) << "layer " << i;
        // Zeroed content is checked at levels 1 and 2 only; at level 3 these gradients lie in the
        // pinned pool and their content is left open. outputs counts one image, hence the factor
        // batch.
        if (level < 3) {
            EXPECT_TRUE(all_zero(l.delta_gpu, static_cast<std::size_t>(l.outputs) * l.batch)) << i;
        }
    }
    // A snapshot taken while the network is alive; the state after freeing has to be asked for
    // again. Level 3 must meet both conditions that follow.
    const pinned_pool_state pool = get_pinned_pool_state();
    if (level >= 2) {
        EXPECT_GE(pool.block_count, 8u) << "the pinned pool is reserved for level 2 and above";
    }
    if (level >= 3) {
        EXPECT_GT(pool.fill, 0u) << "kept gradients come from the pinned pool";
    }
    free_quietly(net);
    // Holds because this is the only live network; a second one still using the pool would keep
    // its blocks reserved.
    EXPECT_EQ(get_pinned_pool_state().block_count, 0u) << "the last network using the pool releases it";
}

INSTANTIATE_TEST_SUITE_P(Levels, NetworkGpuMemoryLevels, ::testing::Values(1, 2, 3));

TEST_F(NetworkGpuMemory, ResizeGrowsTheSharedGradientAndPointsTheLayersAtIt) {
    network net = build_quietly("grow.cfg", planned_cfg(1));
    testing::internal::CaptureStderr();
    // Doubling both sides takes the largest shared gradient from 1024 to 4096 floats, so the
    // buffer of the first build is too small and the layers' pointers to it must be renewed.
    resize_network(&net, 16, 16);
    testing::internal::GetCapturedStderr();
    const std::size_t shared = 16 * 16 * 8 * 2;
    EXPECT_EQ(net.max_delta_gpu_size, shared);
    EXPECT_TRUE(all_zero(net.shared_delta_gpu, shared));
    for (int i : {1, 2, 3}) EXPECT_EQ(net.layers[i].delta_gpu, net.shared_delta_gpu) << "layer " << i;
    EXPECT_EQ(net.layers[4].delta_gpu, net.shared_delta_gpu);
    const layer &kept = net.layers[0];
    ASSERT_NE(kept.delta_gpu, nullptr);
    EXPECT_NE(kept.delta_gpu, net.shared_delta_gpu) << "a kept gradient stays the layer's own";
    // Probes the last element: 16 x 16 x 4 x 2 = 2048 floats, so index 2047. An array left at the
    // old 512 floats would end long before it.
    EXPECT_TRUE(gpu_host::is_device_side(kept.delta_gpu + static_cast<std::size_t>(kept.outputs) * kept.batch - 1))
        << "at the new size";
    free_quietly(net);
}

TEST_F(NetworkGpuMemory, InferenceBuildAndCpuBuildShareNothing) {
    // The cfg asks for level 1, but the batch argument of 1 makes this an inference build, which
    // needs no gradients.
    network inference = build_quietly("inference.cfg", planned_cfg(1), 1);
    EXPECT_EQ(inference.shared_delta_gpu, nullptr);
    free_quietly(inference);
    current_gpu_index = -1;
    // Read after the inference network is freed, as that release may call the runtime too; the
    // difference then covers just the CPU network's build and release.
    const unsigned long long calls = gpu_host::runtime_calls();
    network cpu = build_quietly("cpu.cfg", planned_cfg(3));
    EXPECT_EQ(cpu.shared_delta_gpu, nullptr);
    EXPECT_EQ(cpu.gpu_index, -1);
    free_quietly(cpu);
    EXPECT_EQ(gpu_host::runtime_calls(), calls) << "a CPU network makes no CUDA call";
}

// A shortcut's device tables name its inputs' current arrays after the plan moved one of them, so that a captured
// graph, in which no table may be copied, reads the right arrays.
TEST_F(NetworkGpuMemory, PointerTablesNameTheInputLayersCurrentArrays) {
    network net = build_quietly("tables.cfg", "[net]\nbatch=2\nwidth=4\nheight=4\nchannels=2\n"
                                              "[convolutional]\nfilters=2\nsize=1\nactivation=leaky\n"
                                              "[convolutional]\nfilters=2\nsize=1\nactivation=leaky\n"
                                              "[shortcut]\nfrom=-2\nactivation=linear\n");
    layer &reader = net.layers[2];
    // from=-2 seen from layer 2 is layer 0, the single input, so each table has one entry.
    ASSERT_EQ(reader.n, 1);
    // The input's gradient moves (as the memory plan moves it) after the table was written.
    cuda_free(net.layers[0].delta_gpu);
    // 64 floats: the input's 4 x 4 x 2 outputs over the batch of 2. Until the rebuild, the table
    // still names the array just freed.
    net.layers[0].delta_gpu = cuda_make_array(nullptr, 2 * 4 * 4 * 2);
    rebuild_device_pointer_tables(net);
    float *outputs[1], *deltas[1];
    // The tables themselves lie in device memory and hold device addresses, so they are copied to
    // the host before their entries can be compared.
    ASSERT_EQ(cudaMemcpy(outputs, reader.layers_output_gpu, sizeof outputs, cudaMemcpyDeviceToHost), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(deltas, reader.layers_delta_gpu, sizeof deltas, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(outputs[0], net.layers[0].output_gpu);
    EXPECT_EQ(deltas[0], net.layers[0].delta_gpu);
    // The layer's own comparison finds nothing to copy now: a pass inside a capture makes no copy.
    const unsigned long long calls = gpu_host::runtime_calls();
    // An unchanged call count shows that the refresh compared addresses on the host and found them
    // current.
    refresh_shortcut_layer_gpu(&reader, net);
    EXPECT_EQ(gpu_host::runtime_calls(), calls);
    free_quietly(net);
}

// Plain function of three arguments, so no device fixture is needed. In training, a layer that
// trains keeps network level 3, while a frozen one drops to 1 from level 3, 2 or 1. Without
// training, or at network level 0, the result is 0.
TEST(NetworkMemoryLevels, FrozenLayersKeepTheirOutputsOnTheDevice) {
    const struct {
        int network_level;
        bool training, trains;
        int expected;
    } cases[] = {{3, true, true, 3}, {3, true, false, 1}, {2, true, false, 1}, {1, true, false, 1},
                 {2, false, false, 0}, {0, true, true, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(layer_memory_level(c.network_level, c.training, c.trains), c.expected)
            << c.network_level << " " << c.training << " " << c.trains;
}

// ---- weights file and maintenance on a GPU network ----

const char *kConvCfg = "[net]\nbatch=1\nwidth=4\nheight=4\nchannels=2\n"
                       "[convolutional]\nfilters=3\nsize=1\nbatch_normalize=1\nactivation=linear\n";

// Takes the pointer by reference so that the layer's own field is updated. The old array is freed
// first, so any other copy of that pointer goes stale; host must hold n floats.
void replace_device_array(float *&device, const float *host, std::size_t n) {
    if (device) cuda_free(device);
    device = cuda_make_array(const_cast<float *>(host), n);
}

// Device copies of the layer's parameter arrays, made from the host values (replacing those the build made).
void give_parameter_arrays(layer &l) {
    // Biases, scales and rolling statistics have one value per filter; weights have nweights. For
    // kConvCfg that is 3 and 3 x 2 x 1 x 1 = 6.
    replace_device_array(l.biases_gpu, l.biases, static_cast<std::size_t>(l.n));
    replace_device_array(l.weights_gpu, l.weights, static_cast<std::size_t>(l.nweights));
    // The batch normalization arrays may be absent, in which case their device side is left as the
    // build made it.
    if (l.scales) replace_device_array(l.scales_gpu, l.scales, static_cast<std::size_t>(l.n));
    if (l.rolling_mean) replace_device_array(l.rolling_mean_gpu, l.rolling_mean, static_cast<std::size_t>(l.n));
    if (l.rolling_variance)
        replace_device_array(l.rolling_variance_gpu, l.rolling_variance, static_cast<std::size_t>(l.n));
}

TEST_F(NetworkGpuMemory, WeightsArePushedAfterLoadingAndPulledBeforeSaving) {
    // The source is a CPU network, so the values set below on the host are exactly what goes into
    // the file.
    current_gpu_index = -1;
    network source = build_quietly("source.cfg", kConvCfg, 1);
    layer &s = source.layers[0];
    // Gives -1, -0.5, 0, 0.5, 1, 1.5: distinct values, so a shifted or reordered copy is noticed.
    for (int i = 0; i < s.nweights; ++i) s.weights[i] = 0.5f * static_cast<float>(i) - 1;
    for (int i = 0; i < s.n; ++i) {
        s.biases[i] = static_cast<float>(i) + 0.25f;
        s.scales[i] = 2.0f + static_cast<float>(i);
        s.rolling_mean[i] = -0.5f * static_cast<float>(i);
        s.rolling_variance[i] = 1.0f + static_cast<float>(i);
    }
    const std::string file = qxtest::temp_dir() + "/gpu_round_trip.weights";
    testing::internal::CaptureStderr();
    save_weights(source, file.c_str());
    testing::internal::GetCapturedStderr();

    cuda_set_device(0);
    network gpu = build_quietly("gpu.cfg", kConvCfg, 1);
    layer &g = gpu.layers[0];
    // Must come before loading: the device arrays then hold the build's values, and only a push by
    // load_weights can bring in the file's.
    give_parameter_arrays(g);
    testing::internal::CaptureStderr();
    load_weights(&gpu, file.c_str());
    testing::internal::GetCapturedStderr();
    const std::vector<float> weights = pull(g.weights_gpu, static_cast<std::size_t>(g.nweights));
    const std::vector<float> rolling = pull(g.rolling_variance_gpu, static_cast<std::size_t>(g.n));
    for (int i = 0; i < g.nweights; ++i) EXPECT_FLOAT_EQ(weights[static_cast<std::size_t>(i)], s.weights[i]);
    for (int i = 0; i < g.n; ++i) EXPECT_FLOAT_EQ(rolling[static_cast<std::size_t>(i)], s.rolling_variance[i]);

    // Training changed the device weights: the file gets those, not the stale host copy.
    std::vector<float> trained(static_cast<std::size_t>(g.nweights), 7.5f);
    // Changes the device side alone; the host copy still holds the loaded values -1 to 1.5, so 7.5
    // can reach the file only if saving pulls first.
    cuda_push_array(g.weights_gpu, trained.data(), trained.size());
    testing::internal::CaptureStderr();
    save_weights(gpu, file.c_str());
    testing::internal::GetCapturedStderr();
    // Reading back into a CPU network checks the file itself, without any device copy involved.
    current_gpu_index = -1;
    network back = build_quietly("back.cfg", kConvCfg, 1);
    testing::internal::CaptureStderr();
    load_weights(&back, file.c_str());
    testing::internal::GetCapturedStderr();
    for (int i = 0; i < back.layers[0].nweights; ++i) EXPECT_FLOAT_EQ(back.layers[0].weights[i], 7.5f);
    free_quietly(source);
    free_quietly(back);
    cuda_set_device(0);
    free_quietly(gpu);
}

TEST_F(NetworkGpuMemory, FusingPushesTheFoldedWeights) {
    network net = build_quietly("fuse.cfg", kConvCfg, 1);
    layer &l = net.layers[0];
    for (int i = 0; i < l.nweights; ++i) l.weights[i] = 1;
    for (int i = 0; i < l.n; ++i) {
        l.scales[i] = 2;
        l.rolling_mean[i] = 1;
        l.rolling_variance[i] = 3;
        l.biases[i] = 0;
    }
    // Done after the host values are set and before fusing, so the device starts with the unfused
    // weights of 1 and biases of 0.
    give_parameter_arrays(l);
    testing::internal::CaptureStderr();
    fuse_conv_batchnorm(net);
    testing::internal::GetCapturedStderr();
    const std::vector<float> weights = pull(l.weights_gpu, static_cast<std::size_t>(l.nweights));
    const std::vector<float> biases = pull(l.biases_gpu, static_cast<std::size_t>(l.n));
    // Shows only that both sides agree; the bias check that follows proves that the folding took
    // place.
    for (int i = 0; i < l.nweights; ++i) EXPECT_FLOAT_EQ(weights[static_cast<std::size_t>(i)], l.weights[i]);
    // The folded bias is bias - scale x mean / sqrt(variance + 0.00001) = 0 - 2 x 1 /
    // sqrt(3.00001), about -1.1547.
    for (int i = 0; i < l.n; ++i) EXPECT_NEAR(biases[static_cast<std::size_t>(i)], -2 / std::sqrt(3.00001), 1e-6);
    free_quietly(net);
}

TEST_F(NetworkGpuMemory, ResizeReallocatesTheInputBuffersAndForgetsTheGraph) {
    network net = build_quietly("resize.cfg", kConvCfg, 1);
    *net.graph_captured = 1;
    *net.train_input_gpu = cuda_make_array(nullptr, 32);
    testing::internal::CaptureStderr();
    resize_network(&net, 8, 6);
    testing::internal::GetCapturedStderr();
    // Both marks were set by hand before the resize, so finding them cleared is the resize's
    // doing. A captured graph replays the device addresses it recorded, which no longer fit once
    // buffers are reallocated.
    EXPECT_EQ(*net.graph_captured, 0);
    EXPECT_EQ(*net.train_input_gpu, nullptr);
    EXPECT_EQ(net.layers[0].inputs, 8 * 6 * 2);
    // The new prediction input holds a whole input of the new size.
    std::vector<float> input(8 * 6 * 2, 1.0f);
    // Pushes 96 floats where the 4 x 4 x 2 input had 32, then probes index 95 of the pinned
    // buffer.
    cuda_push_array(net.predict_input_gpu, input.data(), input.size());
    EXPECT_TRUE(gpu_host::is_device_side(net.predict_input_pinned + input.size() - 1));
    free_quietly(net);
}

// A binary convolution writes the following shortcut's sum itself only on the device bit path, and only a plain
// one-input sum can be written that way.
TEST_F(NetworkGpuMemory, BinaryWeightsFuseOnlyAPlainShortcutAfterTheBitPath) {
    const struct {
        int filters;
        const char *shortcut_options;
        bool fused;
    } cases[] = {
        {32, "activation=linear\n", true},
        {32, "activation=leaky\n", false},
        {32, "activation=linear\nweights_type=per_feature\n", false},
        {4, "activation=linear\n", false},  // fewer than 8 filters: the float xnor path
    };
    for (const auto &c : cases) {
        // The shortcut is layer 2 and adds layer 0's 32 channels to the xnor convolution before
        // it, so each case varies one thing: the activation, the weights or the filter count.
        const std::string cfg = "[net]\nbatch=1\nwidth=8\nheight=8\nchannels=32\n"
                                "[convolutional]\nfilters=32\nsize=1\nactivation=linear\n"
                                "[convolutional]\nxnor=1\nfilters=" + std::to_string(c.filters) +
                                "\nsize=3\npad=1\nactivation=linear\n"
                                "[shortcut]\nfrom=-2\n" + c.shortcut_options;
        cuda_set_device(0);
        network net = build_quietly("binary.cfg", cfg, 1);
        layer &xnor = net.layers[1];
        // The binary weights are worked out from device weights, so the layer gets an array here
        // if the build made none.
        if (!xnor.weights_gpu) xnor.weights_gpu = cuda_make_array(xnor.weights, static_cast<std::size_t>(xnor.nweights));
        calculate_binary_weights(net);
        // A fused shortcut is recognised by its type, which becomes LAYER_BLANK because the
        // convolution now writes the sum.
        EXPECT_EQ(net.layers[2].type == LAYER_BLANK, c.fused) << c.filters << " " << c.shortcut_options;
        // Gives the layer back the type it was built with, so that freeing treats it as a
        // shortcut.
        if (c.fused) net.layers[2].type = LAYER_SHORTCUT;
        free_quietly(net);
    }
}

}  // namespace qxt_network_test_network_gpu_memory
}  // namespace
#endif
