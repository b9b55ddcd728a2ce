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
#include "layers/convolutional/convolutional_binary_gpu.h"
#include "layers/convolutional/convolutional_half.h"
#include "layers/convolutional/convolutional_layer.h"
#include "layers/layer_harness.h"
#include "network/layer.h"
#include "test_gpu_twin_util.h"

namespace {
namespace qxt_layers_convolutional_test_conv_gpu {

using gpu_twin::DeviceVector;
using gpu_twin::random_floats;

// Layers built here run on device 0 unless a test asks for the CPU path.
class ConvGpu : public gpu_twin::GpuTwinTest {
protected:
    // The base fixture is set up first and device 0 is selected afterwards, so layers built in a
    // test body take the device path by default.
    void SetUp() override {
        gpu_twin::GpuTwinTest::SetUp();
        cuda_set_device(0);
    }
    // Reverse order of SetUp: the index goes back to -1, the CPU path, before the base fixture is
    // torn down.
    void TearDown() override {
        current_gpu_index.store(-1);
        gpu_twin::GpuTwinTest::TearDown();
    }
};

// The defaults describe two 5x5 images of 3 channels and 4 filters of 3x3 with padding 1, which
// gives 4 * 3 * 3 * 3 = 108 weights and a 5x5 map per filter. Every option except the activation
// is an int, so that with() can set it through a member pointer.
struct ConvOptions {
    int batch = 2, h = 5, w = 5, c = 3, n = 4, groups = 1, size = 3, stride_x = 1, stride_y = 1, dilation = 1,
        pad = 1;
    ACTIVATION activation = LEAKY;
    int batch_normalize = 0, binary = 0, xnor = 0, adam = 0, antialiasing = 0, assisted_excitation = 0,
        deform = 0, train = 1;
};

// The constructor takes a long row of positional ints, so a swapped pair would still compile.
// Keeping the call in one place ties each position to a named field.
layer make_conv(const ConvOptions &o) {
    return make_convolutional_layer(o.batch, 1, o.h, o.w, o.c, o.n, o.groups, o.size, o.stride_x, o.stride_y,
                                    o.dilation, o.pad, o.activation, o.batch_normalize, o.binary, o.xnor, o.adam, 0,
                                    0, o.antialiasing, nullptr, o.assisted_excitation, o.deform, o.train);
}

// free_layer leaves the Adam moments of biases and scales on the device: released here first.
void free_conv(layer &l) {
    // Moments that were not allocated are null and are skipped. The pointers are cleared after
    // release so that no stale address stays in the layer when free_layer runs.
    for (float **p : {&l.bias_m_gpu, &l.bias_v_gpu, &l.scale_m_gpu, &l.scale_v_gpu}) {
        if (*p) cuda_free(*p);
        *p = nullptr;
    }
    free_layer(l);
}

// Reads device memory into a fresh vector, so the layer's own host arrays stay as they were and
// can still serve as the expected side.
std::vector<float> pulled(float *p_gpu, size_t n) {
    std::vector<float> v(n);
    cuda_pull_array(p_gpu, v.data(), n);
    return v;
}

// Steps of 0.25 are exact in binary, so values survive a copy bit for bit. Base 2 gives 2, 2.25,
// 2.5 and so on, which exposes shifted or reordered elements.
void fill_pattern(float *p, size_t n, float base) {
    for (size_t i = 0; i < n; ++i) p[i] = base + 0.25f * (float)i;
}

TEST_F(ConvGpu, PushThenPullRestoresEveryParameterArray) {
    ConvOptions o;
    // Batch normalization and Adam are both switched on because the list below includes scales,
    // rolling statistics and the two moment arrays.
    o.batch_normalize = 1;
    o.adam = 1;
    layer l = make_conv(o);
    const size_t nw = (size_t)l.nweights, n = (size_t)l.n;
    struct Array {
        float *host;
        size_t count;
    };
    // The pointers are borrowed from the layer and stay valid until free_conv.
    const std::vector<Array> arrays = {{l.weights, nw},      {l.biases, n},        {l.weight_updates, nw},
                                       {l.bias_updates, n},  {l.scales, n},        {l.rolling_mean, n},
                                       {l.rolling_variance, n}, {l.m, nw},         {l.v, nw}};
    std::vector<std::vector<float>> expected;
    for (size_t i = 0; i < arrays.size(); ++i) {
        // Using the array index as base gives each array a different first value, so two arrays
        // swapped between push and pull are noticed.
        fill_pattern(arrays[i].host, arrays[i].count, (float)i);
        expected.emplace_back(arrays[i].host, arrays[i].host + arrays[i].count);
    }
    push_convolutional_layer(l);
    // No pattern value is negative, so -7 marks any element that the pull fails to bring back.
    for (const Array &a : arrays) std::fill(a.host, a.host + a.count, -7.f);
    pull_convolutional_layer(l);
    for (size_t i = 0; i < arrays.size(); ++i)
        EXPECT_EQ(std::vector<float>(arrays[i].host, arrays[i].host + arrays[i].count), expected[i]) << "array " << i;
    // This layer uses Adam, so it goes through free_conv, which also releases the moments of
    // biases and scales.
    free_conv(l);
}

TEST_F(ConvGpu, CpuPathLayerMakesNoDeviceCall) {
    // The index must be -1 before the layer is built, because construction already decides whether
    // device arrays are made.
    current_gpu_index.store(-1);
    // Taken before construction, so the comparison below covers everything the constructor does.
    const unsigned long long before = gpu_host::runtime_calls();
    ConvOptions o;
    o.batch_normalize = 1;
    // Anti-aliasing with stride 2 gives the layer a nested blur layer, so the check extends to the
    // construction of that one too.
    o.antialiasing = 1;
    o.stride_x = o.stride_y = 2;
    layer l = make_conv(o);
    EXPECT_EQ(gpu_host::runtime_calls(), before);
    EXPECT_EQ(l.output_gpu, nullptr);
    EXPECT_EQ(l.forward_gpu, nullptr);
    // A layer built outside the section reader (the blur here) switches no stream of its own.
    EXPECT_EQ(l.stream, -1);
    EXPECT_EQ(l.input_layer->stream, -1);
    free_layer(l);
}

// The same layer built on the CPU path and on device 0 with the same parameters, input and gradients.
struct ConvPair {
    // Both layers belong to the pair and are freed in its destructor.
    layer cpu{}, gpu{};
    std::vector<float> input, delta_seed, prev_delta, workspace;
    // Owned device copies, replaced whenever make_arrays runs because their sizes follow the
    // layers.
    DeviceVector *input_gpu = nullptr, *prev_delta_gpu = nullptr, *workspace_gpu = nullptr;

    // Kept so that a resize can draw new arrays from the same seeds; each array adds its own
    // offset.
    unsigned seed;
    // Inputs are drawn from minus to plus this value. The xnor test passes 2 so that some inputs
    // fall outside the hard-tanh range.
    float input_range;

    explicit ConvPair(const ConvOptions &o, unsigned seed_ = 3, float input_range_ = 1.f)
        : seed(seed_), input_range(input_range_) {
        // The current device index decides where a layer is built, so it is -1 for the first layer
        // and device 0 is chosen before the second. Device 0 stays selected afterwards, which the
        // push of the parameters and the device vectors rely on.
        current_gpu_index.store(-1);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        cpu = make_conv(o);
        cuda_set_device(0);
        gpu = make_conv(o);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        copy_parameters(seed);
        make_arrays();
    }
    // Inputs, gradients and workspace for the layers' present sizes.
    void make_arrays() {
        // A resize calls this again, so the earlier device vectors are dropped before new ones are
        // made.
        release_arrays();
        // inputs and outputs count one image. The default options give 2 * 75 = 150 input values
        // and 2 * 100 = 200 output gradients.
        input = random_floats((size_t)cpu.inputs * cpu.batch, -input_range, input_range, seed + 1);
        delta_seed = random_floats((size_t)cpu.outputs * cpu.batch, -1.f, 1.f, seed + 2);
        // Earlier contributions of other consumers, which the backward pass must keep.
        prev_delta = random_floats(input.size(), -0.5f, 0.5f, seed + 3);
        // One host size serves both layers, so it takes the larger of the two byte counts. The
        // added element covers a remainder and keeps the vector non-empty.
        workspace.assign(std::max<size_t>(cpu.workspace_size, gpu.workspace_size) / sizeof(float) + 1, 0.f);
        input_gpu = new DeviceVector(input);
        // The device copy is made before any backward pass, so host and device start from the same
        // earlier contributions.
        prev_delta_gpu = new DeviceVector(prev_delta);
        workspace_gpu = new DeviceVector(workspace.size());
    }
    void release_arrays() {
        // Deleting null does nothing, so the first call from the constructor works. The pointers
        // are reset to null so that a later call does not delete them twice.
        delete input_gpu;
        delete prev_delta_gpu;
        delete workspace_gpu;
        input_gpu = prev_delta_gpu = workspace_gpu = nullptr;
    }
    void resize(int w, int h) {
        // Both layers change size before the arrays are drawn again, since make_arrays reads its
        // sizes from them.
        resize_convolutional_layer(&cpu, w, h);
        resize_convolutional_layer(&gpu, w, h);
        make_arrays();
    }
    void clear_gradients() {
        // Zeroes the host arrays of both layers and pushes the device layer's zeros, so that the
        // weight and bias gradients start equal on both sides.
        for (layer *l : {&cpu, &gpu}) {
            std::fill(l->weight_updates, l->weight_updates + l->nweights, 0.f);
            std::fill(l->bias_updates, l->bias_updates + l->n, 0.f);
        }
        cuda_push_array(gpu.weight_updates_gpu, gpu.weight_updates, (size_t)gpu.nweights);
        cuda_push_array(gpu.bias_updates_gpu, gpu.bias_updates, (size_t)gpu.n);
    }
    ~ConvPair() {
        release_arrays();
        free_layer(cpu);
        free_layer(gpu);
    }
    // The pair holds owning raw pointers and two layers it frees, so a copy would release
    // everything twice.
    ConvPair(const ConvPair &) = delete;
    ConvPair &operator=(const ConvPair &) = delete;

    // The same random vectors go into both layers, each kind of parameter from its own seed offset
    // so that they are not correlated.
    void copy_parameters(unsigned seed) {
        const size_t n = (size_t)cpu.n;
        std::vector<float> w = random_floats((size_t)cpu.nweights, -0.5f, 0.5f, seed);
        std::copy(w.begin(), w.end(), cpu.weights);
        std::copy(w.begin(), w.end(), gpu.weights);
        std::vector<float> b = random_floats(n, -0.2f, 0.2f, seed + 10);
        std::copy(b.begin(), b.end(), cpu.biases);
        std::copy(b.begin(), b.end(), gpu.biases);
        // These arrays are touched only for a layer with batch normalization.
        if (cpu.batch_normalize) {
            // Scales and variances are drawn from 0.5 to 1.5. The variance must stay positive
            // because normalization divides by its square root.
            std::vector<float> sc = random_floats(n, 0.5f, 1.5f, seed + 11), m = random_floats(n, -.2f, .2f, seed + 12),
                               v = random_floats(n, .5f, 1.5f, seed + 13);
            for (layer *l : {&cpu, &gpu}) {
                std::copy(sc.begin(), sc.end(), l->scales);
                std::copy(m.begin(), m.end(), l->rolling_mean);
                std::copy(v.begin(), v.end(), l->rolling_variance);
            }
        }
        // Comes last, because the device passes read the device arrays and everything written
        // above went only to host memory.
        push_convolutional_layer(gpu);
    }
    network_state cpu_state(int train) {
        network_state s{};
        // The host backward pass writes into prev_delta itself. After backward() the vector
        // therefore holds the expected input gradient, no longer the seeded one.
        s.input = input.data();
        s.delta = prev_delta.data();
        s.workspace = workspace.data();
        s.train = train;
        s.net.try_fix_nan = 0;
        return s;
    }
    // Mirrors cpu_state with device pointers; the device backward pass changes only the device
    // copy of the earlier gradients.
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
        // The seed is copied into both layers, so a pass that scales its output gradient in place
        // leaves delta_seed intact for the other side. A forward pass with the same flag has to
        // come first, since the activation gradient depends on its outputs.
        std::copy(delta_seed.begin(), delta_seed.end(), cpu.delta);
        cuda_push_array(gpu.delta_gpu, delta_seed.data(), delta_seed.size());
        cpu.backward(cpu, cpu_state(train));
        gpu.backward_gpu(gpu, gpu_state(train));
    }
};

::testing::AssertionResult close(const char *what, const std::vector<float> &expected,
                                 const std::vector<float> &actual, float tolerance = 1e-4f) {
    // Returns a result instead of asserting, so callers wrap it in EXPECT_TRUE. The expected
    // values come first.
    return qxt::arrays_match(what, expected, actual, tolerance);
}

void expect_gradients_match(ConvPair &p);

// Two separate flags are in play: o.train is fixed when the layer is built, while train is passed
// with each forward and backward call.
struct PassCase {
    const char *name;
    ConvOptions o;
    int train;  // 0: forward as inference only
};

// Starts from the defaults and applies the listed fields in order, so a repeated field takes its
// last value. For example, {c, 4} and {groups, 2} give 4 input channels in two groups with
// everything else unchanged.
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
    // Unequal sides and strides make swapped axes visible: strides_2x1 turns a 7 wide, 6 high
    // input into (7 + 2 - 3) / 2 + 1 = 4 columns and (6 + 2 - 3) / 1 + 1 = 6 rows.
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
        {"normalize_channels", with({}, NORMALIZE_CHANNELS), 1},
        {"normalize_channels_softmax", with({}, NORMALIZE_CHANNELS_SOFTMAX), 1},
        {"normalize_channels_softmax_maxval", with({}, NORMALIZE_CHANNELS_SOFTMAX_MAXVAL), 1},
        {"batchnorm_inference", with({{&O::batch_normalize, 1}, {&O::train, 0}}), 0},
        {"batchnorm_frozen_in_training", with({{&O::batch_normalize, 1}, {&O::train, 0}}), 1},
        {"antialiased_stride_2", with({{&O::h, 6}, {&O::w, 6}, {&O::antialiasing, 1}, {&O::stride_x, 2},
                                       {&O::stride_y, 2}}), 1},
        {"antialiased_size_2", with({{&O::h, 6}, {&O::w, 6}, {&O::antialiasing, 2}, {&O::stride_x, 2},
                                     {&O::stride_y, 2}}), 1},
    };
    for (const PassCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair per case, so no gradient from an earlier shape is carried along.
        ConvPair p(c.o);
        p.forward(c.train);
        EXPECT_TRUE(close("output", p.cpu_output(), p.gpu_output()));
        // Gradients are compared only when the layer was built for training and the pass is a
        // training pass. The two cases with o.train 0 end here after the output check.
        if (!c.train || !c.o.train) continue;
        p.backward(c.train);
        expect_gradients_match(p);
    }
}

// Expects both backward passes to have run. The input gradient compares prev_delta, updated in
// place by the host, with its device counterpart, so the check covers this layer's share added to
// the earlier contributions.
void expect_gradients_match(ConvPair &p) {
    const size_t nw = (size_t)p.cpu.nweights, n = (size_t)p.cpu.n;
    EXPECT_TRUE(close("weight gradient", {p.cpu.weight_updates, p.cpu.weight_updates + nw},
                      pulled(p.gpu.weight_updates_gpu, nw)));
    EXPECT_TRUE(close("bias gradient", {p.cpu.bias_updates, p.cpu.bias_updates + n},
                      pulled(p.gpu.bias_updates_gpu, n)));
    EXPECT_TRUE(close("input gradient", p.prev_delta, p.prev_delta_gpu->pull()));
}

// A grown layer re-creates its device arrays (an anti-aliased one its blur's and the kept output too) at the
// new size: the passes over the larger map still match the host's.
TEST_F(ConvGpu, ResizedLayersMatchTheHost) {
    ConvOptions antialiased;
    antialiased.h = antialiased.w = 6;
    antialiased.antialiasing = 1;
    antialiased.stride_x = antialiased.stride_y = 2;
    ConvOptions normalized;
    normalized.h = normalized.w = 6;
    normalized.batch_normalize = 1;
    normalized.activation = SWISH;
    const struct {
        const char *name;
        ConvOptions o;
        float tolerance;  // batch normalization: the device gradient routines' epsilon differs
    } cases[] = {{"antialiased", antialiased, 1e-4f}, {"batch-normalized swish", normalized, 1e-3f}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ConvPair p(c.o);
        // Width 10 and height 8 are both larger than the original 6 and differ from each other, so
        // an array left at the old size or swapped dimensions would show.
        p.resize(10, 8);
        p.clear_gradients();
        p.forward(1);
        EXPECT_TRUE(close("output", p.cpu_output(), p.gpu_output(), c.tolerance));
        p.backward(1);
        const size_t nw = (size_t)p.cpu.nweights;
        EXPECT_TRUE(close("weight gradient", {p.cpu.weight_updates, p.cpu.weight_updates + nw},
                          pulled(p.gpu.weight_updates_gpu, nw), c.tolerance));
        EXPECT_TRUE(close("input gradient", p.prev_delta, p.prev_delta_gpu->pull(), c.tolerance));
        if (c.o.antialiasing) {
            // Only the anti-aliased layer has its blur checked here. Its stride of 2 halves the
            // new 10x8 map to 5x4.
            EXPECT_EQ(p.gpu.input_layer->out_w, 5);
            EXPECT_EQ(p.gpu.input_layer->out_h, 4);
        }
    }
}

// A binary layer convolves with each filter's weights replaced by plus or minus their mean absolute value (the
// host layer here is given those weights), and keeps its real weights.
TEST_F(ConvGpu, BinaryLayerRunsOnBinarizedWeights) {
    ConvOptions o;
    o.binary = 1;
    ConvPair p(o);
    // Copied before any pass, as the reference for the final check that the real weights are
    // unchanged.
    const std::vector<float> real(p.gpu.weights, p.gpu.weights + p.gpu.nweights);
    // Each of the 4 filters has 108 / 4 = 27 weights. As an example of the rule, weights 0.2 and
    // -0.4 have mean magnitude 0.3 and become 0.3 and -0.3. The result goes to a second array and
    // is then copied over the host weights.
    binarize_weights(p.cpu.weights, p.cpu.n, p.cpu.nweights / p.cpu.n, p.cpu.binary_weights);
    std::copy(p.cpu.binary_weights, p.cpu.binary_weights + p.cpu.nweights, p.cpu.weights);
    p.forward(1);
    EXPECT_TRUE(close("output", p.cpu_output(), p.gpu_output()));
    p.backward(1);
    expect_gradients_match(p);
    // Exact equality: the device weights must come through the forward and backward pass bit for
    // bit.
    EXPECT_EQ(pulled(p.gpu.weights_gpu, real.size()), real);
}

// The xnor float path: binarized weights and input signs. Its input gradient is masked by the hard-tanh
// derivative at the real input, this layer's share only: what other consumers added stays whole.
TEST_F(ConvGpu, XnorFloatPathMasksOnlyItsOwnInputGradient) {
    struct Case {
        const char *name;
        int c, size, pad;
    } cases[] = {{"3x3 over 3 channels", 3, 3, 1}, {"1x1 over 32 channels (warp-summed means)", 32, 1, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ConvOptions o;
        o.xnor = 1;
        o.c = k.c, o.size = k.size, o.pad = k.pad;
        o.activation = LINEAR;
        // Only the device layer of the pair is run in this test. The host side is the separate
        // layer built below.
        ConvPair p(o, 5, 2.f);
        // The host twin: a plain layer with the binarized weights over the input's signs.
        ConvOptions plain = o;
        plain.xnor = 0;
        // The twin has to be a host layer, so the device index is dropped while it is built and
        // device 0 is selected again before the device passes.
        current_gpu_index.store(-1);
        testing::internal::CaptureStderr();
        layer ref = make_conv(plain);
        testing::internal::GetCapturedStderr();
        // Reads the host copy of the device layer's real weights and writes the binarized ones
        // straight into the twin.
        binarize_weights(p.gpu.weights, o.n, ref.nweights / o.n, ref.weights);
        std::copy(p.gpu.biases, p.gpu.biases + o.n, ref.biases);
        // own starts at zero so that after the host backward pass it holds this layer's
        // contribution alone, which can then be masked separately.
        std::vector<float> signs(p.input.size()), own(p.input.size(), 0.f), workspace(p.workspace);
        // An input of exactly zero counts as +1, the rule the device kernel is tested for further
        // down.
        for (size_t i = 0; i < signs.size(); ++i) signs[i] = p.input[i] >= 0 ? 1.f : -1.f;
        network_state s{};
        s.input = signs.data();
        s.delta = own.data();
        s.workspace = workspace.data();
        s.train = 1;
        ref.forward(ref, s);

        cuda_set_device(0);
        p.gpu.forward_gpu(p.gpu, p.gpu_state(1));
        EXPECT_TRUE(close("output", {ref.output, ref.output + (size_t)ref.outputs * ref.batch}, p.gpu_output()));

        std::copy(p.delta_seed.begin(), p.delta_seed.end(), ref.delta);
        ref.backward(ref, s);
        cuda_push_array(p.gpu.delta_gpu, p.delta_seed.data(), p.delta_seed.size());
        p.gpu.backward_gpu(p.gpu, p.gpu_state(1));
        // The pair's host layer runs no backward pass here, so prev_delta still holds the
        // untouched earlier contributions.
        std::vector<float> expected = p.prev_delta;
        int masked = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            // The bounds are strict, so an input of exactly 1 or -1 is masked. With an earlier
            // gradient of 0.3 and an own share of 0.2, input 0.5 gives 0.5 and input 1.5 leaves
            // 0.3.
            const bool inside = p.input[i] > -1 && p.input[i] < 1;
            masked += !inside;
            expected[i] += inside ? own[i] : 0.f;
        }
        // If no input lay outside the range, the comparison would pass even without a mask.
        ASSERT_GT(masked, 0);
        EXPECT_TRUE(close("input gradient", expected, p.prev_delta_gpu->pull()));
        const size_t nw = (size_t)ref.nweights;
        EXPECT_TRUE(close("weight gradient", {ref.weight_updates, ref.weight_updates + nw},
                          pulled(p.gpu.weight_updates_gpu, nw)));
        free_layer(ref);
    }
}

TEST_F(ConvGpu, BinarizationKernelsFollowTheHostRules) {
    // Signs: zero maps to +1 on the device.
    DeviceVector x(std::vector<float>{-2, 0, 3, -0.5f}), signs(4);
    binarize_gpu(x.get(), 4, signs.get());
    EXPECT_EQ(signs.pull(), (std::vector<float>{-1, 1, 1, -1}));

    // Per position over the values taken `size` apart: plus or minus their mean absolute value.
    const std::vector<float> in = random_floats(5 * 7, -1, 1, 6);
    std::vector<float> host(in.size());
    // With 5 rows of 7 values, position 0 averages the magnitudes at indices 0, 7, 14, 21 and 28.
    // The const_cast is there because the function takes a non-const pointer.
    binarize_input(const_cast<float *>(in.data()), 5, 7, host.data());
    DeviceVector din(in), dout(in.size());
    binarize_input_gpu(din.get(), 5, 7, dout.get());
    EXPECT_TRUE(close("binarized input", host, dout.pull(), 1e-6f));

    // 27 is not a multiple of 32 and 64 is, so both branches of the rule for the means are
    // covered.
    for (int size : {27, 64}) {
        SCOPED_TRACE(size);
        const int n = 3;
        const std::vector<float> w = random_floats((size_t)n * size, -1, 1, 7);
        std::vector<float> expected(w.size());
        binarize_weights(const_cast<float *>(w.data()), n, size, expected.data());
        // The means are prefilled with -9, which no mean of absolute values can equal, so an
        // untouched array can be told from a written one.
        DeviceVector weights(w), binary(w.size()), means(std::vector<float>(n, -9.f));
        fast_binarize_weights_gpu(weights.get(), n, size, binary.get(), means.get());
        EXPECT_TRUE(close("binary weights", expected, binary.pull(), 1e-5f));
        // Each binarized weight is plus or minus its filter's mean, so the magnitude of the
        // filter's first weight is that mean. For size 64, filter 2 is read at index 128; for size
        // 27 the -9 must remain.
        std::vector<float> expected_means(n, -9.f);
        // Only a filter size that is a multiple of 32 keeps its means.
        if (size % 32 == 0)
            for (int f = 0; f < n; ++f) expected_means[f] = std::fabs(expected[(size_t)f * size]);
        EXPECT_TRUE(close("means", expected_means, means.pull(), 1e-5f));
    }
}

// try_fix_nan: each output gradient is clipped to plus or minus one before the activation gradient, and a
// non-finite output is replaced.
TEST_F(ConvGpu, TryFixNanClipsTheGradientAndRepairsTheOutput) {
    ConvOptions o;
    o.activation = LINEAR;
    ConvPair p(o);
    // The device copy was made in the constructor, so the changed input has to be pushed again.
    p.input[3] = NAN;
    cuda_push_array(p.input_gpu->get(), p.input.data(), p.input.size());
    // gpu_state leaves try_fix_nan at zero, so the same modified state is used for both passes.
    network_state s = p.gpu_state(1);
    s.net.try_fix_nan = 1;
    p.gpu.forward_gpu(p.gpu, s);
    for (float v : p.gpu_output()) ASSERT_TRUE(std::isfinite(v));
    std::vector<float> seed(p.delta_seed.size());
    // Every third gradient is -0.25 and must pass unchanged; the others are 5 and must be clipped
    // to 1.
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = (i % 3 ? 5.f : -0.25f);
    cuda_push_array(p.gpu.delta_gpu, seed.data(), seed.size());
    // Zeroed on the device so that the pulled bias gradient is this backward pass alone.
    std::vector<float> zeros(p.gpu.n, 0.f);
    cuda_push_array(p.gpu.bias_updates_gpu, zeros.data(), zeros.size());
    p.gpu.backward_gpu(p.gpu, s);
    const int spatial = p.gpu.out_w * p.gpu.out_h;
    std::vector<float> expected(p.gpu.n, 0.f);
    // With a linear activation the bias gradient is the plain sum of the clipped gradients per
    // filter. A map has 25 positions, so i = 130 lies in map 5, which is filter 1 of the second
    // image.
    for (size_t i = 0; i < seed.size(); ++i) expected[(i / spatial) % p.gpu.n] += std::clamp(seed[i], -1.f, 1.f);
    EXPECT_TRUE(close("bias gradient", expected, pulled(p.gpu.bias_updates_gpu, p.gpu.n)));
    for (float v : p.prev_delta_gpu->pull()) EXPECT_TRUE(std::isfinite(v));
}

// train_only_bn: the batch-norm gradients and the input gradient, but no weight gradient.
TEST_F(ConvGpu, TrainOnlyBatchNormLeavesTheWeightGradient) {
    ConvOptions o;
    o.batch_normalize = 1;
    ConvPair p(o);
    // The weight gradients must be known zeros on the device, because the check below expects them
    // to be exactly zero.
    p.clear_gradients();
    p.forward(1);
    // Set on the device layer only, after the forward pass. The host layer still computes its
    // weight gradient, but only the input gradients of the two are compared.
    p.gpu.train_only_bn = 1;
    p.backward(1);
    EXPECT_EQ(pulled(p.gpu.weight_updates_gpu, p.gpu.nweights), std::vector<float>(p.gpu.nweights, 0.f));
    EXPECT_TRUE(close("input gradient", p.prev_delta, p.prev_delta_gpu->pull(), 1e-3f));
}

// coordconv: the first three channels carry the coordinates (x, y, distance) forward, and their gradients are
// cleared backward; the other channels are the plain convolution.
TEST_F(ConvGpu, CoordinateChannelsReplaceTheFirstThree) {
    ConvOptions o;
    o.activation = LINEAR;
    // Five filters leave two ordinary channels after the three coordinate ones, and unequal width
    // and height expose swapped axes.
    o.n = 5, o.w = 4, o.h = 3;
    ConvPair p(o);
    // The host layer stays a plain convolution and supplies the expected values for channels 3 and
    // 4.
    p.gpu.coordconv = 1;
    p.clear_gradients();
    p.forward(1);
    const std::vector<float> cpu = p.cpu_output(), gpu = p.gpu_output();
    const int w = 4, h = 3, spatial = w * h;
    for (size_t i = 0; i < gpu.size(); ++i) {
        // Splits the flat index into column, row and channel, dropping the image: i = 47 gives x =
        // 3, y = 11 % 3 = 2 and k = 3 % 5 = 3.
        const int x = (int)i % w, y = (int)(i / w) % h, k = (int)(i / spatial) % o.n;
        // The scale divides by the size and not by the size minus one, so +1 is never reached: x
        // takes -1, -0.5, 0 and 0.5 for width 4.
        const float xv = 2.f * x / w - 1, yv = 2.f * y / h - 1;
        const float expected = k == 0 ? xv : k == 1 ? yv : k == 2 ? std::sqrt(xv * xv + yv * yv) : cpu[i];
        EXPECT_NEAR(gpu[i], expected, 1e-5) << i;
    }
    p.backward(1);
    const std::vector<float> bias = pulled(p.gpu.bias_updates_gpu, o.n);
    // Exact zeros, as these gradients are cleared rather than computed; the bias updates were
    // zeroed before the passes.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(bias[k], 0.f);
    for (int k = 3; k < o.n; ++k) EXPECT_NEAR(bias[k], p.cpu.bias_updates[k], 1e-4);
}

TEST_F(ConvGpu, HalfConversionsRoundToNearestEven) {
    // 65520 lies halfway between the largest half, 65504, and 65536, and rounds to infinity. 2049
    // lies halfway between 2048 and 2050 and goes to the even mantissa, 2048. -2.5 is exact, and
    // 1e-8 is below half the smallest subnormal, about 6e-8, so it becomes zero.
    const std::vector<float> in = {0.1f, 65520.f, 2049.f, -2.5f, 1e-8f};
    DeviceVector src(in), back(in.size());
    // The returned device array belongs to the caller and is freed at the end of the test.
    __half *half = cuda_make_f16_from_f32_array(src.get(), in.size());
    cuda_convert_f16_to_f32(half, in.size(), back.get());
    const std::vector<float> got = back.pull();
    // Exact comparison is possible because every half value is representable as a float.
    EXPECT_EQ(got[0], 0.0999755859375f);
    EXPECT_TRUE(std::isinf(got[1]) && got[1] > 0);
    EXPECT_EQ(got[2], 2048.f);
    EXPECT_EQ(got[3], -2.5f);
    EXPECT_EQ(got[4], 0.f);
    cuda_free(half);
}

using ConvGpuDeathTest = ConvGpu;

// The suite name ends in DeathTest, which makes GoogleTest run it ahead of ordinary suites. The
// source has one element, so the count of zero is the only invalid argument; the call must exit
// with code 1 and print the failed condition.
TEST_F(ConvGpuDeathTest, HalfArrayFromASourceNeedsElements) {
    DeviceVector src(1);
    EXPECT_EXIT(cuda_make_f16_from_f32_array(src.get(), 0), testing::ExitedWithCode(1), "n > 0");
}

}  // namespace qxt_layers_convolutional_test_conv_gpu
}  // namespace
#endif
