// Batch normalization behind a leaky activation: in the backward pass the slope recomputed from the kept input
// against the slope read from the layer's output (the same bits in every gradient it leaves, on a table of
// shapes, and through the convolution's backward pass on 1 and 8 threads); in the training forward leaky applied
// in registers against the activation routine applied to the normalized output (the same bits, signed zeros and
// NaN included).
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "layers/batchnorm_layer.h"
#include "layers/convolutional/convolutional_backward.h"
#include "layers/convolutional/convolutional_layer.h"
#include "math/activations.h"
#include "test_conv_util.h"

namespace {
namespace qxt_layers_convolutional_test_conv_leaky_gate {

using namespace convtest;

struct Shape {
    int batch, c, h, w, n;
    ACTIVATION a;
    float bias;  // added to every filter's bias, so that most outputs are negative or positive
    const char *what;
};

layer build(const Shape &s) {
    CaptureStderr();
    CaptureStdout();
    layer l = make_convolutional_layer(s.batch, 1, s.h, s.w, s.c, s.n, 1, 3, 1, 1, 1, 1, s.a, 1, 0, 0, 0, 0, 0, 0,
                                       nullptr, 0, 0, 1);
    GetCapturedStdout();
    GetCapturedStderr();
    for (int f = 0; f < l.n; ++f) l.biases[f] += s.bias;
    return l;
}

void forward_training(layer &l, std::vector<float> &x) {
    std::vector<float> ws(l.workspace_size / sizeof(float) + 1);
    forward_convolutional_layer(l, make_state(x.data(), nullptr, ws.data(), 1));
}

// Every array the normalization's backward pass writes.
std::vector<float> written(const layer &l) {
    std::vector<float> out(l.delta, l.delta + (size_t)l.outputs * l.batch);
    for (const float *a : {l.bias_updates, l.scale_updates, l.mean_delta, l.variance_delta})
        out.insert(out.end(), a, a + l.n);
    return out;
}

void reset(layer &l, const std::vector<float> &delta) {
    std::copy(delta.begin(), delta.end(), l.delta);
    for (float *a : {l.bias_updates, l.scale_updates}) std::fill(a, a + l.n, .25f);
}

TEST(BatchnormRecomputedLeakyGate, GivesTheBitsOfTheOutputsSlope) {
    const Shape shapes[] = {
        {2, 3, 9, 11, 4, LEAKY, 0.f, "odd planes"},
        {1, 5, 4, 4, 7, LEAKY, 0.f, "batch 1, 16 values a plane"},
        {3, 2, 5, 3, 6, REVLEAKY, 0.f, "planes shorter than a vector, revleaky"},
        {2, 4, 8, 8, 3, LEAKY, -1.5f, "mostly negative outputs"},
        {2, 4, 8, 8, 3, LEAKY, 1.5f, "mostly positive outputs"},
    };
    for (const Shape &s : shapes) {
        OwnedLayer l(build(s));
        auto x = random_vector((size_t)s.batch * l->inputs, 91);
        const auto delta = random_vector((size_t)s.batch * l->outputs, 92);
        forward_training(l.l, x);
        reset(l.l, delta);
        backward_batchnorm_after_leaky(l.l, l->output);
        const std::vector<float> want = written(l.l);
        reset(l.l, delta);
        backward_batchnorm_after_leaky_recomputed(l.l);
        EXPECT_EQ(written(l.l), want) << s.what;
    }
}

// A layer large enough to take the recomputation inside the convolution's backward pass: on 1 and 8 threads the
// normalization's arrays the bits of the slope read from the output, the previous layer's gradient and the weight
// gradient within rounding of the sums in double of the delta it passed on.
TEST(BatchnormRecomputedLeakyGate, ConvolutionBackwardKeepsItsBits) {
    const Shape s{2, 3, 256, 256, 4, LEAKY, 0.f, "two images of 256x256"};
    OwnedLayer l(build(s));
    auto x = random_vector((size_t)s.batch * l->inputs, 93);
    const auto delta = random_vector((size_t)s.batch * l->outputs, 94);
    std::vector<float> ws(l->workspace_size / sizeof(float) + 1);
    const int saved = omp_get_max_threads();
    forward_training(l.l, x);
    reset(l.l, delta);
    backward_batchnorm_after_leaky(l.l, l->output);
    const std::vector<float> want = written(l.l);
    for (int threads : {1, 8}) {
        omp_set_num_threads(threads);
        forward_training(l.l, x);
        reset(l.l, delta);
        std::fill(l->weight_updates, l->weight_updates + l->nweights, 0.f);
        std::vector<float> prev(x.size(), 0.f);
        backward_convolutional_layer(l.l, make_state(x.data(), prev.data(), ws.data(), 1));
        EXPECT_EQ(written(l.l), want) << threads << " threads";
        const auto sums = conv_gradients_in_double(l.l, x, l->delta, std::vector<float>(x.size(), 0.f), false);
        std::vector<float> got = prev;
        got.insert(got.end(), l->weight_updates, l->weight_updates + l->nweights);
        EXPECT_TRUE(near_double_sums(got.data(), sums, 2e-5)) << threads << " threads";
    }
    omp_set_num_threads(saved);
}

// Per channel a scale and a bias that make ordinary values, signed zeros (a zero scale and a bias of -0), NaN and
// values too small for a normal float; planes of 1 to 19 values cover the vector loop's head and tail.
TEST(BatchnormLeakyInRegisters, GivesTheBitsOfTheActivationRoutine) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float scales[] = {1.f, 0.f, nan, 1e-38f, -2.f};
    const float biases[] = {.1f, -0.f, 0.f, -1e-39f, -.5f};
    const int n = 5;
    for (int side = 1; side <= 19; side += 3) {
        for (ACTIVATION a : {LEAKY, REVLEAKY}) {
            const Shape s{2, 2, 1, side, n, a, 0.f, "plane"};
            OwnedLayer l(build(s));
            std::copy(scales, scales + n, l->scales);
            std::copy(biases, biases + n, l->biases);
            auto x = random_vector((size_t)s.batch * l->inputs, 95);
            const size_t count = (size_t)l->outputs * l->batch;
            // The same normalization without the activation, then the activation's own routine.
            layer linear = l.l;
            linear.activation = LINEAR;
            forward_training(linear, x);
            std::vector<float> want(l->output, l->output + count);
            activate_array(want.data(), (int)count, a);
            forward_training(l.l, x);
            const std::vector<float> got(l->output, l->output + count);
            EXPECT_EQ(std::memcmp(got.data(), want.data(), count * sizeof(float)), 0)
                << "planes of " << side << " values, " << (a == LEAKY ? "leaky" : "revleaky");
        }
    }
}

}  // namespace qxt_layers_convolutional_test_conv_leaky_gate
}  // namespace
