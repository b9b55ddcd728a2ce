// Deconvolutional layer: worked outputs, a naive transposed convolution, the adjoint of the convolution, gradients
// against central differences, the update rule, resize, and the device passes against the host passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/cpu_features.h"
#include "layers/deconvolutional_layer.h"
#include "layers/gpu_layer_util.h"
#include "layers/layer_common.h"
#include "test_conv_util.h"

namespace {
namespace qxt_layers_test_deconvolutional {

using namespace convtest;

// A layer released through the library's own free_layer (device arrays included).
struct Deconv {
    layer l;
    explicit Deconv(layer built) : l(built) {}
    Deconv(const Deconv &) = delete;
    Deconv &operator=(const Deconv &) = delete;
    ~Deconv() { free_layer(l); }
    layer *operator->() { return &l; }
};

struct Shape {
    int batch, h, w, c, n, size, stride;
    ACTIVATION a;
};

layer make(const Shape &s) {
    return make_deconvolutional_layer(s.batch, s.h, s.w, s.c, s.n, s.size, s.stride, s.a);
}

layer quiet(const Shape &s) {
    CaptureStderr();
    layer l = make(s);
    GetCapturedStderr();
    return l;
}

// got within tol * max(1, |want|) of want everywhere; names the first element that is not.
::testing::AssertionResult near(const std::vector<float> &got, const std::vector<float> &want, float tol) {
    if (got.size() != want.size()) return ::testing::AssertionFailure() << got.size() << " values, not " << want.size();
    for (size_t i = 0; i < got.size(); ++i)
        if (!(std::fabs(got[i] - want[i]) <= tol * std::max(1.f, std::fabs(want[i]))))
            return ::testing::AssertionFailure() << got[i] << " at " << i << " instead of " << want[i];
    return ::testing::AssertionSuccess();
}

double mish(double x) { return x * std::tanh(std::log1p(std::exp(x))); }

// Adds v to a sum in double and its magnitude to the sum's bound.
void add_term(SumInDouble &s, double v) {
    s.sum += v;
    s.magnitude += std::fabs(v);
}

// The pre-activation output (bias included), the input gradient added onto dx0 and the weight gradient (over the
// batch, times 1/batch) added onto w0, from the delta the backward pass left (past the activation), in double.
struct DeconvSums {
    std::vector<SumInDouble> out, dx, dw;
};

DeconvSums deconv_sums_in_double(const layer &l, const std::vector<float> &x, const float *delta,
                                 const std::vector<float> &dx0, const std::vector<float> &w0) {
    DeconvSums s;
    s.out.assign((size_t)l.batch * l.outputs, SumInDouble{0, 0});
    s.dx.assign(x.size(), SumInDouble{0, 0});
    s.dw.assign(l.nweights, SumInDouble{0, 0});
    const int spatial = l.out_h * l.out_w;
    for (size_t i = 0; i < s.out.size(); ++i) add_term(s.out[i], l.biases[i / spatial % l.n]);
    for (size_t i = 0; i < s.dx.size(); ++i) add_term(s.dx[i], dx0[i]);
    std::vector<SumInDouble> batch_sum(l.nweights, SumInDouble{0, 0});
    for (int b = 0; b < l.batch; ++b)
        for (int ch = 0; ch < l.c; ++ch)
            for (int f = 0; f < l.n; ++f)
                for (int ky = 0; ky < l.size; ++ky)
                    for (int kx = 0; kx < l.size; ++kx) {
                        const size_t wi = ((size_t)ch * l.n + f) * l.size * l.size + ky * l.size + kx;
                        const double wt = l.weights[wi];
                        for (int y = 0; y < l.h; ++y)
                            for (int xx = 0; xx < l.w; ++xx) {
                                const size_t in = ((size_t)b * l.c + ch) * l.h * l.w + y * l.w + xx;
                                const size_t at = (size_t)b * l.outputs +
                                                  ((size_t)f * l.out_h + y * l.stride + ky) * l.out_w +
                                                  xx * l.stride + kx;
                                add_term(s.out[at], wt * x[in]);
                                add_term(s.dx[in], wt * delta[at]);
                                add_term(batch_sum[wi], (double)x[in] * delta[at]);
                            }
                    }
    for (int i = 0; i < l.nweights; ++i) {
        add_term(s.dw[i], w0[i]);
        s.dw[i].sum += batch_sum[i].sum / l.batch;
        s.dw[i].magnitude += batch_sum[i].magnitude / l.batch;
    }
    return s;
}

// out[b][f][y*stride + ky][x*stride + kx] += w[ch][f][ky][kx] * in[b][ch][y][x], then bias and activation.
std::vector<float> naive_transposed(const layer &l, const std::vector<float> &in) {
    const std::vector<float> no_delta((size_t)l.batch * l.outputs, 0.f), no_dx(in.size(), 0.f),
        no_dw(l.nweights, 0.f);
    const DeconvSums sums = deconv_sums_in_double(l, in, no_delta.data(), no_dx, no_dw);
    std::vector<float> result(sums.out.size());
    for (size_t i = 0; i < result.size(); ++i) {
        const double z = sums.out[i].sum;
        result[i] = (float)(l.activation == MISH ? mish(z) : l.activation == LOGISTIC ? 1 / (1 + std::exp(-z)) : z);
    }
    return result;
}

const Shape kShapes[] = {
    {2, 3, 4, 2, 3, 3, 2, LINEAR}, {1, 5, 5, 1, 2, 4, 2, MISH},    {2, 2, 3, 3, 1, 1, 1, LINEAR},
    {1, 4, 4, 2, 2, 2, 3, LOGISTIC}, {2, 4, 3, 2, 2, 4, 2, SWISH},
};

// Shapes that take the engine's pieces. Sizes a multiple of the stride go by output phase: the benchmark's 4x4
// stride 2 at small sizes, one wide enough for several parts of the phase columns on one thread, size = stride
// (one tap per phase) with phase rows past the 32 columns a packed run holds, a 6x6 kernel at stride 2 (three taps
// a side per phase) and at stride 3, odd sides, size 1. The others (3 at stride 2, 5 at stride 3) go through the
// column matrix and col2im. Stride 1 and 3, batches above 1; mish keeps its input.
const Shape kEngineShapes[] = {
    {2, 20, 20, 24, 28, 4, 2, LINEAR}, {3, 7, 5, 17, 9, 3, 2, MISH},    {2, 9, 11, 8, 12, 3, 1, LINEAR},
    {2, 20, 20, 3, 33, 5, 3, MISH},    {4, 3, 3, 16, 8, 1, 1, LINEAR},  {1, 8, 8, 32, 64, 4, 2, LINEAR},
    {1, 26, 26, 8, 48, 4, 2, LINEAR},  {2, 5, 37, 6, 5, 2, 2, LINEAR},  {3, 11, 6, 7, 5, 6, 2, LINEAR},
    {1, 7, 9, 5, 6, 6, 3, MISH},       {2, 4, 5, 3, 4, 3, 3, MISH},
};

TEST(DeconvolutionalLayer, WorkedOutputs) {
    Deconv blocks(quiet({1, 4, 4, 1, 1, 2, 2, LINEAR}));
    ASSERT_EQ(blocks->out_h, 8);
    ASSERT_EQ(blocks->out_w, 8);
    std::fill(blocks->weights, blocks->weights + 4, 1.f);
    blocks->biases[0] = 0;
    std::vector<float> x(16);
    for (int i = 0; i < 16; ++i) x[i] = (float)(i + 1);
    forward_deconvolutional_layer(blocks.l, make_state(x.data(), nullptr, nullptr, 0));
    for (int y = 0; y < 8; ++y)
        for (int xx = 0; xx < 8; ++xx) ASSERT_EQ(blocks->output[y * 8 + xx], x[(y / 2) * 4 + xx / 2]) << y << xx;

    Deconv overlap(quiet({1, 5, 5, 1, 1, 3, 1, LINEAR}));
    ASSERT_EQ(overlap->outputs, 49);
    std::fill(overlap->weights, overlap->weights + 9, 1.f);
    overlap->biases[0] = 0;
    std::vector<float> ones(25, 1.f);
    forward_deconvolutional_layer(overlap.l, make_state(ones.data(), nullptr, nullptr, 0));
    EXPECT_EQ(overlap->output[0], 1);
    EXPECT_EQ(overlap->output[3 * 7 + 3], 9);
    EXPECT_EQ(overlap->output[48], 1);
    EXPECT_EQ(overlap->output[1], 2);

    Deconv fresh(quiet({1, 3, 3, 4, 2, 3, 1, LINEAR}));
    EXPECT_FLOAT_EQ(fresh->biases[0], 1.f / 6);
    EXPECT_FLOAT_EQ(fresh->biases[1], 1.f / 6);
}

TEST(DeconvolutionalLayer, ForwardIsTheNaiveTransposedConvolution) {
    for (const Shape &s : kShapes) {
        Deconv l(quiet(s));
        auto x = random_vector((size_t)s.batch * l->inputs, 3);
        forward_deconvolutional_layer(l.l, make_state(x.data(), nullptr, nullptr, 0));
        std::vector<float> got(l->output, l->output + (size_t)s.batch * l->outputs);
        if (s.a == SWISH) continue;  // the naive oracle has no swish; the device twin covers it below
        EXPECT_TRUE(near(got, naive_transposed(l.l, x), 1e-5f)) << s.h << "x" << s.w << " size " << s.size;
    }
}

// Processors without AVX-512 (and without FMA) pack the phase columns and multiply on the other kernels.
TEST(DeconvolutionalLayer, ForwardByPhaseOnEveryKernelFamily) {
    const Shape shapes[] = {{2, 9, 7, 8, 12, 4, 2, LINEAR}, {2, 5, 37, 6, 5, 2, 2, LINEAR},
                            {1, 7, 9, 5, 6, 6, 3, MISH}};
    for (const int avx512 : {0, 1})
        for (const int fma : {0, 1}) {
            if (avx512 && !fma) continue;
            if (avx512 && !detect_cpu_features().avx512) continue;  // instructions this processor lacks
            force_cpu_features(1, fma, avx512);
            for (const Shape &s : shapes) {
                Deconv l(quiet(s));
                auto x = random_vector((size_t)s.batch * l->inputs, 4);
                forward_deconvolutional_layer(l.l, make_state(x.data(), nullptr, nullptr, 0));
                std::vector<float> got(l->output, l->output + (size_t)s.batch * l->outputs);
                EXPECT_TRUE(near(got, naive_transposed(l.l, x), 1e-5f))
                    << "fma " << fma << " avx512 " << avx512 << ": " << s.h << "x" << s.w << " size " << s.size;
            }
            force_cpu_features(-1, -1, -1);
        }
}

// <deconv(x), y> = <x, conv(y)> when the convolution uses the same weights (filter ch over channel f).
TEST(DeconvolutionalLayer, AdjointOfTheConvolution) {
    for (const Shape &s : kShapes) {
        Deconv l(quiet({1, s.h, s.w, s.c, s.n, s.size, s.stride, LINEAR}));
        std::fill(l->biases, l->biases + s.n, 0.f);
        auto x = random_vector(l->inputs, 5);
        auto y = random_vector(l->outputs, 6);
        forward_deconvolutional_layer(l.l, make_state(x.data(), nullptr, nullptr, 0));
        const ConvShape conv{1, s.n, l->out_h, l->out_w, s.c, 1, s.size, s.stride, s.stride, 1, 0};
        std::vector<float> cy = direct_convolution(conv, y.data(), l->weights);
        ASSERT_EQ(cy.size(), (size_t)l->inputs);
        EXPECT_NEAR(dot(l->output, y.data(), y.size()), dot(x.data(), cy.data(), x.size()), 1e-4);
    }
}

// The objective sum(r * output); the system's gradients are its negative derivatives.
TEST(DeconvolutionalLayer, GradientsMatchCentralDifferences) {
    for (const Shape &s : kShapes) {
        Deconv l(quiet(s));
        const size_t outputs = (size_t)s.batch * l->outputs;
        auto x = random_vector((size_t)s.batch * l->inputs, 7);
        auto r = random_vector(outputs, 8);
        auto objective = [&] {
            forward_deconvolutional_layer(l.l, make_state(x.data(), nullptr, nullptr, 1));
            return -dot(l->output, r.data(), outputs);
        };
        objective();
        std::copy(r.begin(), r.end(), l->delta);
        std::vector<float> dx(x.size(), .25f);
        backward_deconvolutional_layer(l.l, make_state(x.data(), dx.data(), nullptr, 1));
        for (float &v : dx) v -= .25f;  // the pass adds into what the gradient held
        std::vector<float> dw(l->weight_updates, l->weight_updates + l->nweights);
        for (float &v : dw) v *= (float)s.batch;  // the weight gradient is averaged over the batch
        std::vector<float> db(l->bias_updates, l->bias_updates + s.n);
        expect_negative_derivatives(x.data(), dx.data(), x.size(), 3, objective, "input");
        expect_negative_derivatives(l->weights, dw.data(), dw.size(), 2, objective, "weights");
        expect_negative_derivatives(l->biases, db.data(), db.size(), 1, objective, "biases");
    }
}

TEST(DeconvolutionalLayer, StepIsTheSameOnAnyThreadCount) {
    std::vector<Shape> shapes(std::begin(kShapes), std::end(kShapes));
    shapes.insert(shapes.end(), std::begin(kEngineShapes), std::end(kEngineShapes));
    for (const Shape &s : shapes) {
        Deconv l(quiet(s));
        const size_t outputs = (size_t)s.batch * l->outputs;
        auto x = random_vector((size_t)s.batch * l->inputs, 15);
        auto r = random_vector(outputs, 16);
        EXPECT_TRUE(thread_counts_agree([&] {
            std::fill(l->weight_updates, l->weight_updates + l->nweights, 0.f);
            std::fill(l->bias_updates, l->bias_updates + s.n, 0.f);
            forward_deconvolutional_layer(l.l, make_state(x.data(), nullptr, nullptr, 1));
            std::vector<float> out(l->output, l->output + outputs), dx(x.size(), 0.f);
            std::copy(r.begin(), r.end(), l->delta);
            backward_deconvolutional_layer(l.l, make_state(x.data(), dx.data(), nullptr, 1));
            out.insert(out.end(), dx.begin(), dx.end());
            out.insert(out.end(), l->weight_updates, l->weight_updates + l->nweights);
            return out;
        }));
    }
}

// Forward and backward on the engine's shapes against sums in double: the output before the activation (linear
// layers) or after it (mish: through the kept input), the input gradient added onto a filled one, the weight
// gradient added onto filled updates, the bias gradient.
TEST(DeconvolutionalLayer, EnginePassesMatchSumsInDouble) {
    for (const Shape &s : kEngineShapes) {
        Deconv l(quiet(s));
        const size_t outputs = (size_t)s.batch * l->outputs;
        auto x = random_vector((size_t)s.batch * l->inputs, 21);
        auto r = random_vector(outputs, 22);
        auto dx0 = random_vector(x.size(), 23);
        auto w0 = random_vector(l->nweights, 24);
        std::copy(w0.begin(), w0.end(), l->weight_updates);
        forward_deconvolutional_layer(l.l, make_state(x.data(), nullptr, nullptr, 1));
        std::copy(r.begin(), r.end(), l->delta);
        std::vector<float> dx = dx0;
        backward_deconvolutional_layer(l.l, make_state(x.data(), dx.data(), nullptr, 1));
        const DeconvSums want = deconv_sums_in_double(l.l, x, l->delta, dx0, w0);
        const float *z = s.a == MISH ? l->activation_input : l->output;
        EXPECT_TRUE(near_double_sums(z, want.out, 1e-5)) << "output " << s.h << "x" << s.w << " size " << s.size;
        if (s.a == MISH) {
            for (size_t i = 0; i < outputs; i += 7) ASSERT_NEAR(l->output[i], mish(z[i]), 1e-5) << i;
        }
        EXPECT_TRUE(near_double_sums(dx.data(), want.dx, 1e-5)) << "input gradient " << s.h << "x" << s.w;
        EXPECT_TRUE(near_double_sums(l->weight_updates, want.dw, 1e-5)) << "weight gradient " << s.h << "x" << s.w;
        for (int f = 0; f < s.n; ++f) {
            double db = 0;
            for (int b = 0; b < s.batch; ++b)
                for (int i = 0; i < l->out_h * l->out_w; ++i)
                    db += l->delta[((size_t)b * s.n + f) * l->out_h * l->out_w + i];
            ASSERT_NEAR(l->bias_updates[f], db, 1e-4 * std::max(1., std::fabs(db))) << f;
        }
        // Without a previous layer's gradient (a network's first layer) the weight gradient is the same.
        const std::vector<float> with_dx(l->weight_updates, l->weight_updates + l->nweights);
        std::copy(w0.begin(), w0.end(), l->weight_updates);
        std::copy(r.begin(), r.end(), l->delta);
        backward_deconvolutional_layer(l.l, make_state(x.data(), nullptr, nullptr, 1));
        EXPECT_TRUE(same_bits(std::vector<float>(l->weight_updates, l->weight_updates + l->nweights), with_dx));
    }
}

// The channel normalizations see every channel of a pixel: applied over the whole output after the bias.
TEST(DeconvolutionalLayer, ChannelNormalizationSeesEveryChannel) {
    const Shape s{2, 13, 13, 24, 40, 4, 2, NORMALIZE_CHANNELS};
    Deconv normalized(quiet(s));
    Deconv linear(quiet({s.batch, s.h, s.w, s.c, s.n, s.size, s.stride, LINEAR}));
    std::copy(normalized->weights, normalized->weights + normalized->nweights, linear->weights);
    std::copy(normalized->biases, normalized->biases + s.n, linear->biases);
    auto x = random_vector((size_t)s.batch * linear->inputs, 25);
    forward_deconvolutional_layer(linear.l, make_state(x.data(), nullptr, nullptr, 0));
    forward_deconvolutional_layer(normalized.l, make_state(x.data(), nullptr, nullptr, 0));
    const int count = s.batch * linear->outputs, spatial = linear->out_h * linear->out_w;
    activate_layer_output(linear->output, linear->activation_input, count, s.batch, s.n, spatial,
                          NORMALIZE_CHANNELS);
    EXPECT_TRUE(near(std::vector<float>(normalized->output, normalized->output + count),
                     std::vector<float>(linear->output, linear->output + count), 0));
}

TEST(DeconvolutionalLayer, UpdateStepsAndClearsWithoutMomentum) {
    Deconv l(quiet({2, 3, 3, 2, 2, 2, 2, LINEAR}));
    auto wu = random_vector(l->nweights, 9), bu = random_vector(2, 10);
    std::copy(wu.begin(), wu.end(), l->weight_updates);
    std::copy(bu.begin(), bu.end(), l->bias_updates);
    std::vector<float> w(l->weights, l->weights + l->nweights), b(l->biases, l->biases + 2);
    update_deconvolutional_layer(l.l, 2, .1f, 0, 0);
    for (int i = 0; i < l->nweights; ++i) {
        ASSERT_FLOAT_EQ(l->weights[i], w[i] + .1f * wu[i]);
        ASSERT_EQ(l->weight_updates[i], 0);
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_FLOAT_EQ(l->biases[i], b[i] + .1f * bu[i]);
        EXPECT_EQ(l->bias_updates[i], 0);
    }
}

TEST(DeconvolutionalLayer, ResizeSizesEveryArray) {
    Deconv l(quiet({2, 3, 3, 2, 2, 3, 2, MISH}));
    resize_deconvolutional_layer(&l.l, 5, 4);
    EXPECT_EQ(l->out_h, 11);
    EXPECT_EQ(l->out_w, 9);
    EXPECT_EQ(l->outputs, 11 * 9 * 2);
    EXPECT_EQ(l->inputs, 5 * 4 * 2);
    auto x = random_vector((size_t)2 * l->inputs, 11);
    forward_deconvolutional_layer(l.l, make_state(x.data(), nullptr, nullptr, 1));
    std::vector<float> got(l->output, l->output + (size_t)2 * l->outputs);
    EXPECT_TRUE(near(got, naive_transposed(l.l, x), 1e-5f));
}

TEST(DeconvolutionalLayerDeath, SizesBelowOneStop) {
    const Shape bad[] = {{1, 3, 3, 1, 1, 2, 0, LINEAR}, {1, 3, 3, 1, 0, 2, 1, LINEAR}, {1, 0, 3, 1, 1, 2, 1, LINEAR},
                         {0, 3, 3, 1, 1, 2, 1, LINEAR}, {1, 3, 3, 1, 1, 0, 1, LINEAR}};
    for (const Shape &s : bad)
        EXPECT_EXIT(make_deconvolutional_layer(s.batch, s.h, s.w, s.c, s.n, s.size, s.stride, s.a),
                    ::testing::ExitedWithCode(1), "must all be at least 1");
}

#if QX_GPU_HOST
class DeconvolutionalGpu : public qxgpu::GpuLayerTest {};

// One training step on both paths from the same parameters: outputs, the added input gradient, the gradients
// and the updated parameters agree.
TEST_F(DeconvolutionalGpu, DevicePassesMatchTheHostPasses) {
    for (const Shape &s : kShapes) {
        Deconv cpu(qxgpu::build(false, [&] { return make(s); }));
        Deconv gpu(qxgpu::build(true, [&] { return make(s); }));
        ASSERT_NE(gpu->forward_gpu, nullptr);
        ASSERT_NE(gpu->backward_gpu, nullptr);
        ASSERT_NE(gpu->update_gpu, nullptr);
        std::copy(cpu->weights, cpu->weights + cpu->nweights, gpu->weights);
        std::copy(cpu->biases, cpu->biases + s.n, gpu->biases);
        push_deconvolutional_layer(gpu.l);
        const size_t outputs = (size_t)s.batch * cpu->outputs;
        auto x = random_vector((size_t)s.batch * cpu->inputs, 12);
        auto r = random_vector(outputs, 13);
        std::vector<float> dx(x.size(), .5f);
        forward_deconvolutional_layer(cpu.l, make_state(x.data(), nullptr, nullptr, 1));
        std::copy(r.begin(), r.end(), cpu->delta);
        backward_deconvolutional_layer(cpu.l, make_state(x.data(), dx.data(), nullptr, 1));

        qxgpu::DeviceVector x_gpu(x), dx_gpu(std::vector<float>(x.size(), .5f)), r_gpu(r);
        gpu->forward_gpu(gpu.l, qxgpu::device_state(x_gpu.get(), nullptr, nullptr, 1));
        EXPECT_TRUE(near(qxgpu::pull(gpu->output_gpu, outputs),
                                std::vector<float>(cpu->output, cpu->output + outputs), 1e-5f));
        cuda_push_array(gpu->delta_gpu, r.data(), outputs);
        gpu->backward_gpu(gpu.l, qxgpu::device_state(x_gpu.get(), dx_gpu.get(), nullptr, 1));
        EXPECT_TRUE(near(dx_gpu.pull(), dx, 1e-5f)) << "the device pass adds, as the host pass";
        cpu->update(cpu.l, s.batch, .05f, .9f, .01f);
        gpu->update_gpu(gpu.l, s.batch, .05f, .9f, .01f, 1);
        pull_deconvolutional_layer(gpu.l);
        EXPECT_TRUE(near(std::vector<float>(gpu->weights, gpu->weights + gpu->nweights),
                                std::vector<float>(cpu->weights, cpu->weights + cpu->nweights), 1e-5f));
        EXPECT_TRUE(near(std::vector<float>(gpu->bias_updates, gpu->bias_updates + s.n),
                                std::vector<float>(cpu->bias_updates, cpu->bias_updates + s.n), 1e-5f));
        EXPECT_TRUE(near(std::vector<float>(gpu->biases, gpu->biases + s.n),
                                std::vector<float>(cpu->biases, cpu->biases + s.n), 1e-5f));
    }
}

TEST_F(DeconvolutionalGpu, ResizeRemakesTheDeviceArrays) {
    const Shape s{2, 3, 3, 2, 2, 3, 2, MISH};
    Deconv cpu(qxgpu::build(false, [&] { return make(s); }));
    Deconv gpu(qxgpu::build(true, [&] { return make(s); }));
    std::copy(cpu->weights, cpu->weights + cpu->nweights, gpu->weights);
    push_deconvolutional_layer(gpu.l);
    resize_deconvolutional_layer(&cpu.l, 4, 5);
    resize_deconvolutional_layer(&gpu.l, 4, 5);
    auto x = random_vector((size_t)2 * cpu->inputs, 14);
    forward_deconvolutional_layer(cpu.l, make_state(x.data(), nullptr, nullptr, 1));
    qxgpu::DeviceVector x_gpu(x);
    gpu->forward_gpu(gpu.l, qxgpu::device_state(x_gpu.get(), nullptr, nullptr, 1));
    const size_t outputs = (size_t)2 * cpu->outputs;
    EXPECT_TRUE(near(qxgpu::pull(gpu->output_gpu, outputs),
                            std::vector<float>(cpu->output, cpu->output + outputs), 1e-5f));
}
#endif

}  // namespace qxt_layers_test_deconvolutional
}  // namespace
