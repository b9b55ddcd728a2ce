// Convolutional layer on the device (host back end): its device arrays, host/device copies and the options of
// the device passes that the harness table does not reach, against the host passes or worked values.
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "gpu/host/testing.h"
#include "gpu/quil_cuda.h"
#include "layers/convolutional_layer.h"
#include "layers/layer_harness.h"
#include "network/layer.h"
#include "test_gpu_twin_util.h"

namespace {

using gpu_twin::DeviceVector;
using gpu_twin::random_floats;

// Layers built here run on device 0 unless a test asks for the CPU path.
class ConvGpu : public gpu_twin::GpuTwinTest {
protected:
    void SetUp() override {
        gpu_twin::GpuTwinTest::SetUp();
        cuda_set_device(0);
    }
    // The index goes back to -1, the CPU path, before the base tear-down, so device 0 does not
    // stay selected for whatever test runs next.
    void TearDown() override {
        current_gpu_index.store(-1);
        gpu_twin::GpuTwinTest::TearDown();
    }
};

struct ConvOptions {
    int batch = 2, h = 5, w = 5, c = 3, n = 4, groups = 1, size = 3, stride_x = 1, stride_y = 1, dilation = 1,
        pad = 1;
    ACTIVATION activation = LEAKY;
    int batch_normalize = 0, binary = 0, xnor = 0, adam = 0, antialiasing = 0, assisted_excitation = 0,
        deform = 0, train = 1;
};

// Maps the named fields onto the long positional argument list. A new option has to respect that
// order: most arguments are ints, so two swapped ones would still compile.
layer make_conv(const ConvOptions &o) {
    return make_convolutional_layer(o.batch, 1, o.h, o.w, o.c, o.n, o.groups, o.size, o.stride_x, o.stride_y,
                                    o.dilation, o.pad, o.activation, o.batch_normalize, o.binary, o.xnor, o.adam, 0,
                                    0, o.antialiasing, nullptr, o.assisted_excitation, o.deform, o.train);
}

std::vector<float> pulled(float *p_gpu, size_t n) {
    std::vector<float> v(n);
    cuda_pull_array(p_gpu, v.data(), n);
    return v;
}

// Steps of a quarter are exact in float at these sizes, so a round trip can be compared for
// equality. With base 1 the values are 1, 1.25, 1.5 and so on.
void fill_pattern(float *p, size_t n, float base) {
    for (size_t i = 0; i < n; ++i) p[i] = base + 0.25f * (float)i;
}

TEST_F(ConvGpu, PushThenPullRestoresEveryParameterArray) {
    ConvOptions o;
    o.batch_normalize = 1;
    o.adam = 1;
    layer l = make_conv(o);
    const size_t nw = (size_t)l.nweights, n = (size_t)l.n;
    struct Array {
        float *host;
        size_t count;
    };
    const std::vector<Array> arrays = {{l.weights, nw},      {l.biases, n},        {l.weight_updates, nw},
                                       {l.bias_updates, n},  {l.scales, n},        {l.rolling_mean, n},
                                       {l.rolling_variance, n}, {l.m, nw},         {l.v, nw}};
    std::vector<std::vector<float>> expected;
    for (size_t i = 0; i < arrays.size(); ++i) {
        // The index serves as the base, so two arrays of equal length exchanged on the way differ
        // from their first element: biases start at 1, scales at 4.
        fill_pattern(arrays[i].host, arrays[i].count, (float)i);
        expected.emplace_back(arrays[i].host, arrays[i].host + arrays[i].count);
    }
    push_convolutional_layer(l);
    // The host side is overwritten between push and pull. An array that the pull skipped would
    // keep -7, which no pattern holds, as their values start at 0 or above.
    for (const Array &a : arrays) std::fill(a.host, a.host + a.count, -7.f);
    pull_convolutional_layer(l);
    for (size_t i = 0; i < arrays.size(); ++i)
        EXPECT_EQ(std::vector<float>(arrays[i].host, arrays[i].host + arrays[i].count), expected[i]) << "array " << i;
    free_layer(l);
}

TEST_F(ConvGpu, CpuPathLayerMakesNoDeviceCall) {
    // Undoes the fixture's choice of device 0. It has to come before make_conv, because the path
    // is chosen while the layer is built.
    current_gpu_index.store(-1);
    const unsigned long long before = gpu_host::runtime_calls();
    ConvOptions o;
    o.batch_normalize = 1;
    o.antialiasing = 1;
    o.stride_x = o.stride_y = 2;
    layer l = make_conv(o);
    EXPECT_EQ(gpu_host::runtime_calls(), before);
    EXPECT_EQ(l.output_gpu, nullptr);
    EXPECT_EQ(l.forward_gpu, nullptr);
    free_layer(l);
}

// The same layer built on the CPU path and on device 0 with the same parameters, input and gradients.
struct ConvPair {
    layer cpu{}, gpu{};
    std::vector<float> input, delta_seed, prev_delta, workspace;
    // Pointers, because the device arrays are made in the constructor body, once device 0 is
    // selected and the input sizes are known.
    DeviceVector *input_gpu = nullptr, *prev_delta_gpu = nullptr, *workspace_gpu = nullptr;

    // The current device index decides which kind of layer make_conv returns, so the CPU layer is
    // built at -1 and its twin after device 0 is selected. Device 0 then stays current for the
    // device vectors and the passes. Each array draws from its own offset of the seed.
    explicit ConvPair(const ConvOptions &o, unsigned seed = 3) {
        current_gpu_index.store(-1);
        cpu = make_conv(o);
        cuda_set_device(0);
        gpu = make_conv(o);
        copy_parameters(seed);
        input = random_floats((size_t)cpu.inputs * cpu.batch, -1.f, 1.f, seed + 1);
        delta_seed = random_floats((size_t)cpu.outputs * cpu.batch, -1.f, 1.f, seed + 2);
        // Earlier contributions of other consumers, which the backward pass must keep.
        prev_delta = random_floats(input.size(), -0.5f, 0.5f, seed + 3);
        // workspace_size counts bytes. The division rounds down, so the extra float covers a
        // remainder and keeps the buffer non-empty when neither layer needs one: 10 bytes give 2 +
        // 1 floats, or 12 bytes.
        workspace.assign(std::max<size_t>(cpu.workspace_size, gpu.workspace_size) / sizeof(float) + 1, 0.f);
        input_gpu = new DeviceVector(input);
        prev_delta_gpu = new DeviceVector(prev_delta);
        workspace_gpu = new DeviceVector(workspace.size());
    }
    ~ConvPair() {
        delete input_gpu;
        delete prev_delta_gpu;
        delete workspace_gpu;
        free_layer(cpu);
        free_layer(gpu);
    }
    ConvPair(const ConvPair &) = delete;
    ConvPair &operator=(const ConvPair &) = delete;

    void copy_parameters(unsigned seed) {
        const size_t n = (size_t)cpu.n;
        std::vector<float> w = random_floats((size_t)cpu.nweights, -0.5f, 0.5f, seed);
        std::copy(w.begin(), w.end(), cpu.weights);
        std::copy(w.begin(), w.end(), gpu.weights);
        std::vector<float> b = random_floats(n, -0.2f, 0.2f, seed + 10);
        std::copy(b.begin(), b.end(), cpu.biases);
        std::copy(b.begin(), b.end(), gpu.biases);
        if (cpu.batch_normalize) {
            // Scales and variances are drawn from 0.5 to 1.5, clear of zero, so that normalizing
            // does not divide by a vanishing deviation.
            std::vector<float> sc = random_floats(n, 0.5f, 1.5f, seed + 11), m = random_floats(n, -.2f, .2f, seed + 12),
                               v = random_floats(n, .5f, 1.5f, seed + 13);
            for (layer *l : {&cpu, &gpu}) {
                std::copy(sc.begin(), sc.end(), l->scales);
                std::copy(m.begin(), m.end(), l->rolling_mean);
                std::copy(v.begin(), v.end(), l->rolling_variance);
            }
        }
        // The copies above reach only host arrays. The device passes read the device's, so without
        // this push the two layers would run with different parameters.
        push_convolutional_layer(gpu);
    }
    // The state borrows the pair's vectors. Its delta points at prev_delta itself, so the backward
    // pass adds into that vector, which afterwards holds the input gradient and no longer the
    // seeded values.
    network_state cpu_state(int train) {
        network_state s{};
        s.input = input.data();
        s.delta = prev_delta.data();
        s.workspace = workspace.data();
        s.train = train;
        s.net.try_fix_nan = 0;
        return s;
    }
    network_state gpu_state(int train) {
        network_state s{};
        s.input = input_gpu->get();
        s.delta = prev_delta_gpu->get();
        s.workspace = workspace_gpu->get();
        s.train = train;
        return s;
    }
    std::vector<float> cpu_output() const { return {cpu.output, cpu.output + (size_t)cpu.outputs * cpu.batch}; }
    std::vector<float> gpu_output() const { return pulled(gpu.output_gpu, (size_t)gpu.outputs * gpu.batch); }
    void forward(int train) {
        cpu.forward(cpu, cpu_state(train));
        gpu.forward_gpu(gpu, gpu_state(train));
    }
    // Seeds both output gradients and runs both backward passes.
    void backward(int train) {
        // The seed overwrites what both delta arrays held, so the two backward passes start from
        // the same output gradient. A forward pass must have run before, since the gradients
        // depend on what it computed.
        std::copy(delta_seed.begin(), delta_seed.end(), cpu.delta);
        cuda_push_array(gpu.delta_gpu, delta_seed.data(), delta_seed.size());
        cpu.backward(cpu, cpu_state(train));
        gpu.backward_gpu(gpu, gpu_state(train));
    }
};

::testing::AssertionResult close(const char *what, const std::vector<float> &expected,
                                 const std::vector<float> &actual, float tolerance = 1e-4f) {
    return qxt::arrays_match(what, expected, actual, tolerance);
}

struct PassCase {
    const char *name;
    // o.train builds the layer while the train below sets the pass: batchnorm_frozen_in_training
    // runs a training pass over a layer built with train 0.
    ConvOptions o;
    int train;             // 0: forward as inference only
    bool backward = true;  // false: the device gradient rule differs from the host's by design
};

// Member pointers let a case name just the fields it changes. The activation is a separate
// argument because an ACTIVATION member cannot be reached through a pointer to an int member.
ConvOptions with(std::initializer_list<std::pair<int ConvOptions::*, int>> fields,
                 ACTIVATION activation = LEAKY) {
    ConvOptions o;
    for (const auto &[field, value] : fields) o.*field = value;
    o.activation = activation;
    return o;
}

// The device passes against the host passes, shape by shape: every option of the multiply's geometry, the
// activations with dedicated routines, inference batch normalization, a frozen layer and the blur.
TEST_F(ConvGpu, DevicePassesMatchTheHostPasses) {
    using O = ConvOptions;
    const PassCase cases[] = {
        {"plain", with({}), 1},
        {"groups", with({{&O::c, 4}, {&O::groups, 2}}), 1},
        {"dilation_2", with({{&O::h, 7}, {&O::w, 7}, {&O::dilation, 2}}), 1},
        {"strides_2x1", with({{&O::h, 6}, {&O::w, 7}, {&O::stride_x, 2}, {&O::stride_y, 1}}), 1},
        // A 1x1 kernel over a padded input is not the input itself.
        {"one_by_one_padded", with({{&O::size, 1}, {&O::pad, 1}}), 1},
        {"one_by_one", with({{&O::size, 1}, {&O::pad, 0}}), 1},
        {"one_by_one_stride_y_2", with({{&O::size, 1}, {&O::pad, 0}, {&O::stride_y, 2}}), 1},
        {"hard_mish", with({}, HARD_MISH), 1},
        // The channel normalizations' device gradients take no channel sum (the host's do).
        {"normalize_channels", with({}, NORMALIZE_CHANNELS), 1, false},
        {"normalize_channels_softmax", with({}, NORMALIZE_CHANNELS_SOFTMAX), 1, false},
        {"batchnorm_inference", with({{&O::batch_normalize, 1}, {&O::train, 0}}), 0},
        {"batchnorm_frozen_in_training", with({{&O::batch_normalize, 1}, {&O::train, 0}}), 1},
        {"antialiased_stride_2", with({{&O::h, 6}, {&O::w, 6}, {&O::antialiasing, 1}, {&O::stride_x, 2},
                                       {&O::stride_y, 2}}), 1},
        {"antialiased_size_2", with({{&O::h, 6}, {&O::w, 6}, {&O::antialiasing, 2}, {&O::stride_x, 2},
                                     {&O::stride_y, 2}}), 1},
    };
    for (const PassCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair for each case, so that gradients accumulated by one case cannot enter the
        // next.
        ConvPair p(c.o);
        p.forward(c.train);
        EXPECT_TRUE(close("output", p.cpu_output(), p.gpu_output()));
        // Inference passes, frozen layers and the channel normalizations stop after the output.
        // batchnorm_frozen_in_training, for instance, has train 1 but o.train 0, so it checks the
        // forward pass alone.
        if (!c.train || !c.o.train || !c.backward) continue;
        p.backward(c.train);
        const size_t nw = (size_t)p.cpu.nweights, n = (size_t)p.cpu.n;
        EXPECT_TRUE(close("weight gradient", {p.cpu.weight_updates, p.cpu.weight_updates + nw},
                          pulled(p.gpu.weight_updates_gpu, nw)));
        EXPECT_TRUE(close("bias gradient", {p.cpu.bias_updates, p.cpu.bias_updates + n},
                          pulled(p.gpu.bias_updates_gpu, n)));
        // Both sides hold the earlier contributions plus this layer's gradient, so a device pass
        // that overwrote them instead of adding would differ here.
        EXPECT_TRUE(close("input gradient", p.prev_delta, p.prev_delta_gpu->pull()));
    }
}

}  // namespace
#endif
