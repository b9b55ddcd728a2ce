// GPU normalization, statistics and bias routines against their CPU twins and worked examples.
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <cmath>
#include <vector>

#include "math/blas.h"
#include "math/blas_kernels.h"
#include "gpu/gpu.h"
#include "test_gpu_twin_util.h"

// Kernels that no wrapper launches, reached directly.
void variance_delta_kernel(const float *x, const float *delta, const float *mean, const float *variance, int batch,
                           int filters, int spatial, float *variance_delta);
void accumulate_kernel(const float *x, int n, int groups, float *sum);

namespace {
namespace qxt_math_test_norm_gpu {

using gpu_twin::DeviceVector;
using gpu_twin::random_floats;
using gpu_twin::random_integers;
using gpu_twin::same_bits;
using gpu_twin::within_ulps;

// Gives the cases below a suite name of their own; device setup comes from the GpuTwinTest base.
class NormGpu : public gpu_twin::GpuTwinTest {};

// Arrays of this shape are laid out batch first, then filter, then position: value i of filter f
// in item b sits at (b * filters + f) * spatial + i.
struct Shape {
    int batch, filters, spatial;
    // The cast comes first so that the whole product is computed in std::size_t rather than int.
    std::size_t size() const { return static_cast<std::size_t>(batch) * filters * spatial; }
};

// A 13 x 13 map (fewer positions than threads), one of several block steps, and a single position per filter.
const Shape kShapes[] = {{2, 3, 169}, {3, 2, 1300}, {4, 5, 1}};

// Each GPU stage feeds the next: the variance reads the GPU mean, and the normalization reads
// both. Exact equality of the early results therefore matters, since a difference there would
// carry into the later comparisons.
TEST_F(NormGpu, SerialKernelsMatchTheCpuBitForBit) {
    for (const Shape &s : kShapes) {
        SCOPED_TRACE(s.spatial);
        std::vector<float> x = random_floats(s.size(), -2, 5, 1);
        // normalize_cpu works in place, so normalized starts as a copy and x stays intact for the
        // upload to the device.
        std::vector<float> mean(s.filters), variance(s.filters), normalized = x;
        mean_cpu(x.data(), s.batch, s.filters, s.spatial, mean.data());
        variance_cpu(x.data(), mean.data(), s.batch, s.filters, s.spatial, variance.data());
        normalize_cpu(normalized.data(), mean.data(), variance.data(), s.batch, s.filters, s.spatial);

        DeviceVector x_gpu(x), mean_gpu_(s.filters), variance_gpu_(s.filters);
        mean_gpu(x_gpu.get(), s.batch, s.filters, s.spatial, mean_gpu_.get());
        variance_gpu(x_gpu.get(), mean_gpu_.get(), s.batch, s.filters, s.spatial, variance_gpu_.get());
        EXPECT_TRUE(same_bits(mean, mean_gpu_.pull()));
        EXPECT_TRUE(same_bits(variance, variance_gpu_.pull()));
        if (s.spatial * s.batch == 1) continue;
        // This overwrites x_gpu, so it has to come after the mean and variance calls, which need
        // the raw values.
        normalize_gpu(x_gpu.get(), mean_gpu_.get(), variance_gpu_.get(), s.batch, s.filters, s.spatial);
        EXPECT_TRUE(same_bits(normalized, x_gpu.pull()));
    }
}

// On integers every partial sum is exact, so the block reductions equal the serial sums whatever the order;
// the means and variances divide where the serial forms multiply by a reciprocal (one rounding apart).
TEST_F(NormGpu, BlockReductionsEqualTheSerialKernelsOnIntegers) {
    for (const Shape &s : kShapes) {
        if (s.batch * s.spatial == 1) continue;
        SCOPED_TRACE(s.spatial);
        // The small ranges keep the sums exact in float. The largest squared distance from the
        // mean of 2 is 49, and 3 * 1300 values of that size add up to 191100, far below 2^24,
        // where floats stop holding each integer.
        std::vector<float> x = random_integers(s.size(), -4, 9, 2), delta = random_integers(s.size(), -3, 3, 3);
        // A fixed mean of 2 is used instead of the computed one, because a fractional mean would
        // make x - mean inexact and the result dependent on the order of addition. The variances
        // start at 1, so the gradient formulas stay away from a division by nearly 0.
        std::vector<float> integer_mean(s.filters, 2.f), variance = random_integers(s.filters, 1, 5, 4);
        // The serial and fast buffers are reused by each pair of calls below, so both must be
        // pulled and compared before the next pair overwrites them.
        DeviceVector xg(x), dg(delta), mg(integer_mean), vg(variance), serial(s.filters), fast(s.filters);

        mean_gpu(xg.get(), s.batch, s.filters, s.spatial, serial.get());
        fast_mean_gpu(xg.get(), s.batch, s.filters, s.spatial, fast.get());
        EXPECT_TRUE(within_ulps(serial.pull(), fast.pull(), 1));

        variance_gpu(xg.get(), mg.get(), s.batch, s.filters, s.spatial, serial.get());
        fast_variance_gpu(xg.get(), mg.get(), s.batch, s.filters, s.spatial, fast.get());
        EXPECT_TRUE(within_ulps(serial.pull(), fast.pull(), 1));

        mean_delta_gpu(dg.get(), vg.get(), s.batch, s.filters, s.spatial, serial.get());
        fast_mean_delta_gpu(dg.get(), vg.get(), s.batch, s.filters, s.spatial, fast.get());
        EXPECT_TRUE(same_bits(serial.pull(), fast.pull()));

        // The grid is sized by the number of filters, since the kernel writes one result per
        // filter. The argument order must follow the declaration at the top of the file.
        launch_kernel(variance_delta_kernel, cuda_grid_dims(s.filters), BLOCK, 0, get_cuda_stream(), xg.get(),
                      dg.get(), mg.get(), vg.get(), s.batch, s.filters, s.spatial, serial.get());
        // Kernel launches are asynchronous, and errors during execution surface at a later
        // synchronization. Checking here stops the case before a failed launch is compared as if
        // it had produced data.
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        fast_variance_delta_gpu(xg.get(), dg.get(), mg.get(), vg.get(), s.batch, s.filters, s.spatial, fast.get());
        EXPECT_TRUE(same_bits(serial.pull(), fast.pull()));

        // The sums of the bias gradient, checked against a plain loop.
        std::vector<float> bias_sum(s.filters, 0.f);
        for (int b = 0; b < s.batch; ++b)
            for (int f = 0; f < s.filters; ++f)
                for (int i = 0; i < s.spatial; ++i) bias_sum[f] += delta[(b * s.filters + f) * s.spatial + i];
        // backward_bias_gpu adds to what the buffer holds, so the comparison with bias_sum relies
        // on this vector starting at zero.
        DeviceVector bias_updates(s.filters);
        backward_bias_gpu(bias_updates.get(), dg.get(), s.batch, s.filters, s.spatial);
        EXPECT_TRUE(same_bits(bias_sum, bias_updates.pull()));
    }
}

// Fractional floats round differently when added in another order, so equal bits from two runs
// show that the reduction combines its partial sums in a fixed order. Each filter covers 2 * 1300
// = 2600 values.
TEST_F(NormGpu, BlockReductionsAreReproducible) {
    const Shape s{2, 4, 1300};
    std::vector<float> x = random_floats(s.size(), -1, 1, 5);
    DeviceVector xg(x), first(s.filters), second(s.filters);
    fast_mean_gpu(xg.get(), s.batch, s.filters, s.spatial, first.get());
    fast_mean_gpu(xg.get(), s.batch, s.filters, s.spatial, second.get());
    EXPECT_TRUE(same_bits(first.pull(), second.pull()));
}

// Batch 1 with one position leaves a single value per filter, so n - 1 is 0. As x equals the mean,
// the sum of squares is 0 as well, and isfinite rejects a NaN just as it does an infinity.
TEST_F(NormGpu, SingleSampleVarianceIsNotFinite) {
    DeviceVector x(std::vector<float>{3, 4}), mean(std::vector<float>{3, 4}), variance(2);
    fast_variance_gpu(x.get(), mean.get(), 1, 2, 1, variance.get());
    for (float v : variance.pull()) EXPECT_FALSE(std::isfinite(v));
}

// The gradient routines use the epsilon 0.000001: with a variance of 0 it decides the whole value.
TEST_F(NormGpu, GradientsUseTheirEpsilon) {
    // The deltas sum to 2 and -1 / sqrt(0 + 1e-6) is -1000, which gives -2000. An epsilon of 1e-5
    // would give about -632, so the tolerance easily tells the two apart.
    DeviceVector delta(std::vector<float>{1, 1}), zero_variance(std::vector<float>{0}), out(1);
    fast_mean_delta_gpu(delta.get(), zero_variance.get(), 1, 1, 2, out.get());
    EXPECT_NEAR(out.pull()[0], -2000.f, 0.01f);
    mean_delta_gpu(delta.get(), zero_variance.get(), 1, 1, 2, out.get());
    EXPECT_NEAR(out.pull()[0], -2000.f, 0.01f);
    // (sum of delta * (x - mean)) * -0.5 * (0 + 1e-6)^-1.5 = 4 * -0.5e9.
    DeviceVector x2(std::vector<float>{3, 1}), mean2(std::vector<float>{1}), delta2(std::vector<float>{2, 5});
    // The sum is 2 * (3 - 1) + 5 * (1 - 1) = 4, so the second delta drops out. With an epsilon of
    // 1e-5 the result would be near -6.3e7 instead of -2e9.
    fast_variance_delta_gpu(x2.get(), delta2.get(), mean2.get(), zero_variance.get(), 1, 1, 2, out.get());
    EXPECT_NEAR(out.pull()[0], -2e9f, 2e4f);

    // delta / (sqrt(var) + 1e-6) + var_delta * 2 * (x - mean) / n + mean_delta / n, with n = 4.
    DeviceVector x(std::vector<float>{2, 1, 1, 1}), mean(std::vector<float>{1}), variance(std::vector<float>{3}),
        mean_delta(std::vector<float>{2}), variance_delta(std::vector<float>{0.5f}), d(std::vector<float>{1, 0, 0, 0});
    // The last argument is both input and output: d enters as the delta of the normalized values
    // and leaves as the delta of x.
    normalize_delta_gpu(x.get(), mean.get(), variance.get(), mean_delta.get(), variance_delta.get(), 1, 1, 4, d.get());
    std::vector<float> got = d.pull();
    // The three terms are about 0.57735, 0.5 * 2 * (2 - 1) / 4 = 0.25 and 2 / 4 = 0.5. Here the
    // epsilon is added after the square root, not under it as in the two routines above.
    EXPECT_NEAR(got[0], 1 / (std::sqrt(3.0) + 1e-6) + 0.25 + 0.5, 1e-6);
    // Position 1 has a delta of 0 and x equal to the mean, which leaves just the mean_delta share
    // of 2 / 4.
    EXPECT_NEAR(got[1], 0.5, 1e-7);
}

TEST_F(NormGpu, ScaleBiasAndTheirGradients) {
    // batch 2, filters 2, spatial 2: filter of position p is (p / 2) % 2.
    const std::vector<float> out = {1, 2, 3, 4, 5, 6, 7, 8};
    DeviceVector o(out), scales(std::vector<float>{10, -1}), biases(std::vector<float>{0.5f, 100});
    // Both calls change o in place, so the biases land on the scaled values: 1 becomes 1 * 10 +
    // 0.5 = 10.5. In the opposite order it would become 15.
    scale_bias_gpu(o.get(), scales.get(), 2, 2, 2);
    EXPECT_TRUE(same_bits({10, 20, -3, -4, 50, 60, -7, -8}, o.pull()));
    add_bias_gpu(o.get(), biases.get(), 2, 2, 2);
    EXPECT_TRUE(same_bits({10.5f, 20.5f, 97, 96, 50.5f, 60.5f, 93, 92}, o.pull()));

    // Onto the existing updates: a second call doubles the contribution.
    DeviceVector x_norm(out), delta(std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2});
    // Starting at 1 separates adding from overwriting: for filter 0 of the scales, two added calls
    // give 29, whereas overwriting would leave 14.
    DeviceVector scale_updates(std::vector<float>{1, 1}), bias_updates(std::vector<float>{1, 1});
    for (int call = 0; call < 2; ++call) {
        // The scale gradient sums x_norm * delta per filter. Note that the updates come last here
        // but first in backward_bias_gpu.
        backward_scale_gpu(x_norm.get(), delta.get(), 2, 2, 2, scale_updates.get());
        backward_bias_gpu(bias_updates.get(), delta.get(), 2, 2, 2);
    }
    // filter 0: 1+2+5+6 = 14; filter 1: 2*(3+4+7+8) = 44; delta sums 4 and 8.
    EXPECT_TRUE(same_bits({1 + 2 * 14.f, 1 + 2 * 44.f}, scale_updates.pull()));
    EXPECT_TRUE(same_bits({1 + 2 * 4.f, 1 + 2 * 8.f}, bias_updates.pull()));
}

TEST_F(NormGpu, NormalizeWithScaleAndBias) {
    // (3 - 1) / sqrt(4) * 2 + 0.5 = 2.5, from the variance or from its inverse square root.
    DeviceVector mean(std::vector<float>{1}), scales(std::vector<float>{2}), biases(std::vector<float>{0.5f});
    DeviceVector variance(std::vector<float>{4}), inverse(std::vector<float>{0.5f});
    DeviceVector a(std::vector<float>{3}), b(std::vector<float>{3});
    // The argument before the epsilon selects how the third array is read: 0 means a variance, 1
    // an inverse square root that is multiplied in directly. The values are replaced in place,
    // hence the separate a and b.
    normalize_scale_bias_gpu(a.get(), mean.get(), variance.get(), scales.get(), biases.get(), 1, 1, 1, 0, 0.f);
    normalize_scale_bias_gpu(b.get(), mean.get(), inverse.get(), scales.get(), biases.get(), 1, 1, 1, 1, 0.f);
    EXPECT_FLOAT_EQ(a.pull()[0], 2.5f);
    EXPECT_FLOAT_EQ(b.pull()[0], 2.5f);

    // A variance of -epsilon divides by 0: the positions keep their values instead of turning infinite.
    DeviceVector minus_eps(std::vector<float>{-1e-5f}), c(std::vector<float>{3, 7});
    // The sum -1e-5 + 1e-5 is exactly 0. Skipped positions get neither scale nor bias, otherwise 3
    // would not come back unchanged.
    normalize_scale_bias_gpu(c.get(), mean.get(), minus_eps.get(), scales.get(), biases.get(), 1, 1, 2, 0, 1e-5f);
    EXPECT_TRUE(same_bits({3, 7}, c.pull()));

    // 1 / sqrt(0 + 1e-5) is about 316.2278, so a variance of 0 still has a finite inverse.
    DeviceVector zero(std::vector<float>{0}), inv(1);
    inverse_variance_ongpu(1, zero.get(), inv.get(), 1e-5f);
    EXPECT_NEAR(inv.pull()[0], 316.2278f, 1e-3f);
}

TEST_F(NormGpu, CrossIterationStatistics) {
    // One filter holding 1, 2, 3: mean 2, second moment (1 + 4 + 9) / 2 = 7.
    DeviceVector x(std::vector<float>{1, 2, 3});
    {
        // The averages start at 50 so that any share of the old value left in the blend would show
        // in the results.
        DeviceVector mean(1), m_avg(std::vector<float>{50}), v_avg(std::vector<float>{50}), variance(1),
            rolling_mean(std::vector<float>{0}), rolling_variance(std::vector<float>{0});
        fast_mean_gpu(x.get(), 1, 1, 3, mean.get());
        // The arguments 1 and 4 are the iteration index and the iteration count; 0.5 is the
        // rolling weight, and the 0 before the epsilon asks for a plain variance.
        fast_v_cbn_gpu(x.get(), mean.get(), 1, 1, 3, 1, 4, m_avg.get(), v_avg.get(), variance.get(), 0.5f,
                       rolling_mean.get(), rolling_variance.get(), 0, 1e-5f);
        // Index 1: the current statistics replace the averages.
        EXPECT_FLOAT_EQ(m_avg.pull()[0], 2);
        EXPECT_FLOAT_EQ(v_avg.pull()[0], 7);
        EXPECT_FLOAT_EQ(mean.pull()[0], 2);
        // The variance is the averaged second moment minus the squared averaged mean: 7 - 2 * 2 =
        // 3.
        EXPECT_FLOAT_EQ(variance.pull()[0], 3);
        EXPECT_FLOAT_EQ(rolling_mean.pull()[0], 1);
        // The rolling values move halfway from 0 towards the new statistics: 2 becomes 1 and 3
        // becomes 1.5.
        EXPECT_FLOAT_EQ(rolling_variance.pull()[0], 1.5f);
    }
    {
        DeviceVector mean(1), m_avg(std::vector<float>{10}), v_avg(std::vector<float>{20}), variance(1);
        fast_mean_gpu(x.get(), 1, 1, 3, mean.get());
        // The call replaces the mean: it goes in as this batch's 2 and comes out as the blended 8.
        // The flag of 1 asks for the inverse square root, and the rolling arrays are passed as
        // null.
        fast_v_cbn_gpu(x.get(), mean.get(), 1, 1, 3, 4, 4, m_avg.get(), v_avg.get(), variance.get(), 0.5f, nullptr,
                       nullptr, 1, 1e-5f);
        // Index 4: the new batch has weight 0.25; the variance clamps at 0 and is inverted.
        EXPECT_FLOAT_EQ(m_avg.pull()[0], 8);
        // The blends are 0.75 * 10 + 0.25 * 2 = 8 and 0.75 * 20 + 0.25 * 7 = 16.75. Then 16.75 -
        // 64 is negative, so the variance becomes 0 and its inverse 1 / sqrt(1e-5).
        EXPECT_FLOAT_EQ(v_avg.pull()[0], 16.75f);
        EXPECT_FLOAT_EQ(mean.pull()[0], 8);
        EXPECT_NEAR(variance.pull()[0], 316.2278f, 1e-3f);
    }
}

// Element i of the result adds x[i], x[700 + i] and x[1400 + i]. Sums of three small integers are
// exact, so equality of bits is a fair demand.
TEST_F(NormGpu, AccumulateSumsStridedGroups) {
    std::vector<float> x = random_integers(3 * 700, -5, 5, 6), expected(700, 0.f);
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 700; ++i) expected[i] += x[k * 700 + i];
    DeviceVector xg(x), sum(700);
    launch_kernel(accumulate_kernel, cuda_grid_dims(700), BLOCK, 0, get_cuda_stream(), xg.get(), 3, 700, sum.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_TRUE(same_bits(expected, sum.pull()));
}

}  // namespace qxt_math_test_norm_gpu
}  // namespace
#endif
