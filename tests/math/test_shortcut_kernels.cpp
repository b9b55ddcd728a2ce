// Weighted multi-input shortcut sums on the GPU against the host twin (math/shortcut_sums) and worked values.
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <cmath>
#include <vector>

#include "math/shortcut_kernels.h"
#include "math/shortcut_sums.h"
#include "quillax/network.h"
#include "test_gpu_twin_util.h"

namespace {
namespace qxt_math_test_shortcut_kernels {

using gpu_twin::DeviceVector;
using gpu_twin::random_floats;
using gpu_twin::same_bits;

class ShortcutGpu : public gpu_twin::GpuTwinTest {};

// A shortcut's inputs on both sides: the own input, n extra inputs of their own sizes, weights.
struct ShortcutInputs {
    // src_outputs counts the values per item of the own input, which is also the size of the
    // output per item.
    int src_outputs, batch;
    std::vector<int> sizes;  // values per item of each extra input
    int nweights;            // 0, n + 1 or (n + 1) * channels
    int normalization;
    std::vector<float> in, weights;
    std::vector<std::vector<float>> adds;
    // The parameter s is moved from in the initializer list, so the body must read the member
    // sizes. Each array gets a seed of its own (seed, seed + 1, then seed + 2 + i), which keeps
    // the inputs distinct yet repeatable.
    ShortcutInputs(int src, int b, std::vector<int> s, int nw, int norm, unsigned seed)
        : src_outputs(src), batch(b), sizes(std::move(s)), nweights(nw), normalization(norm) {
        in = random_floats(static_cast<std::size_t>(src) * b, -2, 2, seed);
        // The range covers both signs, so negative weights are exercised too; with nw = 0 the
        // vector stays empty.
        weights = random_floats(static_cast<std::size_t>(nw), -1, 1.5f, seed + 1);
        for (std::size_t i = 0; i < sizes.size(); ++i)
            adds.push_back(random_floats(static_cast<std::size_t>(sizes[i]) * b, -2, 2, seed + 2 + i));
    }
    // Counts the extra inputs without the own one, which is why the weights come in n() + 1
    // groups.
    int n() const { return static_cast<int>(sizes.size()); }
    int size() const { return src_outputs * batch; }
};

// The device side of ShortcutInputs: the counts and the arrays of pointers.
struct DeviceInputs {
    // Owned by this object and deleted in the destructor. An instance must not be copied, because
    // both copies would then release the same memory.
    std::vector<DeviceVector *> arrays;
    int *counts;
    void **pointers;
    DeviceInputs(const std::vector<std::vector<float>> &values, const std::vector<int> &sizes) {
        std::vector<void *> host;
        for (const auto &v : values) {
            // Each vector is allocated separately, so its address stays put while arrays grows,
            // and the device address collected on the next line remains valid.
            arrays.push_back(new DeviceVector(v));
            host.push_back(arrays.back()->get());
        }
        // The helper takes a non-const int pointer, hence the cast. The pointer table is built
        // after the loop because it needs the device addresses of all inputs.
        counts = cuda_make_int_array_new_api(const_cast<int *>(sizes.data()), sizes.size());
        pointers = cuda_make_array_pointers(host.data(), host.size());
    }
    // The table holds addresses into arrays, so no kernel may still be using it when the object
    // goes out of scope.
    ~DeviceInputs() {
        for (DeviceVector *a : arrays) delete a;
        cuda_free(counts);
        cuda_free(pointers);
    }
    float **get() const { return reinterpret_cast<float **>(pointers); }
};

// The pointers refer to the caller's own vectors: writes through them change v, and resizing an
// inner vector would leave its pointer dangling. RawWeightGradientsMatchTheHost depends on this to
// let the host add into its deltas.
std::vector<float *> host_pointers(std::vector<std::vector<float>> &v) {
    std::vector<float *> p;
    for (auto &a : v) p.push_back(a.data());
    return p;
}

struct Case {
    const char *name;
    ShortcutInputs setup;
};

// The sizes cover extra inputs equal to, shorter than and longer than the own input. With 260
// values and inputs of 100 and 400, positions from 100 on get nothing from the first, and the last
// 140 values of the second are not used. Repeated calls rebuild the same data, since the seeds are
// fixed.
std::vector<Case> cases() {
    return {
        {"one input, no weights (simple kernel)", ShortcutInputs(300, 2, {300}, 0, NORMALIZATION_NONE, 1)},
        {"smaller and larger inputs, no weights", ShortcutInputs(260, 3, {100, 400}, 0, NORMALIZATION_NONE, 2)},
        {"raw weights per input", ShortcutInputs(300, 2, {300, 150}, 3, NORMALIZATION_NONE, 3)},
        {"softmax weights per input", ShortcutInputs(700, 2, {700, 700}, 3, NORMALIZATION_SOFTMAX, 4)},
        {"softmax weights per channel", ShortcutInputs(4 * 49, 3, {4 * 49}, 2 * 4, NORMALIZATION_SOFTMAX, 5)},
        {"raw weights per channel", ShortcutInputs(8 * 25, 2, {8 * 25, 8 * 25}, 3 * 8, NORMALIZATION_NONE, 6)},
    };
}

TEST_F(ShortcutGpu, ForwardMatchesTheHostBitForBit) {
    for (Case &c : cases()) {
        SCOPED_TRACE(c.name);
        ShortcutInputs &s = c.setup;
        std::vector<float> expected(s.size());
        std::vector<float *> adds = host_pointers(s.adds);
        // The host twin takes the total size s.size() as an extra first argument; the GPU call
        // derives its work from src_outputs and batch. Both get a null weight pointer when
        // nweights is 0.
        shortcut_multilayer_cpu(s.size(), s.src_outputs, s.batch, s.n(), s.sizes.data(), adds.data(), expected.data(),
                                s.in.data(), s.nweights ? s.weights.data() : nullptr, s.nweights, s.normalization);
        DeviceInputs inputs(s.adds, s.sizes);
        // Without weights a one-element vector stands in, so that no empty device array is
        // created; its address is not passed on.
        DeviceVector in(s.in), weights(s.nweights ? s.weights : std::vector<float>(1)), out(s.size());
        shortcut_multilayer_gpu(s.src_outputs, s.batch, s.n(), inputs.counts, inputs.get(), out.get(), in.get(),
                                s.nweights ? weights.get() : nullptr, s.nweights, s.normalization);
        EXPECT_TRUE(same_bits(expected, out.pull()));
    }
}

// The GPU's relu floor: weights at or below 0 each count 0.001, so both inputs get 0.001 / 0.0021.
TEST_F(ShortcutGpu, ReluWeightsAtOrBelowZeroAreFloored) {
    for (int normalization : {NORMALIZATION_RELU, NORMALIZATION_SOFTMAX}) {
        SCOPED_TRACE(normalization);
        std::vector<float> in = {1, 2, -3, 4}, add = {10, 20, 30, 40};
        // The softmax weights are equal, so both inputs must receive the same share whatever the
        // common value is.
        std::vector<float> w = normalization == NORMALIZATION_RELU ? std::vector<float>{-1, 0}
                                                                   : std::vector<float>{0.7f, 0.7f};
        // For relu the share is 0.001 / (0.0001 + 2 * 0.001) = 0.476190. For softmax each term is
        // exp(0.7 - 0.7) = 1, so it is 1 / 2.0001 = 0.499975. The 0.0001 in the divisor keeps the
        // shares from adding up to exactly 1.
        const float each = normalization == NORMALIZATION_RELU ? 0.476190f : 0.499975f;
        DeviceInputs inputs({add}, {4});
        DeviceVector din(in), dw(w), out(4);
        shortcut_multilayer_gpu(4, 1, 1, inputs.counts, inputs.get(), out.get(), din.get(), dw.get(), 2, normalization);
        std::vector<float> got = out.pull();
        // The tolerance grows with the expected value, because each is rounded to six decimals.
        // The first output is about 0.476190 * 11 = 5.238 for relu.
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], each * (in[i] + add[i]), 2e-5f * std::fabs(in[i] + add[i]));
    }
}

// The GPU's backward: deltas as on the host; weight gradients with the normalization's derivative.
void reference_backward(ShortcutInputs &s, const std::vector<float> &delta_in, std::vector<float> &delta_out,
                        std::vector<std::vector<float>> &deltas, std::vector<double> &updates) {
    const int n = s.n();
    // layer_step is the number of weights per input and step the number of consecutive values
    // sharing one. With 8 * 25 values, two extra inputs and 24 weights they are 8 and 25, so value
    // 60 belongs to channel 2 and uses weights 2, 10 and 18.
    const int layer_step = s.nweights ? s.nweights / (n + 1) : 1;
    const int step = s.nweights ? s.src_outputs / layer_step : 1;
    for (int id = 0; id < s.size(); ++id) {
        const int b = id / s.src_outputs, i0 = id % s.src_outputs;
        // Without weights these ones remain, and the delta passes to each input unscaled.
        std::vector<float> w(n + 1, 1.f);
        if (s.nweights) {
            float mx = -1e30f, sum = s.normalization == NORMALIZATION_NONE ? 1 : 0.0001f;
            // Subtracting the largest weight keeps the softmax exponents at or below 0, so exp
            // cannot overflow and the largest term is 1.
            for (int g = 0; g <= n; ++g) mx = std::fmax(mx, s.weights[i0 / step + g * layer_step]);
            auto term = [&](float v) { return s.normalization == NORMALIZATION_RELU ? std::fmax(v, 0.001f) : std::exp(v - mx); };
            if (s.normalization != NORMALIZATION_NONE)
                for (int g = 0; g <= n; ++g) sum += term(s.weights[i0 / step + g * layer_step]);
            for (int g = 0; g <= n; ++g) {
                float v = s.weights[i0 / step + g * layer_step];
                w[g] = s.normalization == NORMALIZATION_NONE ? v : term(v) / sum;
            }
        }
        // Applied to the normalized weight, not the raw one: softmax yields v * (1 - v), for
        // example 0.25 at 0.5, relu yields v itself, and raw weights yield 1.
        auto factor = [&](float v) {
            return s.normalization == NORMALIZATION_RELU ? v : s.normalization == NORMALIZATION_SOFTMAX ? v * (1 - v) : 1.f;
        };
        const float g = delta_in[id];
        delta_out[id] += g * w[0];
        // Deltas take any value, but a contribution that is not finite is left out of the weight
        // gradient. A weight is shared by many positions, so one NaN would otherwise wipe out the
        // whole sum.
        if (s.nweights && std::isfinite(g * s.in[id] * factor(w[0]))) updates[i0 / step] += g * s.in[id] * factor(w[0]);
        for (int i = 0; i < n; ++i) {
            // A shorter input has no value at this position, so it gets neither a delta nor a
            // weight gradient from it.
            if (i0 >= s.sizes[i]) continue;
            // Items of an extra input are spaced by its own size, so the index differs from id.
            // For size 400 and src_outputs 260, value 5 of item 1 is at 405 there and at 265 in
            // the own input.
            const int a = s.sizes[i] * b + i0;
            deltas[i][a] += g * w[i + 1];
            const float c = g * s.adds[i][a] * factor(w[i + 1]);
            if (s.nweights && std::isfinite(c)) updates[i0 / step + (i + 1) * layer_step] += c;
        }
    }
}

TEST_F(ShortcutGpu, BackwardAddsTheDocumentedGradients) {
    std::vector<Case> all = cases();
    all.push_back({"relu weights per input", ShortcutInputs(1000, 2, {1000, 600}, 3, NORMALIZATION_RELU, 7)});
    for (Case &c : all) {
        SCOPED_TRACE(c.name);
        ShortcutInputs &s = c.setup;
        std::vector<float> delta_in = random_floats(s.size(), -1, 1, 11);
        delta_in[5] = NAN;  // skipped by the weight gradients, passed on to the deltas
        // The deltas and updates start from random values rather than zeros, so a routine that
        // overwrites instead of adding would be caught.
        std::vector<float> delta_out = random_floats(s.size(), -1, 1, 12);
        std::vector<std::vector<float>> deltas;
        for (std::size_t i = 0; i < s.sizes.size(); ++i) deltas.push_back(random_floats(s.adds[i].size(), -1, 1, 13 + i));
        std::vector<float> updates0 = random_floats(s.nweights ? s.nweights : 1, -1, 1, 20);
        // All uploads must happen before reference_backward runs, because it adds into delta_out
        // and deltas in place and the GPU has to start from the same values.
        DeviceInputs outputs(s.adds, s.sizes), gradients(deltas, s.sizes);
        DeviceVector din(delta_in), dout(delta_out), in(s.in), w(s.nweights ? s.weights : std::vector<float>(1)),
            updates(updates0);
        backward_shortcut_multilayer_gpu(s.src_outputs, s.batch, s.n(), outputs.counts, gradients.get(), dout.get(),
                                         din.get(), s.nweights ? w.get() : nullptr, updates.get(), s.nweights, in.get(),
                                         outputs.get(), s.normalization);
        // Summing in double keeps the reference's own rounding small beside the float sums being
        // checked.
        std::vector<double> expected_updates(updates0.begin(), updates0.end());
        reference_backward(s, delta_in, delta_out, deltas, expected_updates);
        EXPECT_TRUE(same_bits(delta_out, dout.pull()));
        EXPECT_TRUE(std::isnan(dout.pull()[5]));
        for (std::size_t i = 0; i < deltas.size(); ++i) EXPECT_TRUE(same_bits(deltas[i], gradients.arrays[i]->pull()));
        std::vector<float> got = updates.pull();
        // The order of the atomic additions varies, so the sums are compared with a tolerance
        // instead of bit for bit. A NaN that reached an update would fail here, as EXPECT_NEAR
        // does not accept one. Without weights the single placeholder must come back unchanged.
        for (std::size_t k = 0; k < got.size(); ++k)
            EXPECT_NEAR(got[k], expected_updates[k], 1e-4 * (1 + std::fabs(expected_updates[k]))) << k;
    }
}

// Without the normalization's derivative the GPU's weight gradients are the host's (up to the atomic order).
TEST_F(ShortcutGpu, RawWeightGradientsMatchTheHost) {
    ShortcutInputs s(8 * 25, 2, {8 * 25, 8 * 25}, 3 * 8, NORMALIZATION_NONE, 9);
    std::vector<float> delta_in = random_floats(s.size(), -1, 1, 3), delta_out(s.size(), 0.f), updates(s.nweights, 0.f);
    std::vector<std::vector<float>> deltas = {std::vector<float>(s.adds[0].size()), std::vector<float>(s.adds[1].size())};
    std::vector<float *> adds = host_pointers(s.adds), grads = host_pointers(deltas);
    // The zeroed gradients are uploaded before the host call, which writes to deltas, delta_out
    // and updates through the pointers it is given.
    DeviceInputs outputs(s.adds, s.sizes), gradients(deltas, s.sizes);
    DeviceVector din(delta_in), dout(delta_out), in(s.in), w(s.weights), dupdates(updates);
    backward_shortcut_multilayer_cpu(s.size(), s.src_outputs, s.batch, s.n(), s.sizes.data(), grads.data(),
                                     delta_out.data(), delta_in.data(), s.weights.data(), updates.data(), s.nweights,
                                     s.in.data(), adds.data(), s.normalization);
    backward_shortcut_multilayer_gpu(s.src_outputs, s.batch, s.n(), outputs.counts, gradients.get(), dout.get(),
                                     din.get(), w.get(), dupdates.get(), s.nweights, in.get(), outputs.get(),
                                     s.normalization);
    EXPECT_TRUE(same_bits(delta_out, dout.pull()));
    // Each weight collects 25 positions * 2 items = 50 contributions in varying order, hence a
    // margin of 64 units in the last place while the deltas must match exactly.
    EXPECT_TRUE(gpu_twin::within_ulps(updates, dupdates.pull(), 64));
}

}  // namespace qxt_math_test_shortcut_kernels
}  // namespace
#endif
