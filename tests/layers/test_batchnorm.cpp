// Batch normalization: the [batchnorm] layer's passes, the rolling statistics, the single-sample guard and
// the four backward routines against their formulas.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "layers/batchnorm_layer.h"
#include "layers/convolutional/convolutional_layer.h"
#include "math/activations.h"
#include "math/blas.h"
#include "test_conv_util.h"

namespace {
namespace qxt_layers_test_batchnorm {

using namespace convtest;

// Checks batch normalization at two levels: the single math routines against formulas written out
// here, and the whole layer against those routines, finite differences and sums in double. A
// training forward computes channel statistics, moves the rolling ones, and keeps the input and
// the normalized values that backward relies on, so a forward must come before a backward.
// Backward adds to the bias and scale gradients, turns the layer's delta into the gradient for its
// input, and adds that to the state's buffer if there is one. Data is laid out by image, then
// channel, then position. This helper builds a layer with the constructor's message captured.
layer build(int batch, int w, int h, int c, int train = 1) {
    CaptureStderr();
    layer l = make_batchnorm_layer(batch, w, h, c, train);
    GetCapturedStderr();
    return l;
}

TEST(BatchnormLayer, ConstructorPrintsAndSizes) {
    CaptureStderr();
    OwnedLayer l(make_batchnorm_layer(2, 4, 3, 5, 1));
    EXPECT_EQ(GetCapturedStderr(), "Batch Normalization Layer: 4 x 3 x 5 image\n");
    EXPECT_EQ(l->type, LAYER_BATCHNORM);
    EXPECT_EQ(l->out_w, 4);
    EXPECT_EQ(l->out_h, 3);
    EXPECT_EQ(l->outputs, 60);
    // A scale of 1 passes the normalized values through unchanged until training moves it.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(l->scales[i], 1.f);
}

TEST(BatchnormLayer, InferenceUsesRollingStatistics) {
    OwnedLayer l(build(2, 2, 2, 3, 0));
    const float rm[3] = {1, -2, 0.5f}, rv[3] = {4, 0.25f, 1}, sc[3] = {2, -1, 0.5f}, bi[3] = {0.1f, 0.2f, -3};
    for (int f = 0; f < 3; ++f) {
        l->rolling_mean[f] = rm[f];
        l->rolling_variance[f] = rv[f];
        l->scales[f] = sc[f];
        l->biases[f] = bi[f];
    }
    auto x = random_vector(24, 1, -3, 3);
    // The last argument, 0, asks for inference, so the statistics set above are used in place of
    // the batch's own.
    forward_batchnorm_layer(l.l, make_state(x.data(), nullptr, nullptr, 0));
    for (int i = 0; i < 24; ++i) {
        // A plane has 4 positions and an image 3 planes: i = 17 is plane 4, which is channel 1 of
        // the second image.
        const int f = (i / 4) % 3;
        // The epsilon sits inside the root here. For channel 0 an input of 3 gives about (3 - 1) /
        // 2 * 2 + 0.1 = 2.1.
        const float want = (x[i] - rm[f]) / std::sqrt(rv[f] + .00001f) * sc[f] + bi[f];
        ASSERT_NEAR(l->output[i], want, 1e-5f) << i;
    }
}

TEST(BatchnormLayer, TrainingStatisticsAndRollingAverages) {
    // Two samples a, b of one channel: mean (a+b)/2, unbiased variance (a−b)²/2.
    OwnedLayer l(build(2, 1, 1, 1));
    l->rolling_mean[0] = 10;
    l->rolling_variance[0] = 20;
    // The mean is 5 and the unbiased variance 16 / 2 = 8, where dividing by N would give 4. The
    // rolling values keep nine tenths of the old: 9.5 and 18.8.
    float x[2] = {3, 7};
    forward_batchnorm_layer(l.l, make_state(x, nullptr, nullptr, 1));
    EXPECT_FLOAT_EQ(l->mean[0], 5);
    EXPECT_FLOAT_EQ(l->variance[0], 8);
    EXPECT_FLOAT_EQ(l->rolling_mean[0], 0.9f * 10 + 0.1f * 5);
    EXPECT_FLOAT_EQ(l->rolling_variance[0], 0.9f * 20 + 0.1f * 8);
    // The kept input must be the raw one, since the variance gradient needs x minus the mean.
    EXPECT_FLOAT_EQ(l->bn_input[0], 3);
    EXPECT_NEAR(l->bn_normalized[0], -2 / std::sqrt(8.00001f), 1e-6f);
    // With the initial scale of 1 and no bias, the output equals the normalized value.
    EXPECT_NEAR(l->output[1], 2 / std::sqrt(8.00001f), 1e-6f);
}

TEST(BatchnormLayer, SingleSampleHasZeroVariance) {
    // One image of one position leaves one value per channel, so the unbiased divisor N - 1 is 0.
    // Without a guard, 0 / 0 would give NaN, and the rolling variance would carry it into every
    // later average.
    OwnedLayer l(build(1, 1, 1, 2));
    float x[2] = {3, -1};
    forward_batchnorm_layer(l.l, make_state(x, nullptr, nullptr, 1));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(l->variance[i], 0.f);
        EXPECT_TRUE(std::isfinite(l->output[i]));
        EXPECT_TRUE(std::isfinite(l->rolling_variance[i]));
    }
}

// The four backward routines over a 2-image, 2-channel, 3-position fixture, each against its formula.
TEST(BatchnormRoutines, MatchTheirFormulas) {
    const int batch = 2, filters = 2, spatial = 3, n = batch * filters * spatial;
    auto x = random_vector(n, 11, -2, 2);
    auto delta = random_vector(n, 12);
    const float mean[2] = {0.3f, -0.4f}, var[2] = {1.5f, 0.2f};
    // Index of image b, channel f, position i: (1, 0, 2) is (1 * 2 + 0) * 3 + 2 = 8.
    auto at = [&](int b, int f, int i) { return (b * filters + f) * spatial + i; };

    // Nonzero starting values show that the scale gradient is added to, not replaced.
    std::vector<float> su = {0.5f, -1.f};
    backward_scale_cpu(x.data(), delta.data(), batch, filters, spatial, su.data());
    // Left uninitialized on purpose of the check below: the two routines have to write these
    // values rather than add to them.
    float md[2], vd[2];
    // The casts fit the routines' non-const parameters. The arrays really are const, so these
    // routines must do no more than read them.
    mean_delta_cpu(delta.data(), const_cast<float *>(var), batch, filters, spatial, md);
    variance_delta_cpu(x.data(), delta.data(), const_cast<float *>(mean), const_cast<float *>(var), batch, filters,
                       spatial, vd);
    for (int f = 0; f < filters; ++f) {
        // Per channel: the sums of delta * x, of delta, and of delta * (x - mean), from which the
        // scale, mean and variance gradients follow.
        double s_dx = 0, s_d = 0, s_dxm = 0;
        for (int b = 0; b < batch; ++b)
            for (int i = 0; i < spatial; ++i) {
                s_dx += delta[at(b, f, i)] * x[at(b, f, i)];
                s_d += delta[at(b, f, i)];
                s_dxm += delta[at(b, f, i)] * (x[at(b, f, i)] - mean[f]);
            }
        EXPECT_NEAR(su[f], (f == 0 ? 0.5 : -1.0) + s_dx, 1e-5);
        EXPECT_NEAR(md[f], s_d * (-1.0 / std::sqrt(var[f] + 1e-5)), 1e-5);
        EXPECT_NEAR(vd[f], s_dxm * -0.5 * std::pow(var[f] + 1e-5, -1.5), 1e-4);
    }
    // The routine rewrites its delta in place, so it gets a copy and the original stays available
    // for the expected values.
    std::vector<float> out = delta;
    normalize_delta_cpu(x.data(), const_cast<float *>(mean), const_cast<float *>(var), md, vd, batch, filters,
                        spatial, out.data());
    for (int b = 0; b < batch; ++b)
        for (int f = 0; f < filters; ++f)
            for (int i = 0; i < spatial; ++i) {
                // An input affects the result in three ways: directly, through the variance and
                // through the mean. The last two are shared among the 3 * 2 = 6 values of the
                // channel.
                const int k = at(b, f, i);
                // The epsilon is added after the square root here.
                const double want = delta[k] / (std::sqrt(var[f]) + 1e-5) +
                                    vd[f] * 2.0 * (x[k] - mean[f]) / (spatial * batch) + md[f] / (spatial * batch);
                EXPECT_NEAR(out[k], want, 1e-5) << k;
            }
}

TEST(BatchnormLayer, BackwardAddsIntoThePreviousGradient) {
    OwnedLayer l(build(2, 2, 1, 2));
    auto x = random_vector(8, 21, -2, 2);
    forward_batchnorm_layer(l.l, make_state(x.data(), nullptr, nullptr, 1));
    // Channel 0 covers indexes 0, 1, 4 and 5: two positions in each of the two images.
    auto d = random_vector(8, 22);
    std::copy(d.begin(), d.end(), l->delta);
    std::vector<float> zero(8, 0.f);
    backward_batchnorm_layer(l.l, make_state(x.data(), zero.data(), nullptr, 1));
    // After backward the layer's own delta holds the gradient for its input, the same amount that
    // was added to the caller's buffer.
    std::vector<float> grad(l->delta, l->delta + 8);
    // Bias gradient: the sum of the incoming deltas per channel.
    EXPECT_NEAR(l->bias_updates[0], d[0] + d[1] + d[4] + d[5], 1e-6f);
    std::vector<float> v(8, 1.5f);
    // The first backward overwrote the delta, so it is loaded again. Loading it before the forward
    // works because a forward leaves the delta alone; otherwise the comparison below would fail.
    std::copy(d.begin(), d.end(), l->delta);
    forward_batchnorm_layer(l.l, make_state(x.data(), nullptr, nullptr, 1));
    backward_batchnorm_layer(l.l, make_state(x.data(), v.data(), nullptr, 1));
    for (int i = 0; i < 8; ++i) {
        EXPECT_FLOAT_EQ(zero[i], grad[i]);
        EXPECT_FLOAT_EQ(v[i], 1.5f + grad[i]);
    }
}

TEST(BatchnormLayer, UpdateIgnoresDecay) {
    OwnedLayer l(build(1, 1, 1, 1));
    l->biases[0] = 1;
    l->bias_updates[0] = 4;
    l->scales[0] = 2;
    l->scale_updates[0] = -8;
    // Batch 4, rate 0.5, momentum 0.25, decay 100. The bias becomes 1 + 0.5 / 4 * 4 = 1.5 and the
    // scale 2 - 1 = 1; the gradients are then multiplied by the momentum, leaving 1 and -2. A
    // decay of 100 would visibly shift these numbers if it were applied.
    update_batchnorm_layer(l.l, 4, 0.5f, 0.25f, 100.f);
    EXPECT_FLOAT_EQ(l->biases[0], 1 + 0.5f / 4 * 4);
    EXPECT_FLOAT_EQ(l->bias_updates[0], 1);
    EXPECT_FLOAT_EQ(l->scales[0], 2 + 0.5f / 4 * -8);
    EXPECT_FLOAT_EQ(l->scale_updates[0], -2);
}

TEST(BatchnormLayer, ResizeFollowsTheNewMap) {
    OwnedLayer l(build(2, 2, 2, 3));
    resize_batchnorm_layer(&l.l, 5, 4);
    EXPECT_EQ(l->out_w, 5);
    EXPECT_EQ(l->out_h, 4);
    EXPECT_EQ(l->outputs, 60);
    // The batch grows from 24 to 2 * 5 * 4 * 3 = 120 values, so the output, the delta and the kept
    // arrays must all have grown with the map.
    auto x = random_vector(120, 31);
    forward_batchnorm_layer(l.l, make_state(x.data(), nullptr, nullptr, 1));
    std::copy(x.begin(), x.end(), l->delta);
    std::vector<float> dx(120, 0.f);
    backward_batchnorm_layer(l.l, make_state(x.data(), dx.data(), nullptr, 1));
    for (float v : dx) ASSERT_TRUE(std::isfinite(v));
}

// The backward pass follows the biased-variance derivative while the forward uses the unbiased estimate and
// puts ε outside the root in one routine, so finite differences agree only to O(1/N): a loose check, which still
// catches a missing scale, a wrong sign or a lost mean term.
TEST(BatchnormLayer, GradientsAgreeWithFiniteDifferencesToOrderOneOverN) {
    const int batch = 4, w = 4, h = 4, c = 2, n = batch * w * h * c;  // N = 64 per channel
    OwnedLayer l(build(batch, w, h, c));
    l->scales[0] = 1.5f;
    l->scales[1] = -0.7f;
    l->biases[1] = 0.3f;
    auto x = random_vector(n, 41, -2, 2);
    auto g = random_vector(n, 42, 0.2f, 1.2f);  // a mean gradient that the mean term must carry
    // Reads x, the scales and the biases by reference, so a nudge to one of them shows in the next
    // call. Each call also replaces the layer's batch statistics.
    auto loss = [&] {
        forward_batchnorm_layer(l.l, make_state(x.data(), nullptr, nullptr, 1));
        return dot(l->output, g.data(), n);
    };
    // Backward needs the statistics of the unperturbed input, so this forward and the backward
    // come before the differences are taken.
    loss();
    // Updates are added to the parameters, so a delta is the negative gradient of the loss. That
    // is why the numeric values are negated in the checks below.
    for (int i = 0; i < n; ++i) l->delta[i] = -g[i];
    std::vector<float> dx(n, 0.f);
    backward_batchnorm_layer(l.l, make_state(x.data(), dx.data(), nullptr, 1));
    std::vector<float> su(l->scale_updates, l->scale_updates + c), bu(l->bias_updates, l->bias_updates + c);
    double scale = 0;
    std::vector<double> num(n);
    for (int i = 0; i < n; ++i) {
        num[i] = central_difference(x[i], loss, 1e-2f);
        // The largest numeric gradient sets the tolerance for all inputs; a relative error on a
        // gradient close to zero would mean little.
        scale = std::max(scale, std::fabs(num[i]));
    }
    for (int i = 0; i < n; ++i) ASSERT_NEAR(dx[i], -num[i], 0.05 * scale) << i;
    for (int f = 0; f < c; ++f) {
        // The loss is linear in scales and biases, so a central difference has no truncation error
        // here and these checks can be tighter than the one on the inputs.
        const double ds = central_difference(l->scales[f], loss, 1e-2f);
        const double db = central_difference(l->biases[f], loss, 1e-2f);
        EXPECT_NEAR(su[f], -ds, 0.02 * (1 + std::fabs(ds))) << f;
        EXPECT_NEAR(bu[f], -db, 1e-3 * (1 + std::fabs(db))) << f;
    }
}

// The layer's channel-by-channel passes against the documented routines run one after another, on shapes whose
// runs are shorter than, equal to and longer than the 16 lanes of the fixed-order sums (with a remainder).
TEST(BatchnormLayer, PassesAgreeWithTheDocumentedRoutines) {
    struct Shape {
        int batch, w, h, c;
    };
    // The planes hold 15, 16, 407 and 1 values; 407 is 25 runs of 16 with 7 left over. The last
    // shape also has a single sample per channel.
    for (const Shape s : {Shape{3, 5, 3, 4}, Shape{2, 4, 4, 3}, Shape{2, 37, 11, 5}, Shape{1, 1, 1, 6}}) {
        const int spatial = s.w * s.h, n = s.batch * spatial * s.c;
        OwnedLayer l(build(s.batch, s.w, s.h, s.c));
        auto x = random_vector(n, 51, -3, 5);
        auto d = random_vector(n, 52, -1, 1);
        for (int f = 0; f < s.c; ++f) {
            // Scales and biases differ between channels, so using a neighbour's parameter changes
            // the result.
            l->scales[f] = 0.5f + 0.25f * f;
            l->biases[f] = 0.1f * f - 0.2f;
            l->rolling_mean[f] = 0.3f;
            l->rolling_variance[f] = 1.2f;
            l->bias_updates[f] = 0.5f;
            l->scale_updates[f] = -0.25f;
        }
        // The routines work in place, so want_out starts as the input and passes through each
        // stage; the statistics must be taken before it is normalized.
        std::vector<float> want_out = x, mean(s.c), var(s.c);
        batch_statistics(want_out.data(), s.batch, s.c, spatial, mean.data(), var.data());
        std::vector<float> rm(s.c, 0.3f), rv(s.c, 1.2f);
        // For instance, the rolling mean becomes 0.9 * 0.3 + 0.1 * mean.
        roll_statistics(rm.data(), mean.data(), s.c, .9f);
        roll_statistics(rv.data(), var.data(), s.c, .9f);
        normalize_cpu(want_out.data(), mean.data(), var.data(), s.batch, s.c, spatial);
        // Copied before scale and bias are applied, because the scale gradient multiplies the
        // delta by the normalized values, not by the final output.
        const std::vector<float> want_norm = want_out;
        scale_bias(want_out.data(), l->scales, s.batch, s.c, spatial);
        add_bias(want_out.data(), l->biases, s.batch, s.c, spatial);

        std::vector<float> want_d = d, bu(s.c, 0.5f), su(s.c, -0.25f), md(s.c), vd(s.c);
        // Order matters: the bias and scale gradients take the incoming delta, while the mean and
        // variance gradients take it after multiplication by the scales. The last step combines
        // both with that scaled delta.
        backward_bias(bu.data(), want_d.data(), s.batch, s.c, spatial);
        backward_scale_cpu(const_cast<float *>(want_norm.data()), want_d.data(), s.batch, s.c, spatial, su.data());
        scale_bias(want_d.data(), l->scales, s.batch, s.c, spatial);
        mean_delta_cpu(want_d.data(), var.data(), s.batch, s.c, spatial, md.data());
        variance_delta_cpu(x.data(), want_d.data(), mean.data(), var.data(), s.batch, s.c, spatial, vd.data());
        normalize_delta_cpu(x.data(), mean.data(), var.data(), md.data(), vd.data(), s.batch, s.c, spatial,
                            want_d.data());

        forward_batchnorm_layer(l.l, make_state(x.data(), nullptr, nullptr, 1));
        std::copy(d.begin(), d.end(), l->delta);
        std::vector<float> dx(n, 1.f);
        backward_batchnorm_layer(l.l, make_state(x.data(), dx.data(), nullptr, 1));

        // The tolerance follows the largest expected element but never drops below 1e-5: a largest
        // value of 5 allows 5e-5, one of 0.2 still allows 1e-5.
        auto near = [](const float *got, const std::vector<float> &want, const char *what) {
            float largest = 0;
            for (float v : want) largest = std::max(largest, std::fabs(v));
            for (size_t i = 0; i < want.size(); ++i)
                ASSERT_NEAR(got[i], want[i], 1e-5f * std::max(largest, 1.f)) << what << " " << i;
        };
        near(l->mean, mean, "mean");
        near(l->variance, var, "variance");
        near(l->rolling_mean, rm, "rolling mean");
        near(l->rolling_variance, rv, "rolling variance");
        near(l->bn_input, x, "kept input");
        near(l->bn_normalized, want_norm, "normalized");
        near(l->output, want_out, "output");
        near(l->bias_updates, bu, "bias gradient");
        near(l->scale_updates, su, "scale gradient");
        near(l->mean_delta, md, "mean gradient");
        near(l->variance_delta, vd, "variance gradient");
        near(l->delta, want_d, "gradient");
        // The buffer started at 1, so this tells adding from overwriting.
        for (int i = 0; i < n; ++i) ASSERT_FLOAT_EQ(dx[i], 1.f + l->delta[i]) << i;
    }
}

// Values far from zero with a small spread: the batch statistics (gathered plane by plane, then combined) against
// sums in double, the variance within 1e-5 of its own size.
TEST(BatchnormLayer, TrainingStatisticsStayAccurateFarFromZero) {
    const int batch = 3, w = 40, h = 37, c = 3, spatial = w * h;
    OwnedLayer l(build(batch, w, h, c));
    std::vector<float> x = random_vector((size_t)batch * spatial * c, 56);
    for (int b = 0; b < batch; ++b)
        for (int f = 0; f < c; ++f)
            for (int i = 0; i < spatial; ++i) {
                float &v = x[((size_t)b * c + f) * spatial + i];
                // The image offsets 0, 0.5 and 1 give the planes different means. Combining plane
                // results without the spread between those means would lose about 0.17 of
                // variance. Squares near 250000 are 1/64 apart in float, too coarse for a mean of
                // squares minus a squared mean to reach this tolerance.
                v = 500.f + (f + 1) * v + 0.5f * b;
            }
    forward_batchnorm_layer(l.l, make_state(x.data(), nullptr, nullptr, 1));
    for (int f = 0; f < c; ++f) {
        // Two passes in double: the mean first, then the squared deviations from it, divided by 3
        // * 1480 - 1 = 4439.
        double sum = 0, squares = 0;
        for (int b = 0; b < batch; ++b)
            for (int i = 0; i < spatial; ++i) sum += x[((size_t)b * c + f) * spatial + i];
        const double mean = sum / (batch * spatial);
        for (int b = 0; b < batch; ++b)
            for (int i = 0; i < spatial; ++i) {
                const double d = x[((size_t)b * c + f) * spatial + i] - mean;
                squares += d * d;
            }
        const double variance = squares / (batch * spatial - 1);
        EXPECT_NEAR(l->mean[f], mean, 1e-6 * mean) << f;
        EXPECT_NEAR(l->variance[f], variance, 1e-5 * variance) << f;
    }
}

// A layer's own normalization behind a leaky activation: the one-pass backward against the activation's gradient
// followed by the plain backward, bit for bit, on runs shorter than, equal to and longer than the 16 lanes, with
// outputs that are negative, zero, minus zero and NaN, and on 1, 3 and 8 threads over a map large enough to
// spread.
TEST(BatchnormLayer, BackwardAfterLeakyEqualsTheActivationGradientThenTheBackward) {
    struct Shape {
        int batch, w, h, c;
    };
    // The thread count outlives this test, so the old value is kept to be put back after the last
    // shape.
    const int saved = omp_get_max_threads();
    for (const Shape s : {Shape{3, 5, 3, 4}, Shape{2, 4, 4, 3}, Shape{2, 37, 11, 5}, Shape{2, 64, 64, 5}}) {
        const int n = s.batch * s.w * s.h * s.c;
        OwnedLayer l(build(s.batch, s.w, s.h, s.c));
        auto x = random_vector(n, 71, -3, 5);
        const auto d = random_vector(n, 72, -1, 1);
        auto y = random_vector(n, 73, -1, 1);
        // The slope hangs on a comparison with zero, and NaN fails every ordered comparison, so
        // testing for positive or for negative can pick different slopes. Both routes must choose
        // alike, at the start of a run and, through the last element, at the end of one.
        y[0] = 0.f;
        y[1] = -0.f;
        y[2] = std::nanf("");
        y[(size_t)n - 1] = std::nanf("");
        for (int f = 0; f < s.c; ++f) l->scales[f] = 0.5f + 0.25f * f;
        forward_batchnorm_layer(l.l, make_state(x.data(), nullptr, nullptr, 1));

        auto run = [&](bool fused, std::vector<float> &grads) {
            // The gradients accumulate and the delta is overwritten, so every run starts from the
            // same values; otherwise one run's results would leak into the next.
            std::fill(l->bias_updates, l->bias_updates + s.c, 0.5f);
            std::fill(l->scale_updates, l->scale_updates + s.c, -0.25f);
            std::copy(d.begin(), d.end(), l->delta);
            if (fused) {
                // Takes the activation's output, from which the slope is chosen, and applies it
                // within the backward pass; the other branch first multiplies the delta in a
                // separate step.
                backward_batchnorm_after_leaky(l.l, y.data());
            } else {
                gradient_array_threaded(LEAKY, y.data(), nullptr, n, l->delta);
                backward_batchnorm_layer(l.l, make_state(x.data(), nullptr, nullptr, 1));
            }
            // Packs the n deltas and four per-channel arrays into one vector: 180 + 4 * 4 = 196
            // values for the first shape.
            grads.assign(l->delta, l->delta + n);
            for (const float *a : {l->bias_updates, l->scale_updates, l->mean_delta, l->variance_delta})
                grads.insert(grads.end(), a, a + s.c);
        };
        std::vector<float> want;
        // The two-step reference runs on one thread, so matching it on 1, 3 and 8 threads also
        // shows that the one-pass result does not depend on the thread count.
        omp_set_num_threads(1);
        run(false, want);
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            std::vector<float> got;
            run(true, got);
            // The bytes are compared because == would accept 0 for minus zero and reject a NaN
            // that matches bit for bit.
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i)
                ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0)
                    << "shape " << s.w << "x" << s.h << " threads " << threads << " at " << i << ": " << got[i]
                    << " vs " << want[i];
        }
    }
    omp_set_num_threads(saved);
}

}  // namespace qxt_layers_test_batchnorm
}  // namespace
