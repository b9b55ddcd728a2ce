// GPU activation routines against the host array routines, with the documented device differences.
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "math/activation_kernels.h"
#include "math/activations.h"
#include "gpu/gpu.h"
#include "test_gpu_twin_util.h"

// The generic forward kernel, launched directly on a grid of our choosing.
void activate_array_kernel(float *x, int n, ACTIVATION a);

namespace {
namespace qxt_math_test_activation_gpu {

using gpu_twin::DeviceVector;
using gpu_twin::same_bits;

// Feeds the same values to the host array routines and to their device counterparts, then compares
// what comes back from the device. The comparison is on exact bits unless a test names a
// tolerance, and a few tests use results worked out by hand because the device follows its own
// rule there. Gradient tests run on activation outputs or on arrays kept by a forward pass, so the
// forward call has to come first. All of it is compiled only when QX_GPU_HOST is set.
class ActivationGpu : public gpu_twin::GpuTwinTest {};

// Branch points of every kind (0, +-1, +-2, +-4, 6, the mish thresholds +-20, -0.6) and random values.
std::vector<float> inputs() {
    // Values sit on and on both sides of the branch points, since an off-by-one comparison (> for
    // >=) shows only at the point itself. Both -0.0f and 0 are listed: they compare equal but
    // differ in their bits.
    std::vector<float> v = {-30, -20.5f, -20, -6, -4.5f, -4, -3.9f, -2, -1.5f, -1, -0.6f, -0.5f, -0.1f, -0.0f, 0,
                            0.1f, 0.5f, 1, 1.5f, 2, 2.5f, 3.5f, 4, 4.5f, 5.9f, 6, 6.1f, 20, 20.5f, 30};
    std::vector<float> r = gpu_twin::random_floats(1000, -8, 8, 11);
    v.insert(v.end(), r.begin(), r.end());
    return v;
}

// Only kinds that activate_array_ongpu accepts belong here. SWISH, MISH, HARD_MISH and the channel
// kinds make it exit with code 1, which would end the whole test program instead of failing one
// test.
const ACTIVATION kElementwise[] = {LOGISTIC, RELU, RELU6, RELIE, LINEAR, RAMP,    TANH,  PLSE,  REVLEAKY,
                                   LEAKY,    ELU,  LOGGY, STAIR, HARDTAN, LHTAN, SELU, GELU};

TEST_F(ActivationGpu, ForwardMatchesTheHostPerKind) {
    const std::vector<float> x = inputs();
    for (ACTIVATION a : kElementwise) {
        SCOPED_TRACE(get_activation_string(a) + std::string(" ") + std::to_string(a));
        // activate_array overwrites its argument, so the host works on a copy and x stays intact
        // for the upload to the device.
        std::vector<float> host = x;
        activate_array(host.data(), static_cast<int>(host.size()), a);
        DeviceVector d(x);
        activate_array_ongpu(d.get(), static_cast<int>(x.size()), a);
        // LHTAN runs in double precision on the device: at most one rounding apart.
        if (a == LHTAN)
            EXPECT_TRUE(gpu_twin::within_ulps(host, d.pull(), 1));
        else
            EXPECT_TRUE(same_bits(host, d.pull()));
    }
}

TEST_F(ActivationGpu, GradientMatchesTheHostPerKind) {
    const std::vector<float> delta0 = gpu_twin::random_floats(inputs().size(), -2, 2, 12);
    for (ACTIVATION a : kElementwise) {
        SCOPED_TRACE(get_activation_string(a) + std::string(" ") + std::to_string(a));
        // The gradient routines take the activation's output, not its input. The forward pass runs
        // on the host alone and its result is uploaded, so both gradients start from identical
        // outputs and a difference can only come from the gradient step.
        std::vector<float> y = inputs();
        activate_array(y.data(), static_cast<int>(y.size()), a);
        std::vector<float> host = delta0;
        // The expected value is computed here because the host's gradient_array multiplies by the
        // derivative. With y = -0.5 and a delta of 1, the host routine would give 0.1, while the
        // device gives 1 / 0.1 = 10. An output of 0 counts as the .1 side.
        if (a == REVLEAKY) {
            // The device divides by the leaky derivative.
            for (std::size_t i = 0; i < y.size(); ++i) host[i] /= y[i] > 0 ? 1.f : .1f;
        } else {
            gradient_array(y.data(), static_cast<int>(y.size()), a, host.data());
        }
        // The device starts from delta0, not from host, which already holds the scaled result by
        // now.
        DeviceVector yd(y), dd(delta0);
        gradient_array_ongpu(yd.get(), static_cast<int>(y.size()), a, dd.get());
        EXPECT_TRUE(same_bits(host, dd.pull()));
    }
}

// Kinds without a per-element derivative give 0 through the generic kernel: delta is cleared, the process
// goes on.
TEST_F(ActivationGpu, GradientOfKindsWithoutElementFormZeroesDelta) {
    for (ACTIVATION a : {NORMALIZE_CHANNELS_SOFTMAX_MAXVAL, SWISH, MISH, HARD_MISH}) {
        // The delta starts at 3, so a kernel that skipped these kinds or some of the elements
        // would leave a visible 3 behind.
        DeviceVector y(std::vector<float>(700, 0.5f)), d(std::vector<float>(700, 3.f));
        gradient_array_ongpu(y.get(), 700, a, d.get());
        EXPECT_TRUE(same_bits(std::vector<float>(700, 0.f), d.pull())) << a;
    }
}

using ActivationGpuDeathTest = ActivationGpu;

// EXPECT_EXIT runs its statement in a child process and checks both the exit code and the text on
// stderr. Googletest runs suites whose name ends in DeathTest ahead of the others.
TEST_F(ActivationGpuDeathTest, KindsWithDedicatedRoutinesEndTheProcess) {
    DeviceVector x(16);
    for (ACTIVATION a : {SWISH, MISH, HARD_MISH, NORMALIZE_CHANNELS, NORMALIZE_CHANNELS_SOFTMAX,
                         NORMALIZE_CHANNELS_SOFTMAX_MAXVAL})
        EXPECT_EXIT(activate_array_ongpu(x.get(), 16, a), ::testing::ExitedWithCode(1), "activate_array_ongpu") << a;
    // NORMALIZE_CHANNELS_SOFTMAX_MAXVAL is absent from this list because its gradient does not
    // exit: it goes through the generic kernel and clears the delta, as the test above expects.
    for (ACTIVATION a : {NORMALIZE_CHANNELS, NORMALIZE_CHANNELS_SOFTMAX})
        EXPECT_EXIT(gradient_array_ongpu(x.get(), 16, a, x.get()), ::testing::ExitedWithCode(1),
                    "should be used custom NORM_CHAN_SOFTMAX-function for gradient")
            << a;
}

TEST_F(ActivationGpu, SwishAndHardMishMatchTheHost) {
    const std::vector<float> x = inputs();
    const int n = static_cast<int>(x.size());
    const std::vector<float> delta0 = gpu_twin::random_floats(x.size(), -2, 2, 13);
    std::vector<float> sigmoid(x.size()), out(x.size()), kept(x.size()), hard(x.size());
    // The two families keep different things for the backward pass: swish stores the sigmoid, hard
    // mish a copy of its input. The gradients below read those arrays, so they depend on the
    // forward calls having filled them.
    activate_array_swish(x.data(), n, sigmoid.data(), out.data());
    activate_array_hard_mish(x.data(), n, kept.data(), hard.data());
    std::vector<float> swish_delta = delta0, hard_delta = delta0;
    gradient_array_swish(out.data(), n, sigmoid.data(), swish_delta.data());
    gradient_array_hard_mish(n, kept.data(), hard_delta.data());

    DeviceVector xd(x), sd(x.size()), od(x.size()), kd(x.size()), hd(x.size()), dd(delta0), ed(delta0);
    activate_array_swish_ongpu(xd.get(), n, sd.get(), od.get());
    activate_array_hard_mish_ongpu(xd.get(), n, kd.get(), hd.get());
    EXPECT_TRUE(same_bits(sigmoid, sd.pull()));
    EXPECT_TRUE(same_bits(out, od.pull()));
    EXPECT_TRUE(same_bits(x, kd.pull()));
    EXPECT_TRUE(same_bits(hard, hd.pull()));
    // The device gradients read the device's own kept arrays, which the checks above have already
    // compared with the host, so a failure from here on points at the gradient kernels.
    gradient_array_swish_ongpu(od.get(), n, sd.get(), dd.get());
    gradient_array_hard_mish_ongpu(n, kd.get(), ed.get());
    EXPECT_TRUE(same_bits(swish_delta, dd.pull()));
    EXPECT_TRUE(same_bits(hard_delta, ed.pull()));

    // Without a kept array only the output is written.
    DeviceVector o2(x.size());
    activate_array_swish_ongpu(xd.get(), n, nullptr, o2.get());
    EXPECT_TRUE(same_bits(out, o2.pull()));
}

// The device mish takes a fast form without tanh: equal to the host within a small tolerance.
TEST_F(ActivationGpu, MishMatchesTheHostWithinTolerance) {
    const std::vector<float> x = inputs();
    const int n = static_cast<int>(x.size());
    const std::vector<float> delta0 = gpu_twin::random_floats(x.size(), -2, 2, 14);
    std::vector<float> kept(x.size()), out(x.size()), delta = delta0;
    activate_array_mish(x.data(), n, kept.data(), out.data());
    gradient_array_mish(n, kept.data(), delta.data());

    DeviceVector xd(x), kd(x.size()), od(x.size()), dd(delta0), o2(x.size());
    activate_array_mish_ongpu(xd.get(), n, kd.get(), od.get());
    gradient_array_mish_ongpu(n, kd.get(), dd.get());
    activate_array_mish_ongpu(xd.get(), n, nullptr, o2.get());
    // The kept array is a plain copy of the input, so it must match exactly even though the output
    // may not.
    EXPECT_TRUE(same_bits(x, kd.pull()));
    const std::vector<float> got = od.pull(), got_delta = dd.pull();
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The bound has an absolute and a relative part: near x = 0 it is about 1e-5, while at x =
        // 30, where mish is practically 30, it grows to about 3.1e-4.
        EXPECT_NEAR(got[i], out[i], 1e-5f + 1e-5f * std::fabs(out[i])) << "x = " << x[i];
        EXPECT_NEAR(got_delta[i], delta[i], 1e-5f + 1e-5f * std::fabs(delta[i])) << "x = " << x[i];
    }
    // Passing no kept array may not change the output, so the two device runs are compared bit for
    // bit, without the tolerance used against the host.
    EXPECT_TRUE(same_bits(got, o2.pull()));
}

TEST_F(ActivationGpu, ChannelNormalisationsMatchTheHost) {
    const int batch = 2, channels = 3, plane = 700, n = batch * channels * plane;
    const std::vector<float> x = gpu_twin::random_floats(n, -3, 3, 15);
    DeviceVector xd(x), od(n);
    std::vector<float> host(n);
    activate_array_normalize_channels(x.data(), n, batch, channels, plane, host.data());
    activate_array_normalize_channels_ongpu(xd.get(), n, batch, channels, plane, od.get());
    EXPECT_TRUE(same_bits(host, od.pull()));
    for (int use_max : {0, 1}) {
        activate_array_normalize_channels_softmax(x.data(), n, batch, channels, plane, host.data(), use_max);
        activate_array_normalize_channels_softmax_ongpu(xd.get(), n, batch, channels, plane, od.get(), use_max);
        EXPECT_TRUE(same_bits(host, od.pull())) << use_max;
    }
}

TEST_F(ActivationGpu, ChannelSoftmaxWritesZeroForNonFiniteResults) {
    // One position of three channels, one of them infinite: e^inf / inf is NaN on the host, 0 on the device.
    const float inf = std::numeric_limits<float>::infinity();
    // With a sum of infinity the channels holding 1 and 2 come out as finite / inf = 0 anyway;
    // only the first, inf / inf, depends on the device's replacement of NaN.
    DeviceVector x(std::vector<float>{inf, 1, 2}), out(3);
    activate_array_normalize_channels_softmax_ongpu(x.get(), 3, 1, 3, 1, out.get(), 0);
    EXPECT_TRUE(same_bits({0, 0, 0}, out.pull()));
}

TEST_F(ActivationGpu, ChannelGradientsFollowTheDeviceRules) {
    // Two positions of three channels (plane 2): y = (0.25, 0, 0.75) at position 0 and (0.5, -1, NaN) at 1.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Values lie channel by channel, so an element's index is position + 2 * channel: position 0
    // owns indexes 0, 2 and 4, position 1 owns 1, 3 and 5. NaN > 0 is false, which is why the
    // first routine leaves the last delta at 2. The numbers are exact in binary, so bits can be
    // compared.
    const std::vector<float> y = {0.25f, 0.5f, 0, -1, 0.75f, nan};
    DeviceVector yd(y), d1(std::vector<float>(6, 2.f)), d2(std::vector<float>(6, 2.f));
    gradient_array_normalize_channels_ongpu(yd.get(), 6, 1, 3, 2, d1.get());
    gradient_array_normalize_channels_softmax_ongpu(yd.get(), 6, 1, 3, 2, d2.get());
    // d * y where y > 0, unchanged elsewhere.
    EXPECT_TRUE(same_bits({0.5f, 1, 2, 2, 1.5f, 2}, d1.pull()));
    // d * y * (1 - y), NaN becoming 0.
    EXPECT_TRUE(same_bits({0.375f, 0.5f, 0, -4, 0.375f, 0}, d2.pull()));
}

TEST_F(ActivationGpu, PairedHalves) {
    DeviceVector x(std::vector<float>{1, 2, 3, 4}), y(2), dy(std::vector<float>{1, 10}), dx(4);
    // Element i is paired with element i + 2: 1 * 3 = 3 and 2 * 4 = 8.
    binary_activate_array_gpu(x.get(), 4, 4, MULT, y.get());
    EXPECT_TRUE(same_bits({3, 8}, y.pull()));
    // Each input receives the incoming delta times its partner: 1 * 3 and 10 * 4 for the first
    // half, 1 * 1 and 10 * 2 for the second.
    binary_gradient_array_gpu(x.get(), dy.get(), 4, 4, MULT, dx.get());
    EXPECT_TRUE(same_bits({3, 40, 1, 20}, dx.pull()));
}

// Beyond 65535 blocks the generic kernel runs on a two-dimensional grid (cuda_grid_dims): every element
// below n is reached through both block indexes, and none beyond it.
TEST_F(ActivationGpu, GenericKernelCoversTwoDimensionalGrids) {
    // Six blocks of 512 threads make 3072 indexes, and n = 2972 leaves the last 100 threads
    // without an element. Through a one-dimensional grid of such blocks, passing 65535 blocks
    // would take more than 33 million values, hence the direct launch.
    const int capacity = 3 * 2 * 512, n = capacity - 100;
    DeviceVector x(std::vector<float>(capacity, -1.f));
    launch_kernel(activate_array_kernel, dim3(3, 2), dim3(512), 0, get_cuda_stream(), x.get(), n, RELIE);
    // A launch returns before the kernel has finished; waiting here also brings up an error raised
    // while it ran.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<float> out = x.pull();
    // RELIE turns -1 into -.01, so a touched element can be told from an untouched one on both
    // sides of n.
    for (int i = 0; i < capacity; ++i) ASSERT_EQ(out[i], i < n ? -.01f : -1.f) << i;
}

}  // namespace qxt_math_test_activation_gpu
}  // namespace
#endif
