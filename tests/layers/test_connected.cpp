// Connected layer: initial weights, forward, finite-difference gradients, accumulation, the update rule,
// batch normalization (rolling averages, single-sample guard, folding) and the special activations.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "math/activations.h"
#include "layers/connected_layer.h"
#include "test_conv_util.h"

namespace {
namespace qxt_layers_test_connected {

using namespace convtest;

// Makes a layer with its constructor's message discarded. Batch normalization is off unless asked
// for, and the callers hand the result to an OwnedLayer.
layer build(int batch, int inputs, int outputs, ACTIVATION a, int bn = 0) {
    CaptureStderr();
    layer l = make_connected_layer(batch, 1, inputs, outputs, a, bn);
    GetCapturedStderr();
    return l;
}

// Calls the constructor directly instead of the helper above, because the message the helper
// throws away is checked here, spacing included.
TEST(ConnectedLayer, ConstructorFieldsAndInitialWeights) {
    CaptureStderr();
    OwnedLayer l(make_connected_layer(1, 1, 2, 3, LEAKY, 0));
    EXPECT_EQ(GetCapturedStderr(), "connected                               2  ->     3\n");
    EXPECT_EQ(l->c, 2);
    EXPECT_EQ(l->out_c, 3);
    EXPECT_EQ(l->n, 3);
    EXPECT_EQ(l->out_w * l->out_h, 1);
    // inputs 2: scale sqrt(2/2) = 1, weights within ±1 (plus the generator's small overshoot).
    for (int i = 0; i < 6; ++i) EXPECT_LE(std::fabs(l->weights[i]), 1.0001f);
}

TEST(ConnectedLayer, ForwardIsTheProductPlusBias) {
    OwnedLayer l(build(2, 4, 3, LINEAR));
    auto b = random_vector(3, 1);
    std::copy(b.begin(), b.end(), l->biases);
    auto x = random_vector(8, 2);
    forward_connected_layer(l.l, make_state(x.data(), nullptr, nullptr, 0));
    for (int s = 0; s < 2; ++s)
        for (int o = 0; o < 3; ++o) {
            double sum = b[o];
            // The weights are stored one output after another: output o owns the 4 entries from o
            // * 4, one for each input.
            for (int i = 0; i < 4; ++i) sum += x[s * 4 + i] * l->weights[o * 4 + i];
            EXPECT_NEAR(l->output[s * 3 + o], sum, 1e-6);
        }
}

// Worked values: output 0 sums to 2 * 1 + 3 * 0 = 2, is divided by the root of 1.00001 and gains
// the bias 5, giving about 7. Output 1 has zero weights, so just its bias of -5 remains.
TEST(ConnectedLayer, BatchNormStillAddsTheBiases) {
    OwnedLayer l(build(1, 2, 2, LINEAR, 1));
    l->rolling_mean[0] = 0;
    l->rolling_variance[0] = 1;
    l->rolling_variance[1] = 1;
    l->biases[0] = 5;
    l->biases[1] = -5;
    l->weights[0] = 1;
    l->weights[1] = 0;
    l->weights[2] = 0;
    l->weights[3] = 0;
    float x[2] = {2, 3};
    forward_connected_layer(l.l, make_state(x, nullptr, nullptr, 0));
    EXPECT_NEAR(l->output[0], 2 / std::sqrt(1.00001f) + 5, 1e-5f);
    EXPECT_NEAR(l->output[1], -5, 1e-5f);
}

TEST(ConnectedLayer, TrainingRollsAtNinetyFivePercent) {
    OwnedLayer l(build(2, 1, 1, LINEAR, 1));
    l->weights[0] = 1;
    l->rolling_mean[0] = 1;
    l->rolling_variance[0] = 2;
    float x[2] = {1, 5};
    forward_connected_layer(l.l, make_state(x, nullptr, nullptr, 1));
    EXPECT_FLOAT_EQ(l->rolling_mean[0], 0.95f * 1 + 0.05f * 3);
    EXPECT_FLOAT_EQ(l->rolling_variance[0], 0.95f * 2 + 0.05f * 8);
}

// One sample leaves n - 1 = 0 as the divisor of the unbiased variance. The test follows the
// consequences through the output, the rolling variance and the input gradient, since one NaN
// would spread along that path.
TEST(ConnectedLayer, MiniBatchOfOneWithBatchNormStaysFinite) {
    OwnedLayer l(build(1, 3, 2, LEAKY, 1));
    auto x = random_vector(3, 5);
    forward_connected_layer(l.l, make_state(x.data(), nullptr, nullptr, 1));
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(std::isfinite(l->output[i]));
        EXPECT_TRUE(std::isfinite(l->rolling_variance[i]));
    }
    l->delta[0] = 1;
    l->delta[1] = -1;
    std::vector<float> dx(3, 0.f);
    backward_connected_layer(l.l, make_state(x.data(), dx.data(), nullptr, 1));
    for (float v : dx) EXPECT_TRUE(std::isfinite(v));
}

// Reruns the forward on each call, so a change made to an input, weight or bias between calls
// shows in the result. It overwrites l.output as it goes.
double loss(layer &l, std::vector<float> &x, const std::vector<float> &g) {
    forward_connected_layer(l, make_state(x.data(), nullptr, nullptr, 0));
    return dot(l.output, g.data(), g.size());
}

// delta holds the negative gradient: after backward with delta = −g, the updates and the input gradient are the
// negative derivatives of L = ⟨output, g⟩.
TEST(ConnectedLayer, FiniteDifferences) {
    // These four activations are smooth everywhere. One with a kink could have it fall between the
    // two sample points and spoil the numeric derivative.
    for (ACTIVATION a : {LOGISTIC, TANH, SWISH, MISH}) {
        SCOPED_TRACE(get_activation_string(a));
        OwnedLayer l(build(3, 5, 4, a));
        auto b = random_vector(4, 41, -.3f, .3f);
        std::copy(b.begin(), b.end(), l->biases);
        auto x = random_vector(15, 42);
        auto g = random_vector(12, 43);
        forward_connected_layer(l.l, make_state(x.data(), nullptr, nullptr, 1));
        // For L = ⟨output, g⟩ the derivative by the output is g itself, so its negative is the
        // delta to start from.
        for (int i = 0; i < 12; ++i) l->delta[i] = -g[i];
        // Starts at zero because the backward adds into it. There are 3 * 5 = 15 inputs, 3 * 4 =
        // 12 outputs and 5 * 4 = 20 weights.
        std::vector<float> dx(15, 0.f);
        backward_connected_layer(l.l, make_state(x.data(), dx.data(), nullptr, 1));
        // Captures by reference, so the lambda sees each value while central_difference has it
        // shifted.
        auto f = [&] { return loss(l.l, x, g); };
        // A compromise for float arithmetic: a smaller step would amplify rounding in the loss,
        // and a larger one would increase the error of the difference formula itself.
        const float eps = 1e-2f;
        for (int i = 0; i < 15; ++i) {
            const double num = central_difference(x[i], f, eps);
            // The bound has a fixed and a relative part: a derivative of 2 may be off by 0.003,
            // while one near 0 still gets 0.001.
            ASSERT_NEAR(dx[i], -num, 1e-3 + 1e-3 * std::fabs(num)) << "input " << i;
        }
        for (int i = 0; i < 20; ++i) {
            const double num = central_difference(l->weights[i], f, eps);
            ASSERT_NEAR(l->weight_updates[i], -num, 1e-3 + 1e-3 * std::fabs(num)) << "weight " << i;
        }
        for (int i = 0; i < 4; ++i) {
            const double num = central_difference(l->biases[i], f, eps);
            ASSERT_NEAR(l->bias_updates[i], -num, 1e-3 + 1e-3 * std::fabs(num)) << "bias " << i;
        }
    }
}

// Two backward passes follow a single forward. The linear activation has gradient 1, so both start
// from the same deltas and should contribute the same amounts.
TEST(ConnectedLayer, BackwardAccumulates) {
    OwnedLayer l(build(2, 3, 2, LINEAR));
    auto x = random_vector(6, 51);
    auto d = random_vector(4, 52);
    forward_connected_layer(l.l, make_state(x.data(), nullptr, nullptr, 1));
    std::copy(d.begin(), d.end(), l->delta);
    std::vector<float> once(6, 0.f);
    backward_connected_layer(l.l, make_state(x.data(), once.data(), nullptr, 1));
    // Copied now, because the second pass adds into this same array.
    std::vector<float> w_once(l->weight_updates, l->weight_updates + 6);
    // A different start from the first pass, so that adding can be told apart from overwriting.
    std::vector<float> acc(6, 0.5f);
    backward_connected_layer(l.l, make_state(x.data(), acc.data(), nullptr, 1));
    // The second pass adds into 0.5 inside its sums (not 0.5 + the first result): equal up to the roundings of
    // numbers of order 1, whatever the random weights are.
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(acc[i], 0.5f + once[i], 1e-6f);
        // The weight updates were not cleared between the passes, so they hold both contributions.
        EXPECT_NEAR(l->weight_updates[i], 2 * w_once[i], 1e-6f);
    }
}

TEST(ConnectedLayer, UpdateRule) {
    OwnedLayer l(build(1, 1, 1, LINEAR, 1));
    l->weights[0] = 2;
    l->weight_updates[0] = 3;
    l->biases[0] = 1;
    l->bias_updates[0] = -4;
    l->scales[0] = 1;
    l->scale_updates[0] = 8;
    l->learning_rate_scale = 7;  // not used by the host update
    // The arguments are batch 2, rate 0.5, momentum 0.9 and decay 0.1.
    update_connected_layer(l.l, 2, 0.5f, 0.9f, 0.1f);
    // The learning rate is divided by the batch: 0.5 / 2 = 0.25.
    const float rate = 0.5f / 2;
    // Decay is multiplied by the batch to cancel the division in the rate: u = 3 - 0.1 * 2 * 2 =
    // 2.6, so the weight becomes 2 + 0.25 * 2.6 = 2.65 and 2.6 * 0.9 = 2.34 is carried over.
    const float u = 3 + -0.1f * 2 * 2;
    EXPECT_FLOAT_EQ(l->weights[0], 2 + rate * u);
    EXPECT_FLOAT_EQ(l->weight_updates[0], u * 0.9f);
    // Biases and scales take no decay: the bias goes to 1 - 1 = 0 and the scale to 1 + 2 = 3.
    EXPECT_FLOAT_EQ(l->biases[0], 1 + rate * -4);
    EXPECT_FLOAT_EQ(l->bias_updates[0], -4 * 0.9f);
    EXPECT_FLOAT_EQ(l->scales[0], 1 + rate * 8);
    EXPECT_FLOAT_EQ(l->scale_updates[0], 8 * 0.9f);
}

TEST(ConnectedLayer, FoldingUsesItsSmallerEpsilon) {
    OwnedLayer l(build(2, 3, 2, LINEAR, 1));
    for (int o = 0; o < 2; ++o) {
        // Each output gets its own scale, mean and variance, so a fold that mixed up the outputs
        // would change the result.
        l->scales[o] = 1.5f - o;
        l->rolling_mean[o] = 0.2f * (o + 1);
        l->rolling_variance[o] = 0.5f + o;
        l->biases[o] = 0.1f;
    }
    auto x = random_vector(6, 61);
    forward_connected_layer(l.l, make_state(x.data(), nullptr, nullptr, 0));
    // Saved before folding, because the later forward writes into the same output array.
    std::vector<float> with_bn(l->output, l->output + 4);
    denormalize_connected_layer(l.l);
    // A shallow copy that shares its arrays with l, which is why the results are read from
    // l->output. Normalization is switched off on it, since the folded weights already contain it.
    layer fused = l.l;
    fused.batch_normalize = 0;
    forward_connected_layer(fused, make_state(x.data(), nullptr, nullptr, 0));
    // Not exact: the forward adds 0.00001 to the variance and the fold 0.000001, a relative
    // difference of about 1e-5 at a variance of 0.5.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(l->output[i], with_bn[i], 1e-4f * (1 + std::fabs(with_bn[i])));
    // Folding also resets the statistics, so the stored variance becomes 1.
    EXPECT_EQ(l->rolling_variance[0], 1.f);
    // The folded factor is 1.5 / sqrt(0.500001), about 2.121, so the bias becomes 0.1 - 0.2 *
    // 2.121, about -0.324.
    const float s = 1.5f / (float)std::sqrt((double)(0.5f + .000001f));
    EXPECT_FLOAT_EQ(l->biases[0], 0.1f - 0.2f * s);
}

TEST(ConnectedLayer, StatisticsSummariseTheFirstOutputsValues) {
    // Only the first `outputs` weights count: the ones past them would change every figure.
    const char *ones = "MSE: 1.000000, Mean: 1.000000, Variance: 0.000000\n";
    for (int bn : {0, 1}) {
        OwnedLayer l(build(1, 3, 2, LINEAR, bn));
        // All six weights are 5 and then the first two become 1. Averaging all of them would print
        // 22 / 6, about 3.67, as the mean.
        std::fill(l->weights, l->weights + 6, 5.f);
        l->weights[0] = l->weights[1] = 1;
        l->biases[0] = l->biases[1] = 1;
        CaptureStdout();
        statistics_connected_layer(l.l);
        // The scales line is expected just with batch normalization on, where the scales still
        // have their initial value of 1.
        const std::string expect = (bn ? "Scales " + std::string(ones) : std::string()) + "Biases " + ones +
                                   "Weights " + ones;
        EXPECT_EQ(GetCapturedStdout(), expect) << "batch_normalize " << bn;
    }
}

TEST(ConnectedLayer, NormalizeChannelsActivationIsComputed) {
    // Normalize-channels over the outputs (one channel per output): positive parts divided by their sum.
    OwnedLayer l(build(1, 2, 3, NORMALIZE_CHANNELS));
    // The rows give 1, 3 and 1 + 3 = 4 for the input {1, 3}. Divided by their sum of 8, the
    // outputs are about 0.125, 0.375 and 0.5.
    const float w[6] = {1, 0, 0, 1, 1, 1};
    std::copy(w, w + 6, l->weights);
    float x[2] = {1, 3};
    forward_connected_layer(l.l, make_state(x, nullptr, nullptr, 1));
    float sum = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_GT(l->output[i], 0.f);
        sum += l->output[i];
    }
    EXPECT_NEAR(sum, 1.f, 1e-3f);
    for (int i = 0; i < 3; ++i) l->delta[i] = 1;
    std::vector<float> dx(2, 0.f);
    backward_connected_layer(l.l, make_state(x, dx.data(), nullptr, 1));  // no exit
    for (float v : dx) EXPECT_TRUE(std::isfinite(v));
}

// The forward's multiply (dot products with fixed partial sums for few rows, the register tiles from 16 rows on:
// the rows from 16 up, at odd sizes that leave partial tiles, catch a tile or packing slip) and its folded
// inference batch normalization against the documented passes written out in double precision, within 1e-4 of
// the largest output; the same bits on 1, 3 and 8 threads.
TEST(ConnectedLayer, ForwardMatchesThePlainPassesOnEveryThreadCount) {
    // Batches of 15 and 16 stand on either side of the switch from dot products to register tiles,
    // while 67 and 129 leave rows over after whole groups of 16. Two of the larger shapes have a
    // single image or a single output.
    struct Case {
        int batch, inputs, outputs, bn;
        ACTIVATION a;
    } cases[] = {{1, 1000, 37, 1, LEAKY}, {3, 257, 130, 0, LOGISTIC}, {2, 15, 1, 1, TANH}, {4, 64, 300, 0, LINEAR},
                 {15, 33, 17, 0, LINEAR}, {16, 9, 70, 0, LOGISTIC}, {67, 131, 45, 0, LEAKY},
                 {129, 300, 33, 1, LINEAR}};
    // Kept so that later tests run with the thread count they would otherwise have had.
    const int saved = omp_get_max_threads();
    for (const Case &c : cases) {
        OwnedLayer l(build(c.batch, c.inputs, c.outputs, c.a, c.bn));
        auto bias = random_vector(c.outputs, 41);
        std::copy(bias.begin(), bias.end(), l->biases);
        // The random scales and variances stay at 0.5 or above, up to generator rounding, so the
        // division by the root is well conditioned.
        if (c.bn) {
            auto scales = random_vector(c.outputs, 42, .5f, 1.5f), mean = random_vector(c.outputs, 43);
            auto variance = random_vector(c.outputs, 44, .5f, 2.f);
            std::copy(scales.begin(), scales.end(), l->scales);
            std::copy(mean.begin(), mean.end(), l->rolling_mean);
            std::copy(variance.begin(), variance.end(), l->rolling_variance);
        }
        auto x = random_vector((size_t)c.batch * c.inputs, 45);
        std::vector<float> want((size_t)c.batch * c.outputs);
        for (int b = 0; b < c.batch; ++b)
            for (int o = 0; o < c.outputs; ++o) {
                double s = 0;
                for (int i = 0; i < c.inputs; ++i) s += (double)x[b * c.inputs + i] * l->weights[o * c.inputs + i];
                // The reference order is normalize, scale, add the bias and activate last, with
                // the inference epsilon of 0.00001 instead of the smaller one used in folding.
                if (c.bn) s = (s - l->rolling_mean[o]) / std::sqrt(l->rolling_variance[o] + .00001) * l->scales[o];
                want[b * c.outputs + o] = activate((float)(s + l->biases[o]), c.a);
            }
        // The error bound follows the largest output, because an output near zero may be a sum of
        // large terms that cancel, and a bound relative to it alone would be too strict.
        float largest = 0;
        for (float v : want) largest = std::max(largest, std::fabs(v));
        std::vector<float> first;
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            forward_connected_layer(l.l, make_state(x.data(), nullptr, nullptr, 0));
            std::vector<float> got(l->output, l->output + want.size());
            for (size_t i = 0; i < want.size(); ++i)
                ASSERT_NEAR(got[i], want[i], 1e-4f * largest) << c.inputs << "->" << c.outputs << " at " << i;
            // The single-thread run becomes the reference, so its own comparison holds trivially
            // and the runs on 3 and 8 threads are the real check.
            if (first.empty()) first = got;
            EXPECT_EQ(got, first) << "threads " << threads;
        }
    }
    omp_set_num_threads(saved);
}

}  // namespace qxt_layers_test_connected
}  // namespace

// ---- The device passes ------------------------------------------------------------------------------------------
#if QX_GPU_HOST
#include "gpu_layer_util.h"
#include "layers/layer_harness.h"

namespace {
namespace qxt_layers_test_connected {

using qxgpu::DeviceLayer;
using qxgpu::FreshDevice;
using qxt::LayerCase;

// Takes the case by value and returns the changed copy, so it can wrap device() inside the table
// below.
LayerCase inference(LayerCase c) {
    c.train = false;
    return c;
}

// Marks a case for the device comparison. With batch normalization the two sides differ by design,
// so the rolling averages are left out and the gradient tolerance is widened.
LayerCase device(LayerCase c, bool batch_normalize = false) {
    c.gpu = true;
    if (batch_normalize) {
        c.gpu_rolling = false;          // the device rolls at 1 %, the host at 5 %
        c.tolerance.gradient = 0.1f;    // batch-norm gradients use the biased variance (see the harness table)
    }
    return c;
}

// The special activations go through their own device routines (the plain routine refuses them; the channel
// normalisation's device gradient is its own documented form, so only its forward is compared), and a stack of
// two layers passes its input gradient through the first.
const std::vector<LayerCase> &connected_gpu_cases() {
    // A function-local static is built on first use. The suite below is registered during static
    // initialization, when a namespace-scope table defined in another place might not exist yet.
    static const std::vector<LayerCase> cases = {
        device({"swish", 2, 2, 3, "[connected]\noutput=6\nactivation=swish"}),
        device({"mish", 2, 2, 3, "[connected]\noutput=6\nactivation=mish"}),
        device({"hard_mish", 2, 2, 3, "[connected]\noutput=6\nactivation=hard_mish"}),
        device({"leaky_stack", 3, 1, 4, "[connected]\noutput=7\nactivation=leaky\n\n[connected]\noutput=3\nactivation=tanh"}),
        inference(device({"normalize_channels", 2, 2, 1, "[connected]\noutput=5\nactivation=normalize_channels"})),
        device({"batchnorm_mish", 3, 3, 2, "[connected]\nbatch_normalize=1\noutput=6\nactivation=mish", 16}, true),
    };
    return cases;
}

class ConnectedGpu : public ::testing::TestWithParam<LayerCase> {};

TEST_P(ConnectedGpu, DevicePassesMatchTheHostPasses) { qxt::expect_gpu_matches_cpu(GetParam()); }

// The case names become part of the test names, so each must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, ConnectedGpu, ::testing::ValuesIn(connected_gpu_cases()),
                         [](const ::testing::TestParamInfo<LayerCase> &info) { return std::string(info.param.name); });

// Builds the same way as the host helper. What makes it a device layer is the FreshDevice that the
// callers create first, so that order must be kept.
layer build_on_device(int batch, int inputs, int outputs, ACTIVATION a, int bn = 0) {
    CaptureStderr();
    layer l = make_connected_layer(batch, 1, inputs, outputs, a, bn);
    GetCapturedStderr();
    return l;
}

TEST(ConnectedGpuLayer, CpuPathMakesNoDeviceCall) {
    gpu_host::reset_for_tests();
    current_gpu_index.store(-1);
    // Read after the reset and the switch to host-only, so that just the calls made while building
    // the layer can alter the count.
    const unsigned long long before = gpu_host::runtime_calls();
    OwnedLayer l(build(2, 3, 4, MISH, 1));
    EXPECT_EQ(gpu_host::runtime_calls(), before);
    // Null pointers are the second half of the check: a host-only layer has neither a device
    // forward nor device arrays.
    EXPECT_EQ(l->forward_gpu, nullptr);
    EXPECT_EQ(l->weights_gpu, nullptr);
    EXPECT_EQ(l->output_gpu, nullptr);
}

// The device copies start as the host arrays (the drawn weights included); push and pull move every
// parameter array both ways.
TEST(ConnectedGpuLayer, DeviceArraysStartAsHostCopiesAndPushPullRoundTrip) {
    FreshDevice on;
    DeviceLayer l(build_on_device(2, 3, 2, LINEAR, 1));
    EXPECT_EQ(qxgpu::pull(l->weights_gpu, 6), std::vector<float>(l->weights, l->weights + 6));
    EXPECT_EQ(qxgpu::pull(l->scales_gpu, 2), std::vector<float>(2, 1.f));
    // The weights and their updates get the same values, 0 to 2.5 in steps of 0.5, which is why
    // the updates are later compared with the saved weights.
    for (int i = 0; i < 6; ++i) l->weights[i] = l->weight_updates[i] = 0.5f * i;
    for (int i = 0; i < 2; ++i) {
        l->biases[i] = 1.f + i;
        l->bias_updates[i] = -1.f - i;
        l->scales[i] = 3.f + i;
        l->rolling_mean[i] = 0.25f * i;
        l->rolling_variance[i] = 2.f + i;
    }
    // A shallow copy with the same host and device pointers, so pulling through it fills the very
    // arrays that l is checked on.
    const layer saved = l.l;
    const std::vector<float> weights(l->weights, l->weights + 6), biases(l->biases, l->biases + 2),
        scales(l->scales, l->scales + 2), mean(l->rolling_mean, l->rolling_mean + 2),
        variance(l->rolling_variance, l->rolling_variance + 2);
    push_connected_layer(l.l);
    // The host arrays are cleared between push and pull. Without this the checks would pass even
    // if the pull did nothing.
    for (float *p : {l->weights, l->weight_updates}) std::fill(p, p + 6, 0.f);
    for (float *p : {l->biases, l->bias_updates, l->scales, l->rolling_mean, l->rolling_variance}) std::fill(p, p + 2, 0.f);
    pull_connected_layer(saved);
    EXPECT_EQ(std::vector<float>(l->weights, l->weights + 6), weights);
    EXPECT_EQ(std::vector<float>(l->weight_updates, l->weight_updates + 6), weights);
    EXPECT_EQ(std::vector<float>(l->biases, l->biases + 2), biases);
    EXPECT_EQ(std::vector<float>(l->scales, l->scales + 2), scales);
    EXPECT_EQ(std::vector<float>(l->rolling_mean, l->rolling_mean + 2), mean);
    EXPECT_EQ(std::vector<float>(l->rolling_variance, l->rolling_variance + 2), variance);
}

// The device backward clips every delta to [-1, 1] before using it; the host does not.
TEST(ConnectedGpuLayer, BackwardClipsDeltasToOne) {
    FreshDevice on;
    DeviceLayer l(build_on_device(2, 1, 1, LINEAR));
    qxgpu::push(l->weights_gpu, {2.f});
    // The updates are cleared so that the sums checked below come from this one backward pass.
    qxgpu::push(l->bias_updates_gpu, {0.f});
    qxgpu::push(l->weight_updates_gpu, {0.f});
    std::vector<float> x = {3.f, -1.f};
    float *x_gpu = cuda_make_array(x.data(), 2);
    std::vector<float> zero(2, 0.f);
    float *dx_gpu = cuda_make_array(zero.data(), 2);
    forward_connected_layer_gpu(l.l, make_state(x_gpu, nullptr, nullptr, 1));
    // Pushed after the forward, right before the backward that consumes it. The first delta, 5, is
    // clipped to 1, and the second, -0.5, is already in range.
    qxgpu::push(l->delta_gpu, {5.f, -0.5f});
    backward_connected_layer_gpu(l.l, make_state(x_gpu, dx_gpu, nullptr, 1));
    EXPECT_FLOAT_EQ(qxgpu::pull(l->bias_updates_gpu, 1)[0], 1.f - 0.5f);
    // With the clipped deltas the weight update is 1 * 3 + 0.5 = 3.5. The unclipped value would be
    // 15.5.
    EXPECT_FLOAT_EQ(qxgpu::pull(l->weight_updates_gpu, 1)[0], 1.f * 3.f + -0.5f * -1.f);
    // Each input gradient is the clipped delta times the weight of 2, giving 2 and -1.
    EXPECT_EQ(qxgpu::pull(dx_gpu, 2), (std::vector<float>{2.f, -1.f}));
    // These two arrays were made by hand and do not belong to the layer, so the test frees them
    // itself.
    cuda_free(x_gpu);
    cuda_free(dx_gpu);
}

// The device update takes learning_rate_scale and divides the gradients by the loss scale first (worked values:
// rate = 0.5 * 2 / 2 = 0.5, gradients halved by loss_scale 2).
TEST(ConnectedGpuLayer, UpdateUsesRateScaleAndLossScale) {
    FreshDevice on;
    DeviceLayer l(build_on_device(1, 1, 1, LINEAR, 1));
    l->learning_rate_scale = 2;
    qxgpu::push(l->weights_gpu, {2.f});
    qxgpu::push(l->weight_updates_gpu, {6.f});
    qxgpu::push(l->biases_gpu, {1.f});
    qxgpu::push(l->bias_updates_gpu, {-8.f});
    qxgpu::push(l->scales_gpu, {1.f});
    qxgpu::push(l->scale_updates_gpu, {16.f});
    update_connected_layer_gpu(l.l, 2, 0.5f, 0.9f, 0.1f, 2.f);
    // The decay term is added after the division by the loss scale: 6 / 2 - 0.4 = 2.6. Added
    // before it, the decay would be halved too and give 2.8.
    const float u = 3.f + -0.1f * 2 * 2;
    // The weight moves to 2 + 0.5 * 2.6 = 3.3, and the update carried over is 2.6 * 0.9 = 2.34.
    EXPECT_FLOAT_EQ(qxgpu::pull(l->weights_gpu, 1)[0], 2 + 0.5f * u);
    EXPECT_FLOAT_EQ(qxgpu::pull(l->weight_updates_gpu, 1)[0], u * 0.9f);
    // The halved gradients are -4 for the bias and 8 for the scale, which lead to -1 and 5.
    // Momentum then applies to the halved values, not to the ones pushed.
    EXPECT_FLOAT_EQ(qxgpu::pull(l->biases_gpu, 1)[0], 1 + 0.5f * -4);
    EXPECT_FLOAT_EQ(qxgpu::pull(l->bias_updates_gpu, 1)[0], -4 * 0.9f);
    EXPECT_FLOAT_EQ(qxgpu::pull(l->scales_gpu, 1)[0], 1 + 0.5f * 8);
    EXPECT_FLOAT_EQ(qxgpu::pull(l->scale_updates_gpu, 1)[0], 8 * 0.9f);
}

// Training on the device moves the rolling statistics by 1 % of the batch statistics: from the host's result
// (5 %) and the starting values r0, the device's is 0.99 r0 + 0.01 m = 0.8 r0 + 0.2 host.
TEST(ConnectedGpuLayer, RollingStatisticsMoveByOnePercent) {
    const LayerCase c{"rolling", 3, 2, 2, "[connected]\nbatch_normalize=1\noutput=4\nactivation=linear", 8};
    // This harness is never stepped and only supplies the starting averages. That works because
    // all three harnesses are built from the same case.
    qxt::LayerHarness start(c);
    const layer &l0 = start.net().layers[0];
    const std::vector<float> mean0(l0.rolling_mean, l0.rolling_mean + 4),
        variance0(l0.rolling_variance, l0.rolling_variance + 4);
    const qxt::StepResult host = qxt::LayerHarness(c).step();
    const qxt::StepResult dev = qxt::LayerHarness(c, true).step();
    for (int o = 0; o < 4; ++o) {
        // With r0 = 1 and a batch mean of 3, the host reaches 0.95 + 0.15 = 1.1 and the device
        // 0.99 + 0.03 = 1.02, which equals 0.8 * 1 + 0.2 * 1.1.
        EXPECT_NEAR(dev.layers[0].rolling_mean[o], 0.8f * mean0[o] + 0.2f * host.layers[0].rolling_mean[o], 1e-5f);
        EXPECT_NEAR(dev.layers[0].rolling_variance[o], 0.8f * variance0[o] + 0.2f * host.layers[0].rolling_variance[o],
                    1e-4f);
    }
}

// One sample per output: the batch variance is 0 (not 0/0), so the training forward gives the host's finite
// outputs and the backward finite gradients.
TEST(ConnectedGpuLayer, OneSampleBatchNormStaysFinite) {
    const LayerCase c{"one_sample", 2, 2, 2, "[connected]\nbatch_normalize=1\noutput=3\nactivation=leaky", 1};
    const qxt::StepResult host = qxt::LayerHarness(c).step();
    const qxt::StepResult dev = qxt::LayerHarness(c, true).step();
    // Just the outputs are compared with the host. The rolling averages move at different rates on
    // the two sides, so for those a finite value is all that is asked.
    EXPECT_TRUE(qxt::arrays_match("output", host.layers[0].output, dev.layers[0].output, 1e-5f));
    for (const std::vector<float> *v : {&dev.layers[0].rolling_variance, &dev.input_delta, &dev.layers[0].weights,
                                        &dev.layers[0].scales})
        for (float x : *v) EXPECT_TRUE(std::isfinite(x));
}

}  // namespace qxt_layers_test_connected
}  // namespace
#endif
