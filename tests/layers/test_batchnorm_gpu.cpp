// Batch normalization on the device (host back end): the [batchnorm] layer's device passes and the
// normalization step of a convolution, against the host passes and the documented statistics.
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <cmath>
#include <vector>

#include "gpu/quil_cuda.h"
#include "layers/batchnorm_layer.h"
#include "layers/convolutional/convolutional_layer.h"
#include "layers/layer_harness.h"
#include "network/layer.h"
#include "test_gpu_twin_util.h"

namespace {
namespace qxt_layers_test_batchnorm_gpu {

using gpu_twin::DeviceVector;
using gpu_twin::random_floats;

// Every test here runs with device 0 selected, and the selection is dropped again afterwards.
// Layers made inside a test body therefore take the device path unless the test changes the index
// itself.
class BatchnormGpu : public gpu_twin::GpuTwinTest {
protected:
    void SetUp() override {
        gpu_twin::GpuTwinTest::SetUp();
        // Runs after the base set-up, so the selection is the last thing done before the test
        // body.
        cuda_set_device(0);
    }
    void TearDown() override {
        // An index of -1 is the host-only state. It is restored before the base tear-down so that
        // a later test does not inherit a selected device.
        current_gpu_index.store(-1);
        gpu_twin::GpuTwinTest::TearDown();
    }
};

// The device array must hold at least n floats. The result has exactly n elements, so comparing it
// with an expected vector checks the length as well as the values.
std::vector<float> pulled(float *p, size_t n) {
    std::vector<float> v(n);
    cuda_pull_array(p, v.data(), n);
    return v;
}

// Swallows what the constructor prints to stderr. Whether the layer gets device arrays depends on
// the device index at the moment of this call, so the index has to be set beforehand.
layer quiet_batchnorm(int batch, int w, int h, int c, int train) {
    testing::internal::CaptureStderr();
    layer l = make_batchnorm_layer(batch, w, h, c, train);
    testing::internal::GetCapturedStderr();
    return l;
}

// Per-channel mean and unbiased variance of a planar batch, in double.
void channel_statistics(const std::vector<float> &x, int batch, int c, int spatial, std::vector<double> &mean,
                        std::vector<double> &variance) {
    // Both outputs are resized and zeroed here because the loops below accumulate into them, so
    // whatever the caller's vectors held does not matter.
    mean.assign(c, 0);
    variance.assign(c, 0);
    // The cast comes before the product, so the count is formed in double. With batch 3 and 12
    // positions, n is 36.
    const double n = (double)batch * spatial;
    for (int f = 0; f < c; ++f) {
        for (int b = 0; b < batch; ++b)
            for (int i = 0; i < spatial; ++i) mean[f] += x[((size_t)b * c + f) * spatial + i];
        // The mean has to be final before the second pass over the samples, which squares
        // distances from it.
        mean[f] /= n;
        for (int b = 0; b < batch; ++b)
            for (int i = 0; i < spatial; ++i) {
                // Values lie image by image, then channel by channel: with c = 2 and spatial = 12,
                // image 1, channel 1, position 0 is at (1 * 2 + 1) * 12 = 36.
                const double d = x[((size_t)b * c + f) * spatial + i] - mean[f];
                variance[f] += d * d;
            }
        // Dividing by n - 1 gives the unbiased variance. A single value would make that 0/0, so it
        // is defined as 0, the rule the device passes are held to as well.
        variance[f] = n > 1 ? variance[f] / (n - 1) : 0;
    }
}

// Fills the host arrays, then copies them to the device. Each vector should have one entry per
// channel, since the copies are bounded only by the vector's length.
void set_channels(layer &l, const std::vector<float> &scales, const std::vector<float> &biases,
                  const std::vector<float> &rolling_mean, const std::vector<float> &rolling_variance) {
    std::copy(scales.begin(), scales.end(), l.scales);
    std::copy(biases.begin(), biases.end(), l.biases);
    std::copy(rolling_mean.begin(), rolling_mean.end(), l.rolling_mean);
    std::copy(rolling_variance.begin(), rolling_variance.end(), l.rolling_variance);
    // The push comes last: the device passes read the device arrays, so host values written after
    // it would go unnoticed by them.
    push_batchnorm_layer(l);
}

TEST_F(BatchnormGpu, TrainingNormalizesWithBatchStatisticsAndRollsByOnePercent) {
    const int batch = 3, w = 4, h = 3, c = 2, spatial = w * h;
    layer l = quiet_batchnorm(batch, w, h, c, 1);
    // The starting averages are non-zero, so a pass that replaced them, or dropped the 0.99 share,
    // would miss the expected values.
    const std::vector<float> scales = {1.5f, -0.5f}, biases = {0.25f, -1}, rm = {0.5f, -0.25f}, rv = {2, 0.5f};
    set_channels(l, scales, biases, rm, rv);
    // 3 images of 4 * 3 * 2 = 24 outputs make 72 values.
    const std::vector<float> x = random_floats((size_t)batch * l.outputs, -2, 3, 5);
    DeviceVector input(x);
    network_state s{};
    s.input = input.get();
    s.train = 1;
    forward_batchnorm_layer_gpu(l, s);

    std::vector<double> mean, variance;
    channel_statistics(x, batch, c, spatial, mean, variance);
    const std::vector<float> out = pulled(l.output_gpu, x.size());
    const std::vector<float> got_rm = pulled(l.rolling_mean_gpu, c), got_rv = pulled(l.rolling_variance_gpu, c);
    for (int f = 0; f < c; ++f) {
        // The old average keeps 99 % and the batch adds 1 %: channel 0 starts at 0.5, so it ends
        // at 0.495 plus a hundredth of the batch mean.
        EXPECT_NEAR(got_rm[f], 0.99 * rm[f] + 0.01 * mean[f], 1e-5);
        EXPECT_NEAR(got_rv[f], 0.99 * rv[f] + 0.01 * variance[f], 1e-5);
        for (int b = 0; b < batch; ++b)
            for (int i = 0; i < spatial; ++i) {
                const size_t at = ((size_t)b * c + f) * spatial + i;
                // The output uses the batch's own statistics, not the rolled ones. The 1e-5 sits
                // inside the root, and scale is applied before bias.
                const double expected = (x[at] - mean[f]) / std::sqrt(variance[f] + 1e-5) * scales[f] + biases[f];
                EXPECT_NEAR(out[at], expected, 1e-4) << at;
            }
    }
    free_layer(l);
}

// Also with cross-iteration statistics, which serve training passes only.
TEST_F(BatchnormGpu, InferenceAndAdversarialPassesUseTheRollingStatistics) {
    const int batch = 2, c = 3, spatial = 4;
    for (int mode = 0; mode < 4; ++mode) {
        // The four modes cover each pairing: 0 is plain inference, 1 adversarial, 2 inference with
        // cross-iteration statistics, 3 both together.
        const int adversarial = mode % 2, cross_iteration = mode / 2;
        SCOPED_TRACE(mode);
        layer l = quiet_batchnorm(batch, 2, 2, c, 1);
        // Set on the finished layer, so the constructor ran with its usual setting and just the
        // forward sees the cross-iteration mode.
        if (cross_iteration) l.batch_normalize = 2;
        const std::vector<float> scales = {2, -1, 0.5f}, biases = {0.1f, 0.2f, -3}, rm = {1, -2, 0.5f},
                                 rv = {4, 0.25f, 1};
        set_channels(l, scales, biases, rm, rv);
        const std::vector<float> x = random_floats((size_t)batch * l.outputs, -2, 2, 6);
        DeviceVector input(x);
        network_state s{};
        s.input = input.get();
        // The adversarial pass keeps train at 1, so the test shows that the adversarial flag
        // overrides it when the statistics are chosen.
        s.train = !adversarial ? 0 : 1;
        s.net.adversarial = adversarial;
        forward_batchnorm_layer_gpu(l, s);
        const std::vector<float> out = pulled(l.output_gpu, x.size());
        for (size_t at = 0; at < x.size(); ++at) {
            // Position to channel: with 4 positions and 3 channels, index 17 is in plane 17 / 4 =
            // 4, which is channel 4 % 3 = 1 of the second image.
            const int f = (int)(at / spatial) % c;
            EXPECT_NEAR(out[at], (x[at] - rm[f]) / std::sqrt(rv[f] + 1e-5) * scales[f] + biases[f], 1e-5) << at;
        }
        // Exact equality is intended: these passes must leave the rolling mean untouched, not
        // merely close.
        EXPECT_EQ(pulled(l.rolling_mean_gpu, c), rm);
        free_layer(l);
    }
}

// One value per channel has no spread: variance 0 (not 0/0) and finite outputs, in both statistics paths.
TEST_F(BatchnormGpu, SingleSamplePerChannelHasZeroVariance) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        testing::internal::CaptureStderr();
        // A single 1x1 image with 2 input channels and 3 filters, so each output channel holds
        // exactly one value. The mode is passed as the batch normalization setting: 1 for the
        // ordinary statistics, 2 for cross-iteration ones.
        layer l = make_convolutional_layer(1, 1, 1, 1, 2, 3, 1, 1, 1, 1, 1, 0, LINEAR, mode, 0, 0, 0, 0, 0, 0,
                                           nullptr, 0, 0, 1);
        testing::internal::GetCapturedStderr();
        DeviceVector input(std::vector<float>{0.5f, -1.f}), workspace(64);
        network_state s{};
        s.input = input.get();
        s.workspace = workspace.get();
        s.train = 1;
        // The value-initialized state would leave the subdivision count at 0.
        s.net.subdivisions = 1;
        forward_convolutional_layer_gpu(l, s);
        // Compared exactly, since a lone value minus its own mean is 0. A division by n - 1 = 0
        // would give NaN here, and NaN never compares equal.
        EXPECT_EQ(pulled(l.variance_gpu, 3), std::vector<float>(3, 0.f));
        for (float v : pulled(l.output_gpu, 3)) EXPECT_TRUE(std::isfinite(v));
        for (float v : pulled(l.rolling_variance_gpu, 3)) EXPECT_TRUE(std::isfinite(v));
        free_layer(l);
    }
}

// The cross-iteration path keeps the normalized values, before scale and bias, for the scale gradient.
TEST_F(BatchnormGpu, CrossIterationKeepsTheNormalizedValues) {
    testing::internal::CaptureStderr();
    // A 1x1 convolution over two 3x3 images with 2 channels in and 2 out, so input and output both
    // have 2 * 2 * 9 = 36 values.
    layer l = make_convolutional_layer(2, 1, 3, 3, 2, 2, 1, 1, 1, 1, 1, 0, LINEAR, 2, 0, 0, 0, 0, 0, 0, nullptr, 0,
                                       0, 1);
    testing::internal::GetCapturedStderr();
    const std::vector<float> scales = {3, -2}, biases = {1, 0.5f};
    std::copy(scales.begin(), scales.end(), l.scales);
    std::copy(biases.begin(), biases.end(), l.biases);
    push_convolutional_layer(l);
    // The cross-iteration averages are cleared on the device so that the pass starts from a known
    // history.
    std::vector<float> zeros(2, 0.f);
    cuda_push_array(l.cbn_mean_avg_gpu, zeros.data(), 2);
    cuda_push_array(l.cbn_variance_avg_gpu, zeros.data(), 2);
    DeviceVector input(random_floats(36, -1, 1, 9)), workspace(64);
    network_state s{};
    s.input = input.get();
    s.workspace = workspace.get();
    s.train = 1;
    s.net.subdivisions = 1;
    forward_convolutional_layer_gpu(l, s);
    const size_t count = 36;
    // The statistics are read back from the layer instead of being recomputed, so the check holds
    // however this path blends earlier iterations into them.
    const std::vector<float> x = pulled(l.bn_input_gpu, count), xn = pulled(l.bn_normalized_gpu, count),
                             out = pulled(l.output_gpu, count), mean = pulled(l.mean_gpu, 2),
                             variance = pulled(l.variance_gpu, 2);
    for (size_t at = 0; at < count; ++at) {
        const int f = (int)(at / 9) % 2;
        const float expected = (x[at] - mean[f]) / std::sqrt(variance[f] + .00001f);
        EXPECT_NEAR(xn[at], expected, 1e-5) << at;
        // The allowance is wider than for the normalized values because an error there is
        // multiplied by a scale of up to 3 in magnitude.
        EXPECT_NEAR(out[at], expected * scales[f] + biases[f], 1e-4) << at;
    }
    free_layer(l);
}

// Runs the same batch, seed and starting gradient through a host layer and a device layer, and
// compares what the two backward passes leave behind.
TEST_F(BatchnormGpu, BackwardAddsIntoThePreviousGradient) {
    const int batch = 4, w = 3, h = 3, c = 2;
    // The host twin is built with no device selected, and the device is chosen again before its
    // partner is built.
    current_gpu_index.store(-1);
    layer cpu = quiet_batchnorm(batch, w, h, c, 1);
    cuda_set_device(0);
    layer gpu = quiet_batchnorm(batch, w, h, c, 1);
    const std::vector<float> x = random_floats((size_t)batch * cpu.outputs, -1, 1, 3);
    const std::vector<float> seed = random_floats(x.size(), -1, 1, 4);
    // Starting from non-zero values is what exposes a backward that overwrites the previous
    // gradient instead of adding to it.
    std::vector<float> prev = random_floats(x.size(), -0.5f, 0.5f, 5);
    // The device copy has to be taken now, because the host backward writes straight into prev
    // through hs.delta.
    DeviceVector input(x), prev_gpu(prev);
    std::vector<float> host_input = x;
    network_state hs{};
    hs.input = host_input.data();
    hs.delta = prev.data();
    hs.train = 1;
    network_state ds{};
    ds.input = input.get();
    ds.delta = prev_gpu.get();
    ds.train = 1;
    forward_batchnorm_layer(cpu, hs);
    forward_batchnorm_layer_gpu(gpu, ds);
    // Both layers get the same deltas after their forwards, so the backward passes start out
    // equal.
    std::copy(seed.begin(), seed.end(), cpu.delta);
    cuda_push_array(gpu.delta_gpu, seed.data(), seed.size());
    backward_batchnorm_layer(cpu, hs);
    backward_batchnorm_layer_gpu(gpu, ds);
    // The device gradient routines add 0.000001 where the host's add 0.00001.
    EXPECT_TRUE(qxt::arrays_match("input gradient", prev, prev_gpu.pull(), 1e-3f));
    EXPECT_TRUE(qxt::arrays_match("scale gradient", {cpu.scale_updates, cpu.scale_updates + c},
                                  pulled(gpu.scale_updates_gpu, c), 1e-4f));
    free_layer(cpu);
    free_layer(gpu);
}

TEST_F(BatchnormGpu, BackwardOutsideTrainingTakesTheRollingStatistics) {
    layer l = quiet_batchnorm(2, 2, 2, 2, 1);
    const std::vector<float> rm = {0.5f, -1}, rv = {2, 3};
    // Unit scales and zero biases leave the rolling statistics as the only part of the
    // normalization that changes the values.
    set_channels(l, {1, 1}, {0, 0}, rm, rv);
    DeviceVector input(random_floats(16, -1, 1, 2)), prev(16);
    network_state s{};
    s.input = input.get();
    s.delta = prev.get();
    s.train = 0;
    forward_batchnorm_layer_gpu(l, s);
    const std::vector<float> seed(16, 1.f);
    cuda_push_array(l.delta_gpu, seed.data(), 16);
    std::vector<float> zeros(2, 0.f);
    cuda_push_array(l.bias_updates_gpu, zeros.data(), 2);
    cuda_push_array(l.scale_updates_gpu, zeros.data(), 2);
    backward_batchnorm_layer_gpu(l, s);
    // With train at 0 the backward leaves the rolling values in the layer's working mean and
    // variance, so an exact match is expected.
    EXPECT_EQ(pulled(l.mean_gpu, 2), rm);
    EXPECT_EQ(pulled(l.variance_gpu, 2), rv);
    free_layer(l);
}

// At rate 0.125 the first bias becomes 0.5 + 0.125 * 4 = 1 and the second scale 2 + 0.125 * 6 =
// 2.75. The updates are then multiplied by the momentum of 0.5. The decay of 100 must have no
// effect on scales or biases, and would throw the results far off if it did. The inputs and
// results are exact in binary, hence the strict comparisons.
TEST_F(BatchnormGpu, UpdateScalesTheRateByLossScaleAndBatch) {
    layer l = quiet_batchnorm(2, 1, 1, 2, 1);
    l.learning_rate_scale = 2;
    set_channels(l, {1, 2}, {0.5f, -0.5f}, {0, 0}, {1, 1});
    const std::vector<float> bias_updates = {4, -8}, scale_updates = {2, 6};
    cuda_push_array(l.bias_updates_gpu, const_cast<float *>(bias_updates.data()), 2);
    cuda_push_array(l.scale_updates_gpu, const_cast<float *>(scale_updates.data()), 2);
    // rate = 0.5 * 2 / 4 / 2 = 0.125
    update_batchnorm_layer_gpu(l, 2, 0.5f, 0.5f, 100.f, 4.f);
    EXPECT_EQ(pulled(l.biases_gpu, 2), (std::vector<float>{1.f, -1.5f}));
    EXPECT_EQ(pulled(l.scales_gpu, 2), (std::vector<float>{1.25f, 2.75f}));
    EXPECT_EQ(pulled(l.bias_updates_gpu, 2), (std::vector<float>{2, -4}));
    EXPECT_EQ(pulled(l.scale_updates_gpu, 2), (std::vector<float>{1, 3}));
    free_layer(l);
}

TEST_F(BatchnormGpu, PushPullAndResizeKeepTheDeviceSideInStep) {
    layer l = quiet_batchnorm(2, 2, 2, 2, 1);
    set_channels(l, {1.5f, 2.5f}, {-1, 1}, {0.25f, 0.75f}, {3, 4});
    // Wiping the host arrays after the push means that the values checked below can only have come
    // back from the device.
    for (float *a : {l.scales, l.biases, l.rolling_mean, l.rolling_variance}) std::fill(a, a + 2, 0.f);
    pull_batchnorm_layer(l);
    EXPECT_EQ(std::vector<float>(l.scales, l.scales + 2), (std::vector<float>{1.5f, 2.5f}));
    EXPECT_EQ(std::vector<float>(l.rolling_variance, l.rolling_variance + 2), (std::vector<float>{3, 4}));

    resize_batchnorm_layer(&l, 5, 4);
    // Fatal on failure, because the sizes below assume 5 * 4 * 2 = 40 outputs for each of the 2
    // images.
    ASSERT_EQ(l.outputs, 40);
    // The device arrays follow: a forward over the grown map reads and writes 80 values.
    DeviceVector input(random_floats(80, -1, 1, 8));
    network_state s{};
    s.input = input.get();
    s.train = 1;
    forward_batchnorm_layer_gpu(l, s);
    // The layer keeps a copy of its input, so an exact match over all 80 values shows that the
    // device array grew with the map.
    EXPECT_EQ(pulled(l.bn_input_gpu, 80), input.pull());
    free_layer(l);
}

}  // namespace qxt_layers_test_batchnorm_gpu
}  // namespace
#endif
