// Real cfg networks on the host GPU back end against the CPU path: prediction (plain and through a captured
// graph) and multi-GPU training on two emulated devices against two CPU replicas averaged by hand.
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <cmath>
#include <string>
#include <vector>

#include "gpu/host/testing.h"
#include "gpu/quil_cuda.h"
#include "network/gpu_probe_net.h"
#include "network/network.h"
#include "network/network_multi_gpu.h"
#include "network/network_train.h"
#include "network/parser.h"
#include "network/weights.h"
#include "detect_fixture.h"
#include "test_network_util.h"

namespace {
namespace qxt_network_test_network_gpu_cfg {

// Builds networks from cfg text, gives them equal weights through a weights file, and compares
// predictions or trained weights between the CPU and emulated devices, or between two ways of
// running on a device. The device in use is process-wide state: build_on selects it, and the tests
// select it again before they predict with, read from or free a network that lives elsewhere. The
// fixture provides two emulated devices and restores the previous index at the end.
class NetworkGpuCfg : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = current_gpu_index.load();
        gpu_host::reset_for_tests();
        // Comes after the reset, so that the reset cannot undo it. The second device is needed by
        // the multi-GPU test.
        gpu_host::set_device_count(2);
    }
    void TearDown() override {
        gpu_host::reset_for_tests();
        current_gpu_index = saved_;
    }
    int saved_ = -1;
};

// Convolution with batch normalization, max-pool, a route that joins two maps, upsample and a linear head.
const char *kPredictCfg = "[net]\nbatch=2\nwidth=8\nheight=8\nchannels=3\n"
                          "[convolutional]\nfilters=4\nsize=3\npad=1\nbatch_normalize=1\nactivation=leaky\n"
                          "[maxpool]\nsize=2\nstride=2\n"
                          "[convolutional]\nfilters=8\nsize=1\nactivation=leaky\n"
                          "[route]\nlayers=-1,-2\n"
                          "[upsample]\nstride=2\n"
                          "[convolutional]\nfilters=2\nsize=1\nactivation=linear\n";

// A small trainable network: convolution, connected, cost.
const char *kTrainCfg = "[net]\nbatch=4\nsubdivisions=1\nwidth=4\nheight=4\nchannels=2\nlearning_rate=0.1\n"
                        "momentum=0.9\ndecay=0.0005\npolicy=constant\nmax_batches=1000\n"
                        "[convolutional]\nfilters=3\nsize=3\npad=1\nactivation=leaky\n"
                        "[connected]\noutput=2\nactivation=linear\n"
                        "[cost]\ntype=sse\n";

// A negative device selects the CPU path. The selection stays in force after the return, so a
// caller that builds networks in several places has to select the right one again before using
// them.
network build_on(int device, const std::string &name, const char *cfg, int batch) {
    if (device >= 0) cuda_set_device(device);
    else current_gpu_index = -1;
    const std::string path = qxtest::write_file(name, cfg);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The training tests pass a batch of 0 and rely on the batch written in their cfg; the
    // prediction tests state it here.
    network net = parse_network_cfg_custom(path.c_str(), batch, 0);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return net;
}

// Googletest allows one capture of each stream at a time, so calls must not be nested. That also
// rules out calling build_on inside f, as it captures on its own. Results leave f through captured
// references.
void quietly(auto &&f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
}

// Deterministic parameters for every weights-file array of the CPU network, written to a file both paths load.
std::string seeded_weights(network cpu, const std::string &name) {
    // A fixed start makes the sequence, and so the weights file, the same on each run.
    unsigned state = 12345;
    // The unsigned state wraps on overflow, which is well defined. Sixteen of its bits give 0 to
    // 65535, mapped to [-0.5, 0.5): 0 becomes -0.5 and 32768 becomes 0.
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return static_cast<float>((state >> 9) & 0xffff) / 65536.0f - 0.5f;
    };
    for (int i = 0; i < cpu.n; ++i) {
        // The network is passed by value but its layers are reached by reference, so the caller's
        // network gets these parameters too. The prediction test relies on that and does not load
        // the file into its CPU network.
        layer &l = cpu.layers[i];
        for (int k = 0; l.weights && k < l.nweights; ++k) l.weights[k] = next();
        // A connected layer is sized by inputs * outputs here and not by nweights, so it needs a
        // loop of its own.
        if (l.type == LAYER_CONNECTED)
            for (int k = 0; k < l.inputs * l.outputs; ++k) l.weights[k] = next();
        // The number of biases and normalization values: one for each output in a connected layer,
        // l.n otherwise. The loops below skip arrays that are null.
        const int per = l.type == LAYER_CONNECTED ? l.outputs : l.n;
        for (int k = 0; l.biases && k < per; ++k) l.biases[k] = next();
        for (int k = 0; l.scales && k < per; ++k) l.scales[k] = 1 + next();
        for (int k = 0; l.rolling_mean && k < per; ++k) l.rolling_mean[k] = next();
        // Stays within [0.5, 1.5), so normalization never divides by the root of a zero or
        // negative variance.
        for (int k = 0; l.rolling_variance && k < per; ++k) l.rolling_variance[k] = 1 + next();
    }
    const std::string path = qxtest::temp_dir() + "/" + name;
    quietly([&] { save_weights(cpu, path.c_str()); });
    return path;
}

std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    // Gives 0, 37/101, 74/101, 10/101 and so on: all values lie in [0, 1), and they repeat only
    // after 101 elements because 37 and 101 have no common factor.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>((i * 37) % 101) / 101.0f;
    return v;
}

// The plain device network is held to the CPU within a tolerance, and the graphed one to the plain
// one exactly, so a failure tells whether the kernels or the graph are at fault.
TEST_F(NetworkGpuCfg, PredictionMatchesTheCpuPlainAndThroughTheGraph) {
    network cpu = build_on(-1, "predict_cpu.cfg", kPredictCfg, 2);
    const std::string weights = seeded_weights(cpu, "predict.weights");
    network plain = build_on(0, "predict_gpu.cfg", kPredictCfg, 2);
    network graphed = build_on(0, "predict_graph.cfg", kPredictCfg, 2);
    graphed.use_cuda_graph = 1;
    quietly([&] {
        load_weights(&plain, weights.c_str());
        load_weights(&graphed, weights.c_str());
    });
    // The size is for one sample, so it is doubled for the batch of 2. The last layer has 2
    // filters on an 8 x 8 map, which makes 128 * 2 = 256 values.
    const std::size_t outputs = static_cast<std::size_t>(get_network_output_size(cpu)) * 2;
    for (int call = 0; call < 2; ++call) {
        std::vector<float> x = ramp(8 * 8 * 3 * 2);
        // Changes a different element in each call, so the replay in call 1 has to read the new
        // input.
        x[static_cast<std::size_t>(call)] += 0.5f;
        // The index has to match the network about to run: -1 for the CPU one here, device 0 for
        // the other two below.
        current_gpu_index = -1;
        const float *expected = network_predict(cpu, x.data());
        const std::vector<float> want(expected, expected + outputs);
        cuda_set_device(0);
        const float *got = network_predict(plain, x.data());
        const std::vector<float> plain_out(got, got + outputs);
        const float *g = nullptr;
        quietly([&] { g = network_predict(graphed, x.data()); });
        for (std::size_t i = 0; i < outputs; ++i) {
            // Absolute for small values and relative for large ones: an expected 3 allows a
            // difference of 0.0004.
            EXPECT_NEAR(plain_out[i], want[i], 1e-4f * (1 + std::fabs(want[i]))) << "call " << call << " value " << i;
            EXPECT_EQ(g[i], plain_out[i]) << "graph, call " << call << " value " << i;
        }
    }
    // Each network is released with the same selection it was built under.
    current_gpu_index = -1;
    free_network(cpu);
    cuda_set_device(0);
    free_network(plain);
    free_network(graphed);
}

// Two emulated devices train two iterations each on their halves of a batch; then the synchronisation averages
// them. Two single-device replicas trained on the same halves one after the other and averaged by hand give the
// same weights.
TEST_F(NetworkGpuCfg, TwoDevicesReachTheAverageOfTwoReplicasTrainedApart) {
    current_gpu_index = -1;
    network seed = build_on(-1, "train_seed.cfg", kTrainCfg, 0);
    const std::string weights = seeded_weights(seed, "train.weights");
    free_network(seed);
    // Reads the weights while the device chosen by build_on is still selected, so they end up on
    // the device that holds the network. The build stays outside quietly because it captures the
    // streams itself.
    auto loaded = [&](int device, const char *name) {
        network net = build_on(device, name, kTrainCfg, 0);
        quietly([&] { load_weights(&net, weights.c_str()); });
        return net;
    };
    network ref_a = loaded(0, "train_a.cfg"), ref_b = loaded(0, "train_b.cfg");
    std::vector<network> gpus = {loaded(0, "train_g0.cfg"), loaded(1, "train_g1.cfg")};
    // Eight rows are one batch of 4 for each of the two devices. A row has 4 * 4 * 2 = 32 inputs
    // and 2 targets.
    const int rows = 8, in = 4 * 4 * 2, out = 2;
    std::vector<float> x = ramp(static_cast<std::size_t>(rows) * in), y(static_cast<std::size_t>(rows) * out);
    // The pattern of three does not line up with two targets a row, so rows differ: the first are
    // (1, 0), (0, 1) and (0, 0).
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = (i % 3 == 0) ? 1.0f : 0.0f;
    std::vector<float *> xr, yr;
    for (int r = 0; r < rows; ++r) {
        // The matrices hold pointers into x and y instead of copies, so both vectors have to
        // outlive the training calls.
        xr.push_back(x.data() + static_cast<std::size_t>(r) * in);
        yr.push_back(y.data() + static_cast<std::size_t>(r) * out);
    }
    data all{};
    all.X = matrix{rows, in, xr.data()};
    all.y = matrix{rows, out, yr.data()};
    // Marks the rows as borrowed: their memory belongs to the vectors above.
    all.shallow = 1;
    data half_a = all, half_b = all;
    // The halves share the row pointers of the full set. Only the counts shrink to 4, and the
    // second half starts 4 pointers further on, at row 4.
    half_a.X.rows = half_a.y.rows = half_b.X.rows = half_b.y.rows = 4;
    half_b.X.vals += 4;
    half_b.y.vals += 4;

    // Both replicas live on device 0, while the last build left device 1 selected.
    cuda_set_device(0);
    quietly([&] {
        for (int it = 0; it < 2; ++it) {
            train_network(ref_a, half_a);
            train_network(ref_b, half_b);
        }
    });
    quietly([&] {
        // Gets all 8 rows and divides them between the devices. The final 4 is the interval
        // between synchronisations, which these two calls reach exactly once.
        for (int call = 0; call < 2; ++call) train_networks_multi_gpu(gpus.data(), 2, all, 4);
    });
    // The count covers the steps of both devices: 2 calls * 2 devices = 4.
    EXPECT_EQ(*gpus[0].current_iteration, 4);
    EXPECT_EQ(*gpus[1].current_iteration, 4);
    // Layer 0 is the convolution and layer 1 the connected layer; the cost layer has no weights to
    // compare.
    for (int i : {0, 1}) {
        const layer &la = ref_a.layers[i];
        // The convolution has 2 * 3 * 3 * 3 = 54 weights, the connected layer 48 * 2 = 96.
        const std::size_t count = static_cast<std::size_t>(i == 0 ? la.nweights : la.inputs * la.outputs);
        // Needed in each round, because the loop over the devices below ends with device 1
        // selected and the replicas are on device 0.
        cuda_set_device(0);
        const std::vector<float> a = pull(la.weights_gpu, count), b = pull(ref_b.layers[i].weights_gpu, count);
        for (int d = 0; d < 2; ++d) {
            cuda_set_device(d);
            const std::vector<float> w = pull(gpus[static_cast<std::size_t>(d)].layers[i].weights_gpu, count);
            for (std::size_t k = 0; k < count; ++k)
                EXPECT_NEAR(w[k], (a[k] + b[k]) / 2, 1e-6f) << "layer " << i << " device " << d << " weight " << k;
        }
    }
    cuda_set_device(0);
    free_network(ref_a);
    free_network(ref_b);
    for (int d = 0; d < 2; ++d) {
        // Device memory is released with its own device selected, as it was when the network was
        // built.
        cuda_set_device(d);
        free_network(gpus[static_cast<std::size_t>(d)]);
    }
}

// A two-head detector predicted through a captured graph: every head's output on the host equals the CPU's, call
// after call, though the heads copy their outputs over inside the recorded forward pass.
TEST_F(NetworkGpuCfg, DetectorHeadsThroughTheGraphMatchTheCpu) {
    const std::string weights = qxtest::detect_fixture::write_weights(0, "graph_heads.weights");
    network cpu = build_on(-1, "heads_cpu.cfg", qxtest::detect_fixture::kCfg, 1);
    network gpu = build_on(0, "heads_gpu.cfg", qxtest::detect_fixture::kCfg, 1);
    gpu.use_cuda_graph = 1;
    current_gpu_index = -1;
    quietly([&] { load_weights(&cpu, weights.c_str()); });
    cuda_set_device(0);
    quietly([&] { load_weights(&gpu, weights.c_str()); });
    for (int call = 0; call < 3; ++call) {
        std::vector<float> picture(8 * 8 * 3, 0.1f);
        // The index is 21, 20 and 19 in turn: row 2 of the first channel, columns 5, 4 and 3. A
        // replay that returned the heads of an earlier picture would not match the CPU.
        picture[static_cast<std::size_t>(2 * 8 + 5 - call)] = 1.0f;  // the bright pixel moves
        current_gpu_index = -1;
        network_predict(cpu, picture.data());
        cuda_set_device(0);
        // The returned pointer is ignored, as it covers one output only. The loop below reads the
        // host buffer of each head.
        quietly([&] { network_predict(gpu, picture.data()); });
        int heads = 0;
        for (int i = 0; i < cpu.n; ++i) {
            if (cpu.layers[i].type != LAYER_VORN) continue;
            ++heads;
            const layer &want = cpu.layers[i], &got = gpu.layers[i];
            for (int k = 0; k < want.outputs; ++k)
                EXPECT_NEAR(got.output[k], want.output[k], 1e-4f * (1 + std::fabs(want.output[k])))
                    << "call " << call << " head " << i << " value " << k;
        }
        // Guards against an empty comparison: if no layer had the head type, the loop above would
        // pass without checking anything.
        EXPECT_EQ(heads, 2);
    }
    // Shows that the calls did go through a captured graph and did not fall back to plain passes.
    EXPECT_EQ(*gpu.graph_captured, 1);
    current_gpu_index = -1;
    free_network(cpu);
    cuda_set_device(0);
    free_network(gpu);
}

// The memory plan moves buffers, never results: training with shared gradients (and pinned outputs) reaches the
// weights that training with every buffer on the device reaches.
std::string planned_train_cfg(int level) {
    // Only optimized_memory depends on the level. The shortcut at index 2 reads layer 0, and the
    // route at index 4 reads layers 3 and 1, so layers 0 and 1 each have two readers. Their
    // outputs must outlive the next layer and their gradients add up from both, which is where a
    // wrongly shared buffer would do harm.
    return "[net]\nbatch=2\nsubdivisions=1\nwidth=4\nheight=4\nchannels=2\nlearning_rate=0.1\nmomentum=0.9\n"
           "decay=0.0005\npolicy=constant\nmax_batches=1000\noptimized_memory=" +
           std::to_string(level) +
           "\n"
           "[convolutional]\nfilters=4\nsize=3\npad=1\nactivation=leaky\n"
           "[convolutional]\nfilters=4\nsize=1\nactivation=leaky\n"
           "[shortcut]\nfrom=-2\nactivation=linear\n"
           "[convolutional]\nfilters=2\nsize=1\nactivation=leaky\n"
           "[route]\nlayers=-1,-3\n"
           "[convolutional]\nfilters=2\nsize=1\nactivation=linear\n"
           "[cost]\ntype=sse\n";
}

// The parameter is the optimized_memory level of the planned network; the reference uses level 0.
class NetworkGpuCfgLevels : public NetworkGpuCfg, public ::testing::WithParamInterface<int> {};

TEST_P(NetworkGpuCfgLevels, TrainingReachesTheWeightsOfTheUnplannedNetwork) {
    const int level = GetParam();
    const std::string plain_cfg = planned_train_cfg(0), planned_cfg = planned_train_cfg(level);
    network seed = build_on(-1, "plan_seed.cfg", plain_cfg.c_str(), 0);
    const std::string weights = seeded_weights(seed, "plan.weights");
    free_network(seed);
    // Both networks are on device 0, which stays selected from here to the end, so pull and
    // free_network need no further selection.
    network plain = build_on(0, "plan_plain.cfg", plain_cfg.c_str(), 0);
    network planned = build_on(0, "plan_level.cfg", planned_cfg.c_str(), 0);
    quietly([&] {
        load_weights(&plain, weights.c_str());
        load_weights(&planned, weights.c_str());
    });
    // The last convolution has 2 filters on a 4 x 4 map, so there are 32 targets a row. Two rows
    // fill the batch of 2.
    const int rows = 2, in = 4 * 4 * 2, out = 4 * 4 * 2;
    std::vector<float> x = ramp(static_cast<std::size_t>(rows) * in), y(static_cast<std::size_t>(rows) * out);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    std::vector<float *> xr = {x.data(), x.data() + in}, yr = {y.data(), y.data() + out};
    data d{};
    d.X = matrix{rows, in, xr.data()};
    d.y = matrix{rows, out, yr.data()};
    d.shallow = 1;
    quietly([&] {
        // Repeated steps let an error in one gradient carry over into the weights and all later
        // passes, where the comparison can see it.
        for (int it = 0; it < 3; ++it) {
            train_network(plain, d);
            train_network(planned, d);
        }
    });
    // These are the convolutions. Indices 2, 4 and 6 are the shortcut, the route and the cost,
    // which are left out.
    for (int i : {0, 1, 3, 5}) {
        const std::size_t count = static_cast<std::size_t>(plain.layers[i].nweights);
        const std::vector<float> want = pull(plain.layers[i].weights_gpu, count);
        const std::vector<float> got = pull(planned.layers[i].weights_gpu, count);
        // The counts are 72, 16, 8 and 12 weights; layer 5, for example, reads the 2 + 4 channels
        // joined by the route and has 2 filters.
        for (std::size_t k = 0; k < count; ++k)
            EXPECT_NEAR(got[k], want[k], 1e-5f) << "level " << level << " layer " << i << " weight " << k;
    }
    free_network(plain);
    free_network(planned);
}

INSTANTIATE_TEST_SUITE_P(Levels, NetworkGpuCfgLevels, ::testing::Values(1, 2, 3));

}  // namespace qxt_network_test_network_gpu_cfg
}  // namespace
#endif
