// The network on the GPU: passes against their host twins, prediction with and without a captured graph, timing,
// the update gates, the training step and its adversarial pass, and the refusal of layers without device passes.
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/random.h"
#include "gpu/host/testing.h"
#include "gpu/quil_cuda.h"
#include "network/gpu_probe_net.h"
#include "network/layer_kinds.h"
#include "network/network.h"
#include "network/network_gpu.h"
#include "network/network_train.h"

namespace {
namespace qxt_network_test_network_gpu {

// Checks GPU network passes on an emulated device by running small probe networks and comparing
// what they leave on the device or host with a CPU twin or with values worked out by hand. Most
// tests build a network, feed it a short vector, then read results through the returned host
// pointer or with pull. The emulated runtime, the backward log and current_gpu_index are shared by
// the whole process, so this fixture resets or restores them around each test that uses it.
// Parameterized suites derive from it to run one body over several shapes, stop settings or update
// gates.
class NetworkGpu : public ::testing::Test {
protected:
    // The index is saved before device 0 is selected, because the selection changes it. The
    // backward log is global and NetworkGpuStops compares it whole, so entries left by an earlier
    // test would break that comparison.
    void SetUp() override {
        saved_ = current_gpu_index.load();
        gpu_host::reset_for_tests();
        cuda_set_device(0);
        probe_backward_log().clear();
    }
    // Restoring the index also covers CpuNetworkMakesNoCudaCall, which sets it to -1 and leaves it
    // there.
    void TearDown() override {
        gpu_host::reset_for_tests();
        current_gpu_index = saved_;
    }
    int saved_ = -1;
};

// Element i is start + step * i, so ramp(3, -0.5, 0.125) gives -0.5, -0.375, -0.25. A step of 0
// gives a constant vector, which several tests use for the truth.
std::vector<float> ramp(std::size_t n, float start, float step) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
    return v;
}

// ---- passes against the host twins ----

struct PassCase {
    // One letter for each layer, in forward order: "bdbc" builds four layers, with the cost layer
    // last.
    const char *kinds;
    int k, batch;
};

class NetworkGpuPasses : public NetworkGpu, public ::testing::WithParamInterface<PassCase> {};

// Both networks run one training step and one update from equal inputs. The cost, outputs, deltas
// and biases are compared afterwards, so an error in the forward, backward or update pass shows up
// with the layer and index where it appears.
TEST_P(NetworkGpuPasses, TrainingStepAndUpdateEqualTheHostPasses) {
    const PassCase c = GetParam();
    const std::size_t n = static_cast<std::size_t>(c.k) * c.batch;
    std::vector<float> x = ramp(n, -0.5f, 0.125f), y = ramp(n, 1.0f, -0.25f);
    network cpu = make_probe_network(c.kinds, c.k, c.batch, false);
    network gpu = make_probe_network(c.kinds, c.k, c.batch, true);
    // The host network gets its own copies, so nothing written to a buffer during one step can
    // change what the other network reads.
    std::vector<float> x_cpu = x, y_cpu = y;
    const float cpu_cost = train_network_datum(cpu, x_cpu.data(), y_cpu.data());
    update_network(cpu);
    const float gpu_cost = train_network_datum(gpu, x.data(), y.data());
    update_network_gpu(gpu);
    EXPECT_FLOAT_EQ(gpu_cost, cpu_cost);
    // One training step advances seen by the batch size, for example from 0 to 3 for the "bdbc"
    // case.
    EXPECT_EQ(*gpu.seen, static_cast<uint64_t>(c.batch));
    for (int i = 0; i < gpu.n; ++i) {
        const layer &g = gpu.layers[i], &h = cpu.layers[i];
        // The device arrays have to be pulled first: the assertions run on the host, and
        // output_gpu and delta_gpu are device pointers. Both span the whole batch, hence n values.
        std::vector<float> out = pull(g.output_gpu, n), delta = pull(g.delta_gpu, n);
        for (std::size_t j = 0; j < n; ++j) {
            EXPECT_NEAR(out[j], h.output[j], 1e-5f) << "layer " << i << " output " << j;
            EXPECT_NEAR(delta[j], h.delta[j], 1e-5f) << "layer " << i << " delta " << j;
        }
        // Layers without biases have no parameter to compare here. The host layer decides, and
        // pull is not reached for them.
        if (!h.biases) continue;
        // Biases are shared by the samples of a batch, so there are c.k of them and not n.
        std::vector<float> biases = pull(g.biases_gpu, static_cast<std::size_t>(c.k));
        for (int j = 0; j < c.k; ++j) EXPECT_NEAR(biases[j], h.biases[j], 1e-5f) << "layer " << i << " bias " << j;
    }
    free_network(cpu);
    free_network(gpu);
}

// The shapes cover a single sample, batches of 3 and 5, and a network that starts with a doubling
// layer instead of a bias layer. The second case, for example, compares 4 * 3 = 12 values a layer.
INSTANTIATE_TEST_SUITE_P(Shapes, NetworkGpuPasses,
                         ::testing::Values(PassCase{"bc", 3, 1}, PassCase{"bdbc", 4, 3}, PassCase{"dbdbc", 2, 5}));

// In "bdbcc" the layers 3 and 4 are costs, so the prediction has to come from layer 2, the last
// one that is not a cost.
TEST_F(NetworkGpu, PredictionEqualsTheHostPredictionAndSkipsTrailingCostLayers) {
    network cpu = make_probe_network("bdbcc", 3, 2, false);
    network gpu = make_probe_network("bdbcc", 3, 2, true);
    std::vector<float> x = ramp(6, 0.5f, -0.25f);
    const float *expected = network_predict(cpu, x.data());
    const float *got = network_predict(gpu, x.data());
    // Compares addresses, not values: the result must be the host buffer of layer 2. ASSERT stops
    // here because comparing values from another layer would say nothing useful.
    ASSERT_EQ(got, gpu.layers[2].output);
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(got[i], expected[i]);
    free_network(cpu);
    free_network(gpu);
}

// The search for the last layer that is not a cost has to end at index 0 even if that layer is a
// cost itself. The cost layer hands its input on, so 3 and -4 come back unchanged.
TEST_F(NetworkGpu, OneLayerNetworkReturnsLayerZeroEvenWhenItIsACostLayer) {
    network gpu = make_probe_network("c", 2, 1, true);
    std::vector<float> x = {3, -4};
    const float *got = network_predict(gpu, x.data());
    ASSERT_EQ(got, gpu.layers[0].output);
    EXPECT_FLOAT_EQ(got[0], 3);
    EXPECT_FLOAT_EQ(got[1], -4);
    free_network(gpu);
}

// ---- the CUDA graph ----

TEST_F(NetworkGpu, GraphOutputEqualsPlainOutputFromTheCapturingCallOn) {
    network plain = make_probe_network("bdb", 4, 2, true);
    network graphed = make_probe_network("bdb", 4, 2, true);
    graphed.use_cuda_graph = 1;
    // Call 0 captures the graph, calls 1 and 2 replay it. The input starts at 0, 1 and 2 in turn,
    // so a replay that kept the values of the capturing call would give a wrong output.
    for (int call = 0; call < 3; ++call) {
        std::vector<float> x = ramp(8, static_cast<float>(call), 0.5f);
        const float *p = network_predict(plain, x.data());
        // network_predict returns a pointer into the network's own buffer, so the values are
        // copied out before they are used as the reference.
        const std::vector<float> expected(p, p + 8);
        testing::internal::CaptureStdout();
        // Read just before the graphed prediction. The count must grow on each call, which shows
        // that the capturing call also executes what it records and that replays do real work.
        const unsigned long long kernels = gpu_host::kernels_run();
        const float *g = network_predict(graphed, x.data());
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_GT(gpu_host::kernels_run(), kernels) << "call " << call << " ran nothing";
        for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(g[i], expected[static_cast<std::size_t>(i)]) << "call " << call;
        if (call == 0) {
            EXPECT_NE(printed.find("Try to capture graph... \n"), std::string::npos);
            EXPECT_NE(printed.find(" graph is captured... \n"), std::string::npos);
            EXPECT_EQ(*graphed.graph_captured, 1);
        } else {
            // Later calls must not record again, so nothing they print may contain the word
            // "capture".
            EXPECT_EQ(printed.find("capture"), std::string::npos) << printed;
        }
    }
    free_network(plain);
    free_network(graphed);
}

TEST_F(NetworkGpu, EveryNetworkReplaysItsOwnGraph) {
    network a = make_probe_network("bd", 2, 1, true);
    network b = make_probe_network("db", 2, 1, true);
    a.use_cuda_graph = b.use_cuda_graph = 1;
    std::vector<float> x = {1, 2};
    // a: (x + (0.25, 0.5)) * 2; b: 2x + (-0.25, -0.5).
    for (int round = 0; round < 2; ++round) {
        const float *oa = network_predict(a, x.data());
        EXPECT_FLOAT_EQ(oa[0], 2.5f);
        EXPECT_FLOAT_EQ(oa[1], 5.0f);
        const float *ob = network_predict(b, x.data());
        EXPECT_FLOAT_EQ(ob[0], 1.75f);
        EXPECT_FLOAT_EQ(ob[1], 3.5f);
    }
    free_network(a);
    free_network(b);
}

TEST_F(NetworkGpu, CaptureNeitherTimesLayersNorWaitsForStreams) {
    network net = make_probe_network("bdb", 2, 1, true);
    net.use_cuda_graph = 1;
    net.benchmark_layers = 1;  // timing waits for the device, which a capture cannot record
    net.wait_stream = 1;
    std::vector<float> x = {1, 2};
    testing::internal::CaptureStdout();
    const float *out = network_predict(net, x.data());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(" graph is captured... \n"), std::string::npos);
    // No timing line may appear although benchmark_layers is set, since the capture has to leave
    // timing out.
    EXPECT_EQ(printed.find("fw-layer"), std::string::npos);
    // (1 + 0.25) * 2 + 0.25, (2 + 0.5) * 2 + 0.5
    EXPECT_FLOAT_EQ(out[0], 2.75f);
    EXPECT_FLOAT_EQ(out[1], 5.5f);
    free_network(net);
}

TEST_F(NetworkGpu, ReplayBringsTheOutputOfAHeadToTheHost) {
    // A head brings its output over in its own forward pass; a replay runs that copy only if it was recorded, so the
    // driver brings it over after every launch.
    network net = make_probe_network("bd", 2, 1, true);
    // Only the type tag changes. The passes are still those of the doubling layer, so the expected
    // output stays (x + bias) * 2: in call 2 the first value is (2 + 0.25) * 2 = 4.5.
    net.layers[1].type = LAYER_VORN;
    net.use_cuda_graph = 1;
    for (int call = 0; call < 3; ++call) {
        std::vector<float> x = {static_cast<float>(call), 1};
        testing::internal::CaptureStdout();
        const float *out = network_predict(net, x.data());
        testing::internal::GetCapturedStdout();
        // The caller reads the host buffer, so the values checked below are right only if they
        // were copied from the device after the launch.
        EXPECT_EQ(out, net.layers[1].output);
        EXPECT_FLOAT_EQ(out[0], (static_cast<float>(call) + 0.25f) * 2) << "call " << call;
        EXPECT_FLOAT_EQ(out[1], 3.0f) << "call " << call;
    }
    EXPECT_EQ(*net.graph_captured, 1);
    free_network(net);
}

// The second prediction is there to show that the message is printed once for the network and not
// on each call.
TEST_F(NetworkGpu, GraphModeIsOffWithAMessageForAHeadThatRunsHostCode) {
    network net = make_probe_network("bd", 2, 1, true);
    net.layers[1].type = LAYER_REGION;  // a head whose forward pass runs on the host
    net.use_cuda_graph = 1;
    std::vector<float> x = {1, 2};
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    network_predict(net, x.data());
    network_predict(net, x.data());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("Try to capture graph"), std::string::npos);
    EXPECT_NE(err.find("CUDA graph off for this network: layer 1 (region)"), std::string::npos) << err;
    // Searches again from one character past the first match, so a second copy of the message
    // would be found. The preceding check has already established that there is a first match.
    EXPECT_EQ(err.find("CUDA graph off", err.find("CUDA graph off") + 1), std::string::npos) << "shown once";
    EXPECT_EQ(*net.graph_captured, 0);
    free_network(net);
}

// ---- refusals ----

TEST_F(NetworkGpu, LayerWithoutDevicePassesStopsWithItsPositionAndKind) {
    network net = make_probe_network("bdb", 2, 1, true);
    net.layers[1].type = LAYER_MAXPOOL;
    // Kept so that it can be put back before the backward check. A training step runs forward
    // first, and with a null forward_gpu it would stop with the forward message instead.
    const auto forward = net.layers[1].forward_gpu;
    net.layers[1].forward_gpu = nullptr;
    std::vector<float> x = {1, 2};
    // EXPECT_DEATH runs the call in a child process, so this process and its network carry on. The
    // pattern is a regular expression, which is why the parentheses are escaped.
    EXPECT_DEATH(network_predict(net, x.data()), "layer 1 \\(maxpool\\) has no GPU forward pass");
    net.layers[1].forward_gpu = forward;
    net.layers[1].backward_gpu = nullptr;
    std::vector<float> y = {0, 0};
    EXPECT_DEATH(train_network_datum(net, x.data(), y.data()), "layer 1 \\(maxpool\\) has no GPU backward pass");
    free_network(net);
}

TEST_F(NetworkGpu, CpuNetworkMakesNoCudaCall) {
    // An index of -1 selects the CPU path. It has to be set before the network is built.
    current_gpu_index = -1;
    network net = make_probe_network("bdbc", 3, 2, false);
    std::vector<float> x = ramp(6, 0, 1), y = ramp(6, 1, 0);
    // Taken after construction and compared after free_network, so prediction, training, update,
    // output lookup and release are all covered by the count.
    const unsigned long long calls = gpu_host::runtime_calls();
    network_predict(net, x.data());
    train_network_datum(net, x.data(), y.data());
    update_network(net);
    get_network_output(net);
    free_network(net);
    EXPECT_EQ(gpu_host::runtime_calls(), calls);
}

// ---- backward stops and update gates ----

struct StopCase {
    // As the cases show, 0 does not stop, 1 stops at iteration 5000 too, and 1000 stops at
    // iteration 999 but no longer at 1000.
    int stopbackward;
    int iteration;
    std::vector<int> called;  // layers whose backward ran, in order
};

class NetworkGpuStops : public NetworkGpu, public ::testing::WithParamInterface<StopCase> {};

// The stop is set on layer 2 of four. When it applies, only layer 3 runs backward: the stopping
// layer's own pass is skipped along with those before it.
TEST_P(NetworkGpuStops, BackwardEndsAtTheStoppingLayer) {
    const StopCase c = GetParam();
    network net = make_probe_network("bdbc", 2, 1, true);
    net.layers[2].stopbackward = c.stopbackward;
    *net.current_iteration = c.iteration;
    std::vector<float> x = {1, 2}, y = {0, 0};
    // Runs the passes without an update, as only the order of backward calls matters here.
    forward_backward_network_gpu(net, x.data(), y.data());
    EXPECT_EQ(probe_backward_log(), c.called);
    free_network(net);
}

// The pair 999 and 1000 pins the boundary: the stop holds while the iteration is below the
// setting.
INSTANTIATE_TEST_SUITE_P(Iterations, NetworkGpuStops,
                         ::testing::Values(StopCase{0, 0, {3, 2, 1, 0}}, StopCase{1, 5000, {3}},
                                           StopCase{1000, 999, {3}}, StopCase{1000, 1000, {3, 2, 1, 0}}));

struct GateCase {
    // With dont_update at 500 the layer is still frozen at iteration 500 and updates from 501.
    // With burnin_update 2 and burn_in 1000 it is frozen below 2 * 1000, so 1999 is skipped and
    // 2000 updates.
    int dont_update, burnin_update, burn_in;
    int iteration;
    bool updated;
};

class NetworkGpuGates : public NetworkGpu, public ::testing::WithParamInterface<GateCase> {};

// A known gradient is placed on the device by hand, so the bias moves only if the update gets past
// the gates.
TEST_P(NetworkGpuGates, UpdateRunsOnlyPastTheLayerGates) {
    const GateCase c = GetParam();
    network net = make_probe_network("bc", 1, 2, true);
    layer &l = net.layers[0];
    l.dont_update = c.dont_update;
    l.burnin_update = c.burnin_update;
    // The iteration is set through seen, which counts samples: with a batch of 2, iteration 501 is
    // written as 1002.
    net.burn_in = c.burn_in;
    *net.seen = static_cast<uint64_t>(c.iteration) * 2;
    const float gradient = 1;
    // Replaces the backward pass, which this test does not run, so the result does not depend on
    // any input.
    cuda_push_array(l.bias_updates_gpu, &gradient, 1);
    update_network_gpu(net);
    const float bias = pull(l.biases_gpu, 1)[0];
    // An update gives 0.25 + 0.5 * 1 / 2 = 0.5, the division being by the batch of 2. A gated
    // layer keeps its starting bias of 0.25.
    EXPECT_FLOAT_EQ(bias, c.updated ? 0.25f + 0.5f / 2 : 0.25f);
    free_network(net);
}

INSTANTIATE_TEST_SUITE_P(Iterations, NetworkGpuGates,
                         ::testing::Values(GateCase{500, 0, 0, 500, false}, GateCase{500, 0, 0, 501, true},
                                           GateCase{0, 2, 1000, 1999, false}, GateCase{0, 2, 1000, 2000, true}));

// ---- training step ----

TEST_F(NetworkGpu, TrainingBuffersAreReusedAndFollowTheBatch) {
    network net = make_probe_network("bc", 2, 3, true);
    std::vector<float> x = ramp(6, 0, 1), y = ramp(6, 1, 0);
    train_network_datum(net, x.data(), y.data());
    // Holds the device address itself, so the comparison after the second step shows that the
    // input buffer was not allocated anew.
    float *input = *net.train_input_gpu;
    train_network_datum(net, x.data(), y.data());
    EXPECT_EQ(*net.train_input_gpu, input);
    // Two steps with a batch of 3 give 6 samples.
    EXPECT_EQ(*net.seen, 6u);
    free_network(net);
}

TEST_F(NetworkGpu, AdversarialPassMovesTheInputAlongItsGradientFromAZeroStart) {
    // Input gradient of bias + cost: truth - (x + b); the input moves by rate times it and is kept in [0, 1].
    network net = make_probe_network("bc", 2, 2, true);
    net.adversarial = 1;
    net.learning_rate = 0.5f;
    std::vector<float> x = {0.5f, 0.5f, 0.2f, 0.9f}, y = {1, 0, 0, 1};
    const std::vector<float> b = {0.25f, 0.5f};
    // Has to be worked out before the pass runs, because the pass overwrites x in place.
    std::vector<float> expected(4);
    for (int i = 0; i < 4; ++i) {
        // Biases repeat for each sample, hence i % 2. For i = 0 this is 0.5 + 0.5 * (1 - 0.75) =
        // 0.625; for i = 2 it is 0.2 + 0.5 * (0 - 0.45) = -0.025, which the next line raises to 0.
        const float moved = x[i] + 0.5f * (y[i] - (x[i] + b[i % 2]));
        expected[i] = std::min(1.0f, std::max(0.0f, moved));
    }
    testing::internal::CaptureStdout();
    forward_backward_network_gpu(net, x.data(), y.data());
    testing::internal::GetCapturedStdout();
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(x[i], expected[i]) << i;
    free_network(net);
}

// Checks that both pictures are written to the working directory, not what they show.
TEST_F(NetworkGpu, AttentionShowsTheFirstImagesGradientOverItsInput) {
    network net = make_probe_network("bc", 2, 1, true);
    net.adversarial = 1;
    net.attention = 1;
    net.learning_rate = 0.5f;
    std::vector<float> x = {0.5f, 0.5f}, y = {1, 0};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    forward_backward_network_gpu(net, x.data(), y.data());
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    for (const char *name : {"attention_img.png", "attention_mask_img.png"}) {
        std::FILE *f = std::fopen(name, "rb");
        // EXPECT and not ASSERT, so that the loop goes on and removes both files even if one could
        // not be opened.
        EXPECT_NE(f, nullptr) << name;
        if (f) std::fclose(f);
        std::remove(name);
    }
    free_network(net);
}

TEST_F(NetworkGpu, ContrastiveAdversarialPassLeavesOddImagesUnchanged) {
    network net = make_probe_network("bc", 2, 4, true);
    // With iteration 5 of max_batches 10, the base rate of 1 comes out as the 0.500000 looked for
    // in the printed text.
    net.adversarial_lr = 1;
    net.contrastive = 1;
    net.max_batches = 10;
    *net.current_iteration = 5;
    std::vector<float> x = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, y(8, 1.0f);
    const std::vector<float> original = x;
    const uint32_t draw = 1;  // the pass runs when its draw is 1
    // Forces the random draw that decides whether the pass runs, which would otherwise make the
    // test depend on chance.
    random_strong_inject(&draw, sizeof draw);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    train_network_datum_gpu(net, x.data(), y.data());
    testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    // Ends the injection before the ASSERT below, which returns from the test on failure and would
    // leave the fixed draw in place for later tests.
    random_strong_inject(nullptr, 0);
    // If the pass did not run, the image comparison would be meaningless, so the test stops here
    // and shows the output.
    ASSERT_NE(out.find("adversarial training, adversarial_lr = 0.500000"), std::string::npos) << out;
    for (int img = 0; img < 4; ++img)
        for (int j = 0; j < 2; ++j) {
            const float v = x[static_cast<std::size_t>(img * 2 + j)];
            // Two values belong to each image, so image 3 is at 6 and 7. Odd images must stay bit
            // for bit as they were, even ones must have moved.
            if (img % 2) EXPECT_FLOAT_EQ(v, original[static_cast<std::size_t>(img * 2 + j)]) << img;
            else EXPECT_NE(v, original[static_cast<std::size_t>(img * 2 + j)]) << img;
        }
    std::remove("adversarial data augmentation.png");
    free_network(net);
}

// ---- timing ----

TEST(NetworkGpuTiming, CompareTimeDescSortsTheSlowestFirst) {
    // The result follows the sort comparator convention: 1 puts a after b. Times 1 and 2 give 1,
    // so the slower entry comes first. The second field differs in every case, yet equal times
    // still compare as 0.
    const struct {
        float a, b;
        int expected;
    } cases[] = {{1, 2, 1}, {2, 1, -1}, {1.5f, 1.5f, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(compare_time_desc({c.a, 0, 0}, {c.b, 1, 0}), c.expected) << c.a << " vs " << c.b;
}

TEST_F(NetworkGpu, TimedPassesPrintEveryLayerAndTheSortedTableForEachNetwork) {
    // The smaller network runs first, so storage sized for its two layers would not be enough for
    // the four layers of the second.
    network small = make_probe_network("bd", 2, 1, true);
    network large = make_probe_network("bdbd", 2, 1, true);
    small.benchmark_layers = large.benchmark_layers = 1;
    std::vector<float> x = {1, 2};
    testing::internal::CaptureStdout();
    network_predict(small, x.data());
    network_predict(large, x.data());
    const std::string out = testing::internal::GetCapturedStdout();
    // Index 3 exists only in the larger network, so both of these lines must come from its
    // prediction.
    EXPECT_NE(out.find("fw-layer 3 - type: "), std::string::npos);
    EXPECT_NE(out.find("3 - fw-sort-layer "), std::string::npos);
    // The times come back in layer order, although the printed table is sorted by time.
    const std::vector<layer_time_stat> times = network_forward_times(large);
    ASSERT_EQ(times.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(times[static_cast<std::size_t>(i)].layer_id, i);
        EXPECT_EQ(times[static_cast<std::size_t>(i)].layer_type, large.layers[i].type);
    }
    // Still 2 after the larger network has run: the records belong to their network and are not
    // shared.
    EXPECT_EQ(network_forward_times(small).size(), 2u);
    free_network(small);
    free_network(large);
}

}  // namespace qxt_network_test_network_gpu
}  // namespace
#endif
