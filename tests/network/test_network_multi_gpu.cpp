// Multi-GPU training on emulated devices: replicas train on their slices, the counters follow the base, and the
// periodic synchronisation leaves every device with the element-wise mean of the replicas' trained parameters.
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/host/testing.h"
#include "gpu/quil_cuda.h"
#include "network/gpu_probe_net.h"
#include "network/network.h"
#include "network/network_multi_gpu.h"
#include "network/network_train.h"

namespace {
namespace qxt_network_test_network_multi_gpu {

// Trains small probe networks, one per emulated device, and compares the biases pulled from each
// device with a model computed on the host. Data flows from a Batch through
// train_networks_multi_gpu, which gives each replica its own rows, while host_iteration follows
// the same rows and the tests average its results when a synchronisation is due. Later tests call
// sync_layer directly on hand-filled layers. The device index and the emulated back end are
// global, so the fixture resets the back end around each test and puts the former index back last.
class MultiGpu : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = current_gpu_index.load();
        gpu_host::reset_for_tests();
        gpu_host::set_device_count(2);
    }
    void TearDown() override {
        gpu_host::reset_for_tests();
        current_gpu_index = saved_;
    }
    int saved_ = -1;
};

// A data record of `rows` rows of k inputs and k truths, owned by the fixture.
struct Batch {
    std::vector<float> x, y;
    std::vector<float *> xr, yr;
    data d{};
    // The size of y is taken from x, which works because x is declared first. The record points
    // into these vectors, so a Batch must outlive every use of its d.
    Batch(int rows, int k) : x(static_cast<size_t>(rows) * k), y(x.size()) {
        for (size_t i = 0; i < x.size(); ++i) {
            // The patterns repeat every 7 and every 3 values, so slices differ: with k = 2, row 0
            // starts with x = -0.1 and y = 0, but row 8 starts with x = 0 and y = 0.3. Replicas
            // thus drift apart until they are averaged.
            x[i] = 0.05f * static_cast<float>(i % 7) - 0.1f;
            y[i] = 0.3f * static_cast<float>(i % 3);
        }
        for (int r = 0; r < rows; ++r) {
            xr.push_back(x.data() + static_cast<size_t>(r) * k);
            yr.push_back(y.data() + static_cast<size_t>(r) * k);
        }
        // Taken only after the loop, since push_back may move the pointer arrays.
        d.X = matrix{rows, k, xr.data()};
        d.y = matrix{rows, k, yr.data()};
        d.shallow = 1;
    }
};

// The host model of one replica's iteration of the bias + cost probe (rate 0.5, momentum 0): the bias moves by
// rate / rows times the summed gradient truth - (x + bias) over its rows; returns the summed squared error.
float host_iteration(std::vector<float> &bias, const Batch &b, int first, int rows) {
    const int k = static_cast<int>(bias.size());
    std::vector<float> grad(bias.size(), 0.0f);
    float cost = 0;
    for (int r = first; r < first + rows; ++r)
        for (int j = 0; j < k; ++j) {
            // For the first value with bias 0.25 this is 0 - (-0.1 + 0.25) = -0.15.
            const float d = b.yr[static_cast<size_t>(r)][j] - (b.xr[static_cast<size_t>(r)][j] + bias[static_cast<size_t>(j)]);
            grad[static_cast<size_t>(j)] += d;
            cost += d * d;
        }
    // The bias moves only after all rows are summed, so every row sees the same starting bias.
    // With 8 rows each summed gradient is scaled by 0.0625.
    for (int j = 0; j < k; ++j) bias[static_cast<size_t>(j)] += 0.5f / static_cast<float>(rows) * grad[static_cast<size_t>(j)];
    return cost;
}

std::vector<network> replicas(int n, int k, int batch) {
    std::vector<network> nets;
    for (int i = 0; i < n; ++i) {
        // Selected before the network is made so that its arrays land on device i; replica index
        // and device index therefore agree.
        cuda_set_device(i);
        nets.push_back(make_probe_network("bc", k, batch, true));
    }
    return nets;
}

void release(std::vector<network> &nets) {
    for (network &net : nets) {
        // Device memory is released with its own device selected.
        cuda_set_device(net.gpu_index);
        free_network(net);
    }
}

std::vector<float> device_biases(const network &net) {
    // The device must be current before its array is read.
    cuda_set_device(net.gpu_index);
    return pull(net.layers[0].biases_gpu, static_cast<size_t>(net.layers[0].outputs));
}

TEST_F(MultiGpu, TwoDevicesReachTheAveragedWeightsAndShareTheBaseCounters) {
    const int k = 2;
    Batch batch(16, k);
    std::vector<network> nets = replicas(2, k, 8);
    // Both models start from the values the probe's biases start with, as the replicas do.
    std::vector<float> bias0 = {0.25f, 0.5f}, bias1 = bias0;
    for (int call = 1; call <= 3; ++call) {
        const float cost0 = host_iteration(bias0, batch, 0, 8);
        const float cost1 = host_iteration(bias1, batch, 8, 8);
        testing::internal::CaptureStdout();
        // The last argument is the synchronisation interval, in iterations. Each call adds one
        // iteration per replica, so the counter reads 2, 4 and 6 and an interval of 4 falls due on
        // the second call.
        const float loss = train_networks_multi_gpu(nets.data(), 2, batch.d, 4);
        const std::string out = testing::internal::GetCapturedStdout();
        // Each replica's cost is divided by its 8 rows, then the two are averaged.
        EXPECT_NEAR(loss, (cost0 / 8 + cost1 / 8) / 2, 1e-5f) << "call " << call;
        const bool synced = call == 2;
        EXPECT_EQ(out.find("Syncing... Done!\n") != std::string::npos, synced) << "call " << call << ": " << out;
        if (synced) {
            // The model is averaged as well, so the third call starts both sides from the shared
            // mean.
            for (size_t j = 0; j < bias0.size(); ++j) bias0[j] = bias1[j] = (bias0[j] + bias1[j]) * 0.5f;
        }
        for (const network &net : nets) {
            EXPECT_EQ(*net.current_iteration, 2 * call) << "call " << call;
            // Both replicas report the images of the whole call, 8 + 8 = 16, not just their own
            // slice.
            EXPECT_EQ(*net.seen, static_cast<uint64_t>(16 * call)) << "call " << call;
        }
        const std::vector<float> got0 = device_biases(nets[0]), got1 = device_biases(nets[1]);
        for (size_t j = 0; j < bias0.size(); ++j) {
            EXPECT_NEAR(got0[j], bias0[j], 1e-5f) << "call " << call << " replica 0 value " << j;
            EXPECT_NEAR(got1[j], bias1[j], 1e-5f) << "call " << call << " replica 1 value " << j;
        }
    }
    release(nets);
}

TEST_F(MultiGpu, OneReplicaTrainsOnTheWholeBatchAndSyncLeavesItsWeights) {
    Batch batch(4, 3);
    std::vector<network> nets = replicas(1, 3, 4);
    std::vector<float> bias = {0.25f, 0.5f, 0.75f};
    for (int call = 1; call <= 2; ++call) {
        host_iteration(bias, batch, 0, 4);
        testing::internal::CaptureStdout();
        // An interval of 1 synchronises on every call, and the mean over a single replica is its
        // own value.
        train_networks_multi_gpu(nets.data(), 1, batch.d, 1);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("Syncing..."), std::string::npos);
        EXPECT_EQ(*nets[0].current_iteration, call);
        const std::vector<float> got = device_biases(nets[0]);
        for (size_t j = 0; j < bias.size(); ++j) EXPECT_NEAR(got[j], bias[j], 1e-5f) << "call " << call;
    }
    release(nets);
}

// The replicas run their passes on threads at once, each on its own device: every replica must run the backward
// pass of every layer on every step, and whatever the passes share on the host (the probe's log here; the back
// end's registry, pools and per-thread state underneath) must come through many concurrent steps intact.
struct ConcurrentCase {
    int devices;
    int steps;
};

class MultiGpuConcurrent : public MultiGpu, public ::testing::WithParamInterface<ConcurrentCase> {};

TEST_P(MultiGpuConcurrent, EveryReplicaRunsEveryBackwardPassOnEveryStep) {
    const ConcurrentCase c = GetParam();
    // Replaces the two devices set up by the fixture.
    gpu_host::set_device_count(c.devices);
    const int k = 3, batch = 2;
    Batch data(c.devices * batch, k);
    std::vector<network> nets = replicas(c.devices, k, batch);
    // The log is shared across tests, so earlier entries would upset the counts.
    probe_backward_log().clear();
    for (int step = 1; step <= c.steps; ++step) {
        testing::internal::CaptureStdout();
        const float loss = train_networks_multi_gpu(nets.data(), c.devices, data.d, 5);
        // The text is dropped, but the capture has to end before the next step can start another.
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(std::isfinite(loss)) << "step " << step;
    }
    std::vector<int> per_layer(2, 0);
    for (int index : probe_backward_log()) {
        // Stops before a bad index could reach past the two counters.
        ASSERT_TRUE(index == 0 || index == 1) << "a corrupted entry " << index;
        ++per_layer[static_cast<size_t>(index)];
    }
    // Each layer logs once per replica and step: 2 * 200 and 4 * 100 both give 400.
    EXPECT_EQ(per_layer[0], c.devices * c.steps);
    EXPECT_EQ(per_layer[1], c.devices * c.steps);
    // The counter grows by the number of replicas at each step, so it matches the total of replica
    // steps.
    for (const network &net : nets) EXPECT_EQ(*net.current_iteration, c.devices * c.steps);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    release(nets);
}

INSTANTIATE_TEST_SUITE_P(Devices, MultiGpuConcurrent,
                         ::testing::Values(ConcurrentCase{2, 200}, ConcurrentCase{4, 100}));

TEST_F(MultiGpu, BatchOfTheWrongSizeStops) {
    Batch batch(15, 2);
    std::vector<network> nets = replicas(2, 2, 8);
    // Two replicas of 8 rows need 16, and 15 are given. The failing call runs in a child process,
    // so the networks here remain intact for release.
    EXPECT_DEATH(train_networks_multi_gpu(nets.data(), 2, batch.d, 4), "batch \\* subdivisions \\* n == d.X.rows");
    release(nets);
}

// ---- one layer's averaging ----

struct ConvReplica {
    network net;
    // Value i of array a is base * (a + 1) + i, which makes the four arrays distinguishable. There
    // is no destructor: copies of net share its pointers, and the test releases them once through
    // its vector.
    explicit ConvReplica(int device, float base, int batch_normalize) {
        cuda_set_device(device);
        net = make_network(2);
        net.gpu_index = device;
        layer &l = net.layers[0];
        l.type = LAYER_CONVOLUTIONAL;
        l.n = 2;
        l.nweights = 4;
        l.batch_normalize = batch_normalize;
        float **host[] = {&l.biases, &l.scales, &l.rolling_mean, &l.weights};
        float **device_arrays[] = {&l.biases_gpu, &l.scales_gpu, &l.rolling_mean_gpu, &l.weights_gpu};
        const int counts[] = {2, 2, 2, 4};
        for (int a = 0; a < 4; ++a) {
            std::vector<float> values(static_cast<size_t>(counts[a]));
            // With base 1 the weights (a = 3) are 4, 5, 6, 7; with base 3 they are 12, 13, 14, 15,
            // so their means are 8, 9, 10, 11.
            for (int i = 0; i < counts[a]; ++i) values[static_cast<size_t>(i)] = base * static_cast<float>(a + 1) + static_cast<float>(i);
            *host[a] = static_cast<float *>(std::calloc(static_cast<size_t>(counts[a]), sizeof(float)));
            *device_arrays[a] = cuda_make_array(values.data(), static_cast<size_t>(counts[a]));
        }
        // A layer without parameters, which synchronisation has to pass over.
        net.layers[1].type = LAYER_MAXPOOL;
    }
};

struct SyncCase {
    int batch_normalize;
    // Scales are averaged only when batch normalization is on; otherwise each device keeps its
    // own.
    bool scales_averaged;
};

class MultiGpuSync : public MultiGpu, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(MultiGpuSync, EveryDeviceHoldsTheMeanOfTheTrainedArraysOnly) {
    const SyncCase c = GetParam();
    ConvReplica r0(0, 1.0f, c.batch_normalize), r1(1, 3.0f, c.batch_normalize);
    std::vector<network> nets = {r0.net, r1.net};
    for (int j = 0; j < 2; ++j) sync_layer(nets.data(), 2, j);
    for (int r = 0; r < 2; ++r) {
        cuda_set_device(r);
        const layer &l = nets[static_cast<size_t>(r)].layers[0];
        // Bases 1 and 3 average to 2, so 2 marks an averaged array below and the own base an
        // untouched one.
        const float own = r == 0 ? 1.0f : 3.0f;
        std::vector<float> biases = pull(l.biases_gpu, 2), scales = pull(l.scales_gpu, 2),
                           rolling = pull(l.rolling_mean_gpu, 2), weights = pull(l.weights_gpu, 4);
        for (int i = 0; i < 2; ++i) {
            EXPECT_FLOAT_EQ(biases[static_cast<size_t>(i)], 2.0f * 1 + static_cast<float>(i)) << "replica " << r;
            EXPECT_FLOAT_EQ(scales[static_cast<size_t>(i)], (c.scales_averaged ? 2.0f : own) * 2 + static_cast<float>(i))
                << "replica " << r;
            // The rolling mean stays per device in both cases, even with batch normalization on.
            EXPECT_FLOAT_EQ(rolling[static_cast<size_t>(i)], own * 3 + static_cast<float>(i)) << "replica " << r;
        }
        for (int i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(weights[static_cast<size_t>(i)], 2.0f * 4 + static_cast<float>(i)) << "replica " << r;
    }
    release(nets);
}

INSTANTIATE_TEST_SUITE_P(BatchNorm, MultiGpuSync,
                         ::testing::Values(SyncCase{0, false}, SyncCase{1, true}));

}  // namespace qxt_network_test_network_multi_gpu
}  // namespace
#endif
