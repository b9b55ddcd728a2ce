// Small helpers for the layer tests: deterministic random data, host states, central-difference gradients and the
// accumulation rule of backward passes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "quillax/network.h"
#include "test_random.h"

namespace qxt {

inline std::vector<float> random_values(std::size_t n, unsigned seed, float lo = -1.f, float hi = 1.f) {
    return qxtest::uniform_floats(n, seed, lo, hi);
}

inline network_state host_state(float *input, float *delta, int train, const network &net = network{}) {
    network_state s{};
    s.input = input;
    s.delta = delta;
    s.train = train;
    s.net = net;
    return s;
}

// sum over the output of r * output after one forward pass.
inline double weighted_output(const layer &l, network_state s, const std::vector<float> &r) {
    l.forward(l, s);
    double sum = 0;
    for (std::size_t i = 0; i < r.size(); ++i) sum += static_cast<double>(r[i]) * l.output[i];
    return sum;
}

// Central differences of sum(r * output) with respect to each of the n values of param (which the forward pass
// reads through s), compared with the analytic gradient.
inline void expect_gradient_matches(const layer &l, network_state s, float *param, int n,
                                    const std::vector<float> &r, const std::vector<float> &analytic,
                                    float eps = 1e-3f, float tol = 1e-2f) {
    for (int i = 0; i < n; ++i) {
        const float saved = param[i];
        param[i] = saved + eps;
        const double up = weighted_output(l, s, r);
        param[i] = saved - eps;
        const double down = weighted_output(l, s, r);
        param[i] = saved;
        const double numeric = (up - down) / (2.0 * eps);
        EXPECT_NEAR(analytic[static_cast<std::size_t>(i)], numeric, tol * std::max(1.0, std::fabs(numeric)))
            << "at " << i;
    }
    l.forward(l, s);
}

// The input gradient of one backward pass with l.delta = r, starting from a cleared state delta.
inline std::vector<float> input_gradient(const layer &l, network_state s, int n_in, const std::vector<float> &r) {
    l.forward(l, s);
    std::vector<float> grad(static_cast<std::size_t>(n_in), 0.f);
    std::copy(r.begin(), r.end(), l.delta);
    s.delta = grad.data();
    l.backward(l, s);
    return grad;
}

// Runs the forward pass, then checks the backward input gradient against central differences.
inline void expect_input_gradient_matches(const layer &l, std::vector<float> x, const network &net = network{},
                                          unsigned seed = 7, float eps = 1e-3f, float tol = 1e-2f) {
    network_state s = host_state(x.data(), nullptr, 1, net);
    const std::vector<float> r = random_values(static_cast<std::size_t>(l.outputs) * l.batch, seed);
    const std::vector<float> analytic = input_gradient(l, s, static_cast<int>(x.size()), r);
    expect_gradient_matches(l, s, x.data(), static_cast<int>(x.size()), r, analytic, eps, tol);
}

// A state delta pre-filled with v ends at v + the gradient of a backward pass into a cleared delta.
inline void expect_backward_adds(const layer &l, std::vector<float> x, const network &net = network{}) {
    network_state s = host_state(x.data(), nullptr, 1, net);
    const std::vector<float> r = random_values(static_cast<std::size_t>(l.outputs) * l.batch, 11);
    const std::vector<float> g = input_gradient(l, s, static_cast<int>(x.size()), r);
    std::vector<float> v = random_values(x.size(), 13, 5.f, 9.f);
    const std::vector<float> before = v;
    std::copy(r.begin(), r.end(), l.delta);
    s.delta = v.data();
    l.backward(l, s);
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], before[i] + g[i], 1e-5f) << "at " << i;
}

}  // namespace qxt

namespace qxt {

// A network of plain records standing in for earlier layers: each has an output filled with random values and a
// zeroed delta of batch x w x h x c floats.
struct FakeNet {
    std::vector<layer> layers;
    std::vector<std::vector<float>> outputs, deltas;
    explicit FakeNet(std::size_t capacity = 16) {
        layers.reserve(capacity);
        outputs.reserve(capacity);
        deltas.reserve(capacity);
    }
    int add(int w, int h, int c, int batch, unsigned seed, bool with_delta = true) {
        layer l{};
        l.out_w = l.w = w;
        l.out_h = l.h = h;
        l.out_c = l.c = c;
        l.batch = batch;
        l.outputs = l.inputs = w * h * c;
        outputs.push_back(random_values(static_cast<std::size_t>(l.outputs) * batch, seed));
        deltas.emplace_back(static_cast<std::size_t>(l.outputs) * batch, 0.f);
        l.output = outputs.back().data();
        l.delta = with_delta ? deltas.back().data() : nullptr;
        layers.push_back(l);
        return static_cast<int>(layers.size()) - 1;
    }
    // Re-sizes layer i to w x h (new random output, zeroed delta).
    void resize(int i, int w, int h, unsigned seed) {
        layer &l = layers[static_cast<std::size_t>(i)];
        l.out_w = l.w = w;
        l.out_h = l.h = h;
        l.outputs = l.inputs = w * h * l.c;
        outputs[static_cast<std::size_t>(i)] = random_values(static_cast<std::size_t>(l.outputs) * l.batch, seed);
        deltas[static_cast<std::size_t>(i)].assign(static_cast<std::size_t>(l.outputs) * l.batch, 0.f);
        l.output = outputs[static_cast<std::size_t>(i)].data();
        if (l.delta) l.delta = deltas[static_cast<std::size_t>(i)].data();
    }
    network net() {
        network n{};
        n.n = static_cast<int>(layers.size());
        n.layers = layers.data();
        return n;
    }
};

}  // namespace qxt

namespace qxt {

// Two layers of equal output size (a resized one and a fresh build) give the same forward output on x.
inline void expect_same_forward(const layer &a, const layer &b, std::vector<float> x, const network &net = network{},
                                float *workspace = nullptr) {
    ASSERT_EQ(a.outputs, b.outputs);
    ASSERT_EQ(a.batch, b.batch);
    network_state s = host_state(x.data(), nullptr, 1, net);
    s.workspace = workspace;
    a.forward(a, s);
    b.forward(b, s);
    EXPECT_EQ(std::vector<float>(a.output, a.output + a.outputs * a.batch),
              std::vector<float>(b.output, b.output + b.outputs * b.batch));
}

// For the channel-normalising activations: after a forward pass the channels of each position of each image
// share out one unit, and a backward pass of ones gives a finite gradient into s.delta (n values).
inline void expect_channels_share_one(const layer &l, network_state s, int n) {
    l.forward(l, s);
    const int positions = l.out_w * l.out_h;
    for (int b = 0; b < l.batch; ++b)
        for (int p = 0; p < positions; ++p) {
            float sum = 0;
            for (int k = 0; k < l.out_c; ++k) sum += l.output[b * l.outputs + k * positions + p];
            ASSERT_NEAR(sum, 1.f, 1e-3f) << "image " << b << " position " << p;
        }
    std::fill(l.delta, l.delta + l.outputs * l.batch, 1.f);
    l.backward(l, s);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(std::isfinite(s.delta[i])) << "at " << i;
}

}  // namespace qxt
