// Shared fixtures of the convolution-family tests: owning wrappers for layers built by the constructors,
// seeded random arrays, a network_state builder, the same values on 1, 3 and 8 threads, and plain reference
// computations written independently of the code under test.
#pragma once

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/list.h"
#include "core/option_list.h"
#include "layers/convolutional/convolutional_backward.h"
#include "layers/convolutional/convolutional_cache.h"
#include "layers/convolutional/convolutional_forward_pieces.h"
#include "math/activations.h"
#include "math/conv/conv_direct.h"
#include "layers/convolutional/convolutional_layer.h"
#include "quillax/network.h"

namespace convtest {

// The kernel the engine's dispatch gives the layer's weight gradient.
inline ConvWeightKernel weight_kernel_of(const layer &l) {
    return conv_weight_gradient_kernel(convolutional_dispatch_shape(l, true));
}

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

inline void free_layer_arrays(layer &l) {
    if (l.input_layer) {
        free_layer_arrays(*l.input_layer);
        std::free(l.input_layer);
    }
    float *owned[] = {l.output, l.delta, l.activation_input, l.bn_input, l.bn_normalized, l.binary_input,
                      l.repacked_input, l.mean_arr, l.binary_weights, l.m, l.v, l.bias_m, l.bias_v, l.scale_m,
                      l.scale_v, l.col_buffer};
    for (float *p : owned) std::free(p);
    std::free(l.cweights);
    std::free(l.transposed_input_bits);
    std::free(l.align_bit_weights);
    free_convolutional_cache(l);
    if (!l.share_layer) {
        float *params[] = {l.weights, l.weight_updates, l.biases, l.bias_updates, l.scales, l.scale_updates,
                           l.mean, l.variance, l.mean_delta, l.variance_delta, l.rolling_mean,
                           l.rolling_variance, l.weights_ema, l.biases_ema, l.scales_ema};
        for (float *p : params) std::free(p);
    }
    l = layer{};
}

// Owns a layer record for the length of a test.
struct OwnedLayer {
    layer l;
    explicit OwnedLayer(layer built) : l(built) {}
    OwnedLayer(const OwnedLayer &) = delete;
    OwnedLayer &operator=(const OwnedLayer &) = delete;
    ~OwnedLayer() { free_layer_arrays(l); }
    layer *operator->() { return &l; }
};

std::vector<float> random_vector(size_t n, unsigned seed, float lo = -1.f, float hi = 1.f);

// The direct-convolution tests' custom activation: not idempotent, so a row activated twice or not at all shows.
inline void twice_plus_one(float *v, int n, void *) {
    for (int i = 0; i < n; ++i) v[i] = v[i] * 2.f + 1.f;
}

// Random weights, image and bias (seeds seed, seed + 1, seed + 2) of a direct convolution with bias and the
// activation `a` (twice_plus_one when custom); out() runs conv_direct into an output filled with -7 first.
struct DirectConv {
    std::vector<float> w, x, bias;
    FusedEpilogue ep;
    DirectConv(const DirectConvShape &s, FusedActivation a, unsigned seed)
        : w(random_vector((size_t)s.filters * s.channels * s.size * s.size, seed)),
          x(random_vector((size_t)s.channels * s.height * s.width, seed + 1)),
          bias(random_vector(s.filters, seed + 2)) {
        ep.bias = bias.data();
        ep.activation = a;
        ep.apply = twice_plus_one;
    }
    std::vector<float> out(const DirectConvShape &s) {
        std::vector<float> o((size_t)s.filters * s.out_h * s.out_w, -7.f);
        conv_direct(s, w.data(), x.data(), o.data(), &ep);
        return o;
    }
};

// The direct convolution's chain written out: each output one chain of fused multiply-adds over (channel, ky, kx)
// in increasing order from zero (multiplies and adds rounded apart when not `fused`, as the plain kernel does), then
// scale, bias and the epilogue's activation (twice_plus_one when custom).
std::vector<float> direct_fma_chain(const DirectConvShape &s, const std::vector<float> &w,
                                    const std::vector<float> &x, const FusedEpilogue &ep, bool fused = true);

// A direct convolution's shape with its output size worked out.
inline DirectConvShape direct_conv_shape(int c, int h, int w, int filters, int size, int stride, int pad) {
    return {c, h, w, filters, size, stride, pad, (h + 2 * pad - size) / stride + 1, (w + 2 * pad - size) / stride + 1};
}

inline network_state make_state(float *input, float *delta, float *workspace, int train) {
    network_state s{};
    s.input = input;
    s.delta = delta;
    s.workspace = workspace;
    s.train = train;
    return s;
}

inline double dot(const float *a, const float *b, size_t n) {
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += (double)a[i] * b[i];
    return s;
}

// Direct convolution: out[b][f][y][x] = Σ w[f][ci][ky][kx]·in[b][g·cg+ci][y·sy − pad + ky·dil][x·sx − pad + kx·dil]
// over the group g of filter f, zero outside the image.
struct ConvShape {
    int batch, c, h, w, n, groups, size, stride_x, stride_y, dilation, pad;
};

inline int direct_out(int in, int pad, int size, int dil, int stride) {
    return (in + 2 * pad - dil * (size - 1) - 1) / stride + 1;
}

std::vector<double> direct_convolution_in_double(const ConvShape &s, const float *in, const float *weights);
// The same sums rounded to float.
std::vector<float> direct_convolution(const ConvShape &s, const float *in, const float *weights);

// Central difference of a scalar function of one array element.
inline double central_difference(float &x, const std::function<double()> &f, float eps) {
    const float saved = x;
    x = saved + eps;
    const double up = f();
    x = saved - eps;
    const double down = f();
    x = saved;
    return (up - down) / (2.0 * eps);
}

// got[i] (a gradient in the system's sign, the negative derivative) against the central difference of f in
// values[i], for every step-th i below n.
inline void expect_negative_derivatives(float *values, const float *got, size_t n, size_t step,
                                        const std::function<double()> &f, const char *what, float eps = 1e-2f) {
    for (size_t i = 0; i < n; i += step) {
        const double num = central_difference(values[i], f, eps);
        ASSERT_NEAR(got[i], -num, 2e-3 + 2e-3 * std::fabs(num)) << what << " " << i;
    }
}

// Option lists built from "key=value" texts.
struct Options {
    list *options;
    explicit Options(std::initializer_list<const char *> lines) : options(make_list()) {
        for (const char *line : lines) read_option(strdup(line), options);
    }
    ~Options() {
        free_list_contents_kvp(options);
        free_list(options);
    }
    Options(const Options &) = delete;
    Options &operator=(const Options &) = delete;
};

// A convolutional layer of shape s built without its table on the console; train 1 gives it the arrays of
// training.
inline layer quiet_conv_layer(const ConvShape &s, ACTIVATION a, int bn, int train) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    layer l = make_convolutional_layer(s.batch, 1, s.h, s.w, s.c, s.n, s.groups, s.size, s.stride_x, s.stride_y,
                                       s.dilation, s.pad, a, bn, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, train);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    return l;
}

// A convolutional layer of shape s built quietly, its biases (and with batch norm its scales and rolling
// statistics) drawn from seeds seed .. seed + 3.
inline layer build_seeded_layer(const ConvShape &s, ACTIVATION a, int bn, unsigned seed) {
    layer l = quiet_conv_layer(s, a, bn, 0);
    auto bias = random_vector(l.n, seed, -.5f, .5f);
    std::copy(bias.begin(), bias.end(), l.biases);
    if (bn) {
        auto scales = random_vector(l.n, seed + 1, .5f, 1.5f), mean = random_vector(l.n, seed + 2, -.2f, .2f);
        auto variance = random_vector(l.n, seed + 3, .5f, 2.f);
        std::copy(scales.begin(), scales.end(), l.scales);
        std::copy(mean.begin(), mean.end(), l.rolling_mean);
        std::copy(variance.begin(), variance.end(), l.rolling_variance);
    }
    return l;
}

// A layer for the tests of the kept copies of weights: built with the arrays of training (those tests update its
// weights as a training step would), running inference, its biases drawn from `seed`.
inline layer kept_weights_layer(const ConvShape &s, ACTIVATION a, int bn, unsigned seed) {
    layer l = quiet_conv_layer(s, a, bn, 1);
    l.train = 0;
    const auto bias = random_vector(l.n, seed, -.5f, .5f);
    std::copy(bias.begin(), bias.end(), l.biases);
    return l;
}

// Output (and the kept activation input) of one inference forward, through the layer's own path or the
// reference path.
inline std::vector<float> forward_outputs(layer &l, std::vector<float> &x, bool reference) {
    std::vector<float> ws(l.workspace_size / sizeof(float) + 1);
    const network_state st = make_state(x.data(), nullptr, ws.data(), 0);
    if (reference) forward_convolutional_layer_reference(l, st);
    else forward_convolutional_layer(l, st);
    const size_t n = (size_t)l.outputs * l.batch;
    std::vector<float> out(l.output, l.output + n);
    if (l.activation_input) out.insert(out.end(), l.activation_input, l.activation_input + n);
    return out;
}

// One backward pass of a convolution from a training forward on x, with `delta` as its own delta and its weight
// gradient starting from `start` (the sums of earlier batches): the weight gradient, the previous layer's delta
// and the bias gradient, in one array.
inline std::vector<float> gradients(layer &l, std::vector<float> &x, const std::vector<float> &delta,
                                    const std::vector<float> &start) {
    std::vector<float> ws(l.workspace_size / sizeof(float) + 1);
    forward_convolutional_layer(l, make_state(x.data(), nullptr, ws.data(), 1));
    std::vector<float> prev(x.size(), 0.f);
    std::copy(delta.begin(), delta.end(), l.delta);
    std::copy(start.begin(), start.end(), l.weight_updates);
    std::fill(l.bias_updates, l.bias_updates + l.n, 0.f);
    if (l.scale_updates) std::fill(l.scale_updates, l.scale_updates + l.n, 0.f);
    backward_convolutional_layer(l, make_state(x.data(), prev.data(), ws.data(), 1));
    std::vector<float> out(l.weight_updates, l.weight_updates + l.nweights);
    out.insert(out.end(), prev.begin(), prev.end());
    out.insert(out.end(), l.bias_updates, l.bias_updates + l.n);
    return out;
}

// One training forward and one backward pass through `backward` (the adding or the storing form) into a
// previous-layer gradient that starts as `prev`: that gradient, then the weight and bias gradients.
inline std::vector<float> backward_into(layer &l, std::vector<float> &x, const std::vector<float> &delta,
                                        const std::vector<float> &prev, layer_op_t backward) {
    std::vector<float> ws(l.workspace_size / sizeof(float) + 1);
    forward_convolutional_layer(l, make_state(x.data(), nullptr, ws.data(), 1));
    std::copy(delta.begin(), delta.end(), l.delta);
    std::fill(l.weight_updates, l.weight_updates + l.nweights, 0.f);
    std::fill(l.bias_updates, l.bias_updates + l.n, 0.f);
    if (l.scale_updates) std::fill(l.scale_updates, l.scale_updates + l.n, 0.f);
    std::vector<float> out = prev;
    backward(l, make_state(x.data(), out.data(), ws.data(), 1));
    out.insert(out.end(), l.weight_updates, l.weight_updates + l.nweights);
    out.insert(out.end(), l.bias_updates, l.bias_updates + l.n);
    return out;
}

// The convolution's two backward passes as an input-gradient path must serve both: adding into a previous-layer
// gradient other consumers filled, and storing over one of stale NaNs.
struct BackwardPass {
    layer_op_t backward;
    bool stale_nans;
    const char *what;
};
inline const BackwardPass kAddingAndStoring[] = {{backward_convolutional_layer, false, "adding"},
                                                 {backward_convolutional_layer_storing, true, "storing"}};

// The previous-layer gradient pass p starts from: stale NaNs for storing, values in [-.5, .5) for adding.
inline std::vector<float> starting_gradient(const BackwardPass &p, size_t n, unsigned seed) {
    return p.stale_nans ? std::vector<float>(n, std::nanf("")) : random_vector(n, seed, -.5f, .5f);
}

// A forward pass of a convolution on x (training or not): its output.
inline std::vector<float> layer_forward(const layer &l, std::vector<float> &x, int train = 0) {
    std::vector<float> ws(l.workspace_size / sizeof(float) + 1);
    forward_convolutional_layer(l, make_state(x.data(), nullptr, ws.data(), train));
    return std::vector<float>(l.output, l.output + static_cast<size_t>(l.outputs) * l.batch);
}

// The same layer record without its kept weights: everything prepared on the call.
inline std::vector<float> layer_forward_uncached(const layer &l, std::vector<float> &x) {
    layer bare = l;
    bare.forward_cache = nullptr;
    return layer_forward(bare, x);
}

inline bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A layer that keeps a copy of its weights (`kept` fetches it; it must be there for the shape): its forward gives the
// bits of the layer without a cache on 1, 3 and 8 threads, twice each (the second round reads the kept copy).
template <typename Kept>
void expect_kept_weights_give_uncached_bits(const layer &l, const char *what, Kept kept) {
    std::vector<float> x = random_vector(static_cast<size_t>(l.inputs) * l.batch, 7, -1.f, 1.f);
    omp_set_num_threads(1);
    const std::vector<float> want = layer_forward_uncached(l, x);
    ASSERT_NE(kept(l), nullptr) << what;
    for (int threads : {1, 3, 8}) {
        omp_set_num_threads(threads);
        for (int round = 0; round < 2; ++round)
            EXPECT_TRUE(same_bits(want, layer_forward(l, x))) << what << ", " << threads << " threads";
    }
}

// Runs l's forward once (so that the layer keeps its copy), plants a NaN at the copy's first value (`first` finds it,
// null where the layer keeps none) and tells whether the next forward's output shows it: whether the forward reads
// the kept copy rather than the weights.
template <typename First>
bool planted_nan_shows(const layer &l, const char *what, First first) {
    std::vector<float> x = random_vector(static_cast<size_t>(l.inputs) * l.batch, 11, -1.f, 1.f);
    layer_forward(l, x);
    float *kept = first(l);
    EXPECT_NE(kept, nullptr) << what;
    if (!kept) return false;
    *kept = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> got = layer_forward(l, x);
    return std::any_of(got.begin(), got.end(), [](float v) { return std::isnan(v); });
}

// A kept copy of the weights follows every way they change (an update, one weight changed and announced, every
// weight changed unannounced): on each of `threads` thread counts, the next forward of a layer from `build` gives
// new values, and the bits of the layer without a cache.
inline void expect_changed_weights_reach_the_next_forward(const std::function<layer()> &build, const char *what,
                                                          std::initializer_list<int> threads) {
    const std::function<void(layer &)> writers[] = {
        [](layer &l) {  // an update
            const auto g = random_vector(l.nweights, 61, -.5f, .5f);
            std::copy(g.begin(), g.end(), l.weight_updates);
            update_convolutional_layer(l, 1, .1f, .9f, .0005f);
        },
        [](layer &l) {  // one weight, announced
            l.weights[l.nweights / 3] += .75f;
            convolutional_parameters_changed(l);
        },
        [](layer &l) {  // every weight, unannounced: seen in the sampled weights
            for (int i = 0; i < l.nweights; ++i) l.weights[i] *= -1.f;
        },
    };
    for (const auto &write : writers)
        for (int n : threads) {
            omp_set_num_threads(n);
            OwnedLayer l(build());
            std::vector<float> x = random_vector(static_cast<size_t>(l->inputs) * l->batch, 9, -1.f, 1.f);
            const std::vector<float> before = layer_forward(l.l, x);
            write(l.l);
            const std::vector<float> got = layer_forward(l.l, x);
            EXPECT_FALSE(same_bits(before, got)) << what << ", " << n << " threads";
            EXPECT_TRUE(same_bits(layer_forward_uncached(l.l, x), got)) << what << ", " << n << " threads";
        }
}

// A run on `threads` threads against the values it must give: where they first differ.
::testing::AssertionResult same_values(const std::vector<float> &got, const std::vector<float> &want,
                                       int threads);

// `pass` (a forward, a backward, or both, returning what they leave) gives the same values on 1, 3 and 8 threads:
// every reduction has an order of its own, whatever the thread count. The values of one thread go to *one_thread
// for the caller's own comparisons. Leaves 8 threads set.
inline ::testing::AssertionResult thread_counts_agree(const std::function<std::vector<float>()> &pass,
                                                      std::vector<float> *one_thread = nullptr) {
    omp_set_num_threads(1);
    std::vector<float> first = pass();
    // Given also when the thread counts disagree, so that a caller still checks the one-thread values instead of
    // reading an empty vector.
    if (one_thread) *one_thread = first;
    for (int threads : {3, 8}) {
        omp_set_num_threads(threads);
        ::testing::AssertionResult same = same_values(pass(), first, threads);
        if (!same) return same;
    }
    return ::testing::AssertionSuccess();
}

// `pass` gives `want` (the values of another path) on 1, 3 and 8 threads. Leaves 8 threads set.
inline ::testing::AssertionResult thread_counts_give(const std::vector<float> &want,
                                                     const std::function<std::vector<float>()> &pass) {
    for (int threads : {1, 3, 8}) {
        omp_set_num_threads(threads);
        ::testing::AssertionResult same = same_values(pass(), want, threads);
        if (!same) return same;
    }
    return ::testing::AssertionSuccess();
}

// A sum in double and the sum of its terms' magnitudes, which bounds its rounding.
struct SumInDouble {
    double sum, magnitude;
};

// The input and weight gradients of a convolution from the delta it passes back (l.delta after its backward pass:
// past the activation and the normalization), summed in double, each with the sum of its terms' magnitudes: the
// previous layer's gradient from `prev` (zero when storing), then the weight gradient from `weights` (zero when
// null). Any groups, strides, padding and dilation (the layer pads by pad times the dilation).
std::vector<SumInDouble> conv_gradients_in_double(const layer &l, const std::vector<float> &x,
                                                  const float *delta, const std::vector<float> &prev,
                                                  bool store, const float *weights = nullptr);

// got[i] within `relative` of want[i]'s magnitude plus `floor` (for sums of nothing; 0: those must come out exact).
::testing::AssertionResult near_double_sums(const float *got, const std::vector<SumInDouble> &want,
                                            double relative, double floor = 1e-6);

// What gradients() leaves (the weight gradient from `start`, then the previous layer's from zero) against the sums
// in double of the delta the pass passed on (l.delta after it).
inline ::testing::AssertionResult gradients_near_sums(const layer &l, const std::vector<float> &x,
                                                      const std::vector<float> &start, const std::vector<float> &got,
                                                      double relative) {
    const std::vector<float> zeros(x.size(), 0.f);
    std::vector<SumInDouble> want = conv_gradients_in_double(l, x, l.delta, zeros, false, start.data());
    std::rotate(want.begin(), want.begin() + (long)zeros.size(), want.end());
    return near_double_sums(got.data(), want, relative);
}

// A backward path of the convolution, in both passes (adding and storing), for the layer `make` builds, on inputs
// drawn from `seed`, `seed + 1` and `seed + 2`: the same bits on 1, 3 and 8 threads, and the previous layer's
// gradient and the weight gradient within rounding of the sums in double (Winograd's transforms round a little
// more than a chain of products). `before(layer)` runs before each pass (to fill scratch that a skipped task
// would leave looking right).
template <class Make, class Before>
void expect_backward_sums(Make make, unsigned seed, const char *what, Before before) {
    for (const BackwardPass &p : kAddingAndStoring) {
        OwnedLayer l(make());
        auto x = random_vector((size_t)l->batch * l->inputs, seed);
        const auto delta = random_vector((size_t)l->batch * l->outputs, seed + 1);
        const auto prev = starting_gradient(p, x.size(), seed + 2);
        std::vector<float> got;
        EXPECT_TRUE(thread_counts_agree(
            [&] {
                before(l.l);
                return backward_into(l.l, x, delta, prev, p.backward);
            },
            &got))
            << what << ", " << p.what;
        const auto want = conv_gradients_in_double(l.l, x, l->delta, prev, p.stale_nans);
        EXPECT_TRUE(near_double_sums(got.data(), want, 2e-5)) << what << ", " << p.what;
    }
}
template <class Make>
void expect_backward_sums(Make make, unsigned seed, const char *what) {
    expect_backward_sums(make, seed, what, [](const layer &) {});
}

// The weight gradient of a single-group, undilated layer of equal strides that passes its delta on as it is (linear,
// no batch normalization), summed in double: start + the sum over images and output positions of delta times the
// input pixel each tap reads (zero outside the image). With each sum the sum of its terms' magnitudes, which
// bounds its rounding.
std::vector<SumInDouble> weight_gradient_in_double(const layer &l, const std::vector<float> &x,
                                                   const std::vector<float> &delta,
                                                   const std::vector<float> &start);

// Where a custom activation keeps its input: the value at p inside out at keep + (p - out); keep null: not kept.
struct KeptInput {
    const float *out = nullptr;
    float *keep = nullptr;
};
// Mish as the layers apply it to finished row segments (a kCustom epilogue, ctx a KeptInput): the reference for
// the kernels that compute it themselves.
inline void mish_keeping(float *values, int n, void *ctx) {
    const auto *k = static_cast<const KeptInput *>(ctx);
    mish_array_vector(values, n, k->keep ? k->keep + (values - k->out) : nullptr, values);
}

// One layer of a table: its shape, activation, batch normalization and what the row exercises.
struct LayerCase {
    ConvShape s;
    ACTIVATION a;
    int bn;
    const char *what;
};

// Outputs and kept inputs of an inference pass, then the output of a training pass (batch statistics).
inline std::vector<float> inference_and_training_outputs(layer &l, std::vector<float> &x) {
    std::vector<float> out = forward_outputs(l, x, false);
    const std::vector<float> train = layer_forward(l, x, 1);
    out.insert(out.end(), train.begin(), train.end());
    return out;
}

// What a mish layer of shape s (built by build_seeded_layer from `seed`) must give, from its twin of linear activation
// with the same weights: the twin's outputs each through mish_array_vector, as forward_outputs gives them (the
// outputs, then the kept activation inputs), and then the output of a training pass (layer_forward).
inline std::vector<float> mish_after_linear(const layer &mish_layer, const ConvShape &s, int bn, unsigned seed,
                                            std::vector<float> &x) {
    OwnedLayer twin(build_seeded_layer(s, LINEAR, bn, seed));
    std::copy(mish_layer.weights, mish_layer.weights + mish_layer.nweights, twin->weights);
    const size_t n = (size_t)twin->outputs * twin->batch;
    std::vector<float> out = layer_forward(twin.l, x), kept(n), train = layer_forward(twin.l, x, 1);
    mish_array_vector(out.data(), (int)n, kept.data(), out.data());
    mish_array_vector(train.data(), (int)n, nullptr, train.data());
    out.insert(out.end(), kept.begin(), kept.end());
    out.insert(out.end(), train.begin(), train.end());
    return out;
}

}  // namespace convtest
