// Bit-packed xnor convolution on the device, for every image of the batch: against the host's bit-packed path,
// the host's float xnor convolution (without padding, where both agree) and a plain reference (weights ±mean of
// their filter, inputs ±1, padding −1 as the packed unrolling gives it); which layers take the path; the packed
// weights' upload; and the shortcut that the product can write.
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/cpu_features.h"
#include "gpu/host/testing.h"
#include "gpu/quil_cuda.h"
#include "layers/convolutional/convolutional_layer.h"
#include "layers/convolutional/convolutional_xnor.h"
#include "layers/convolutional/convolutional_xnor_gpu.h"
#include "layers/convolutional/convolutional_xnor_gpu_arrays.h"
#include "math/blas_kernels.h"
#include "test_conv_util.h"
#include "test_gpu_twin_util.h"

namespace {
namespace qxt_layers_convolutional_test_conv_xnor_gpu {

using namespace convtest;
using gpu_twin::DeviceVector;

struct Shape {
    int batch, c, h, w, n, size, stride_x, stride_y, dilation, pad;
    ACTIVATION activation;
};

// Device 0 for the test, the CPU path again afterwards.
class ConvXnorGpu : public gpu_twin::GpuTwinTest {
protected:
    void SetUp() override {
        gpu_twin::GpuTwinTest::SetUp();
        cuda_set_device(0);
    }
    void TearDown() override {
        current_gpu_index.store(-1);
        gpu_twin::GpuTwinTest::TearDown();
    }
};

// A binary (xnor or binary-weights) convolution built while device 0 is selected, with random biases, its
// host and device arrays released through free_layer.
class DeviceLayer {
public:
    explicit DeviceLayer(const Shape &s, int xnor = 1, int batch_normalize = 0) {
        CaptureStderr();
        CaptureStdout();
        l = make_convolutional_layer(s.batch, 1, s.h, s.w, s.c, s.n, 1, s.size, s.stride_x, s.stride_y, s.dilation,
                                     s.pad, s.activation, batch_normalize, !xnor, xnor, 0, 0, 0, 0, nullptr, 0, 0, 0);
        GetCapturedStdout();
        GetCapturedStderr();
        std::vector<float> biases = random_vector(l.n, 31, -0.5f, 0.5f);
        std::copy(biases.begin(), biases.end(), l.biases);
        // What the constructor makes on a device for every convolution, where it has not.
        if (!l.weights_gpu) l.weights_gpu = cuda_make_array(l.weights, l.nweights);
        if (!l.biases_gpu) l.biases_gpu = cuda_make_array(l.biases, l.n);
        if (!l.output_gpu) l.output_gpu = cuda_make_array(l.output, static_cast<std::size_t>(l.outputs) * l.batch);
        cuda_push_array(l.biases_gpu, l.biases, l.n);
        make_convolutional_xnor_gpu(l);
    }
    ~DeviceLayer() { free_layer(l); }
    DeviceLayer(const DeviceLayer &) = delete;
    DeviceLayer &operator=(const DeviceLayer &) = delete;
    layer l;
};

std::size_t output_count(const layer &l) { return static_cast<std::size_t>(l.outputs) * l.batch; }

// The device bit path over an input; the output starts at 99 and the workspace at NaN, so that an image left
// out or a workspace read before it is written shows.
std::vector<float> device_forward(const layer &l, const std::vector<float> &x) {
    DeviceVector dx(x), ws(std::vector<float>(l.workspace_size / sizeof(float) + 1, NAN));
    fill_ongpu(static_cast<int>(output_count(l)), 99.f, l.output_gpu, 1);
    forward_convolutional_bits_gpu(l, make_state(dx.get(), nullptr, ws.get(), 0));
    std::vector<float> out(output_count(l));
    cuda_pull_array(l.output_gpu, out.data(), out.size());
    return out;
}

// The host forward of the layer: its bit path while the packed weights are there, else the float xnor path.
std::vector<float> host_forward(layer l, std::vector<float> x, bool packed) {
    if (!packed) l.align_bit_weights = nullptr;
    std::vector<float> ws(l.workspace_size / sizeof(float) + 1);
    std::fill(l.output, l.output + output_count(l), 99.f);
    forward_convolutional_layer(l, make_state(x.data(), nullptr, ws.data(), 0));
    return std::vector<float>(l.output, l.output + output_count(l));
}

// The xnor convolution written out: ±mean weights, ±1 inputs, `outside` for pixels in the padding, then the
// bias and the activation.
std::vector<float> xnor_reference(const layer &l, const std::vector<float> &x, float outside) {
    const int per = l.c * l.size * l.size;
    std::vector<float> bw(static_cast<std::size_t>(l.n) * per);
    for (int f = 0; f < l.n; ++f) {
        float mean = 0;
        for (int i = 0; i < per; ++i) mean += std::fabs(l.weights[f * per + i]);
        mean /= per;
        for (int i = 0; i < per; ++i) bw[f * per + i] = l.weights[f * per + i] > 0 ? mean : -mean;
    }
    const int ph = l.h + 2 * l.pad, pw = l.w + 2 * l.pad;
    std::vector<float> padded(static_cast<std::size_t>(l.batch) * l.c * ph * pw, outside);
    for (int b = 0; b < l.batch; ++b)
        for (int c = 0; c < l.c; ++c)
            for (int y = 0; y < l.h; ++y)
                for (int xx = 0; xx < l.w; ++xx) {
                    const float v = x[((static_cast<std::size_t>(b) * l.c + c) * l.h + y) * l.w + xx];
                    padded[((static_cast<std::size_t>(b) * l.c + c) * ph + y + l.pad) * pw + xx + l.pad] =
                        v > 0 ? 1.f : -1.f;
                }
    const ConvShape e{l.batch, l.c, ph, pw, l.n, 1, l.size, l.stride_x, l.stride_y, 1, 0};
    std::vector<float> out = direct_convolution(e, padded.data(), bw.data());
    const int positions = l.out_w * l.out_h;
    for (std::size_t i = 0; i < out.size(); ++i) {
        float v = out[i] + l.biases[(i / positions) % l.n];
        if (l.activation == LEAKY && v < 0) v *= 0.1f;
        if (l.activation == LOGISTIC) v = 1.f / (1.f + std::exp(-v));
        out[i] = v;
    }
    return out;
}

::testing::AssertionResult near_all(const std::vector<float> &expected, const std::vector<float> &actual) {
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure() << "sizes " << expected.size() << " and " << actual.size();
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (!(std::fabs(expected[i] - actual[i]) <= 1e-4f * (1 + std::fabs(expected[i]))))
            return ::testing::AssertionFailure() << "element " << i << ": expected " << expected[i] << ", got "
                                                 << actual[i];
    return ::testing::AssertionSuccess();
}

TEST_F(ConvXnorGpu, BitPathMatchesTheHostPathsForEveryImage) {
    const Shape cases[] = {
        // batch c h w n size sx sy dil pad
        {3, 32, 5, 5, 8, 3, 1, 1, 1, 1, LEAKY},     // 3×3 with padding: 25 positions
        {2, 64, 6, 6, 16, 1, 1, 1, 1, 0, LINEAR},   // 1×1, two channel words
        {2, 32, 9, 9, 8, 3, 2, 2, 1, 0, LEAKY},     // stride 2: exactly 16 positions
        {3, 32, 7, 5, 10, 3, 1, 1, 1, 1, LINEAR},   // 10 filters and 35 positions: ragged tiles
        {1, 96, 4, 6, 9, 3, 1, 1, 1, 1, LOGISTIC},  // K 864, not whole 128-bit steps; an activation after
        {2, 32, 8, 8, 8, 2, 1, 1, 1, 0, LEAKY},     // even kernel
        {1, 1024, 13, 13, 8, 1, 1, 1, 1, 0, LEAKY}, // 6 warps per 32 channels of 169 pixels
    };
    for (const Shape &s : cases) {
        SCOPED_TRACE(testing::Message() << "c" << s.c << " n" << s.n << " " << s.w << "x" << s.h << " size" << s.size
                                        << " stride" << s.stride_x << " pad" << s.pad);
        DeviceLayer d(s);
        layer &l = d.l;
        binary_align_weights(&l);
        ASSERT_TRUE(convolutional_takes_bit_path_gpu(l));
        std::vector<float> x = random_vector(static_cast<std::size_t>(l.inputs) * l.batch, 7);
        x[3] = 0;  // zero is negative on every path
        const std::vector<float> device = device_forward(l, x);
        // Padding is −1 in the packed unrolling, 0 in the float one; without padding all agree.
        EXPECT_TRUE(near_all(xnor_reference(l, x, -1.f), device));
        if (s.pad == 0) {
            EXPECT_TRUE(near_all(host_forward(l, x, false), device));
        }
        if (cpu_has_fma_avx2() && xnor_bit_path_usable(l)) {
            EXPECT_TRUE(gpu_twin::same_bits(host_forward(l, x, true), device));
        }
    }
}

TEST_F(ConvXnorGpu, BitPathTakesOnlyLayersItCanServe) {
    const Shape base{2, 32, 5, 5, 8, 3, 1, 1, 1, 1, LEAKY};
    auto with = [&](std::function<void(Shape &)> f) {
        Shape s = base;
        f(s);
        return s;
    };
    struct Case {
        const char *name;
        Shape shape;
        int xnor, batch_normalize;
        bool pack;
        std::function<void(layer &)> after;
        bool takes;
    } cases[] = {
        {"32 channels, 8 filters, 25 positions", base, 1, 0, true, nullptr, true},
        {"16 positions", with([](Shape &s) { s.h = s.w = 4; }), 1, 0, true, nullptr, true},
        {"48 channels", with([](Shape &s) { s.c = 48; }), 1, 0, true, nullptr, false},
        {"3 channels", with([](Shape &s) { s.c = 3; }), 1, 0, true, nullptr, false},
        {"7 filters", with([](Shape &s) { s.n = 7; }), 1, 0, true, nullptr, false},
        {"15 positions", with([](Shape &s) { s.w = 3; }), 1, 0, true, nullptr, false},
        {"dilation 2", with([](Shape &s) { s.dilation = 2, s.h = s.w = 8; }), 1, 0, true, nullptr, false},
        {"unequal strides", with([](Shape &s) { s.stride_y = 2, s.h = s.w = 9; }), 1, 0, true, nullptr, false},
        {"weights not packed", base, 1, 0, false, nullptr, false},
        {"binary weights only", base, 0, 0, false, nullptr, false},
        {"batch normalization", base, 1, 1, true, nullptr, false},
        {"coordinate channels", base, 1, 0, true, [](layer &l) { l.coordconv = 1; }, false},
        {"built for training", base, 1, 0, true, [](layer &l) { l.train = 1; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceLayer d(c.shape, c.xnor, c.batch_normalize);
        if (c.pack) binary_align_weights(&d.l);
        layer l = d.l;
        if (c.after) c.after(l);
        EXPECT_EQ(convolutional_takes_bit_path_gpu(l), c.takes);
    }
}

TEST_F(ConvXnorGpu, PackedWeightsReachTheDeviceInTheProductsPolarity) {
    for (int c : {32, 3}) {
        SCOPED_TRACE(c);
        DeviceLayer d({1, c, 5, 5, 8, 3, 1, 1, 1, 1, LINEAR});
        layer &l = d.l;
        binary_align_weights(&l);
        ASSERT_NE(l.align_bit_weights_gpu, nullptr);
        std::vector<unsigned char> got(static_cast<std::size_t>(l.align_weights_size));
        ASSERT_EQ(cudaMemcpy(got.data(), l.align_bit_weights_gpu, got.size(), cudaMemcpyDeviceToHost), cudaSuccess);
        // The device product counts differing bits: with 32-channel words every byte of the rows is inverted.
        const std::size_t rows = static_cast<std::size_t>(l.new_lda) * l.n / 8;
        for (std::size_t i = 0; i < got.size(); ++i) {
            const unsigned char host = l.align_bit_weights[i];
            ASSERT_EQ(got[i], c % 32 == 0 && i < rows ? static_cast<unsigned char>(~host) : host) << i;
        }
        std::vector<float> mean(l.n), binary(l.nweights);
        cuda_pull_array(l.mean_arr_gpu, mean.data(), mean.size());
        cuda_pull_array(l.binary_weights_gpu, binary.data(), binary.size());
        EXPECT_EQ(mean, std::vector<float>(l.mean_arr, l.mean_arr + l.n));
        EXPECT_EQ(binary, std::vector<float>(l.binary_weights, l.binary_weights + l.nweights));
        // Packing again (new weights) replaces the device arrays instead of adding to them.
        const std::size_t in_use = gpu_host::device_memory_in_use(0);
        binary_align_weights(&l);
        EXPECT_EQ(gpu_host::device_memory_in_use(0), in_use);
    }
}

TEST_F(ConvXnorGpu, AHostLayerPacksItsWeightsWithoutTheDevice) {
    current_gpu_index.store(-1);
    CaptureStderr();
    CaptureStdout();
    OwnedLayer l(make_convolutional_layer(1, 1, 5, 5, 32, 8, 1, 3, 1, 1, 1, 1, LINEAR, 0, 0, 1, 0, 0, 0, 0, nullptr,
                                          0, 0, 0));
    GetCapturedStdout();
    GetCapturedStderr();
    const unsigned long long calls = gpu_host::runtime_calls();
    binary_align_weights(&l.l);
    EXPECT_EQ(gpu_host::runtime_calls(), calls);
    EXPECT_EQ(l->align_bit_weights_gpu, nullptr);
    EXPECT_FALSE(convolutional_takes_bit_path_gpu(l.l));
}

// The product writes the layer's output and, into the shortcut's output, the shortcut's input plus it.
TEST_F(ConvXnorGpu, FusedShortcutReceivesItsSumForEveryImage) {
    DeviceLayer d({3, 32, 6, 5, 8, 3, 1, 1, 1, 1, LEAKY});
    layer &l = d.l;
    binary_align_weights(&l);
    std::vector<float> x = random_vector(static_cast<std::size_t>(l.inputs) * l.batch, 17);
    const std::vector<float> plain = device_forward(l, x);
    std::vector<float> in = random_vector(output_count(l), 18);
    DeviceVector shortcut_in(in), shortcut_out(std::vector<float>(output_count(l), 99.f));
    l.fused_shortcut_in_gpu = shortcut_in.get();
    l.fused_shortcut_out_gpu = shortcut_out.get();
    const std::vector<float> fused = device_forward(l, x);
    l.fused_shortcut_in_gpu = l.fused_shortcut_out_gpu = nullptr;
    EXPECT_TRUE(gpu_twin::same_bits(plain, fused));
    const std::vector<float> sum = shortcut_out.pull();
    for (std::size_t i = 0; i < sum.size(); ++i) ASSERT_EQ(sum[i], in[i] + plain[i]) << i;
}

TEST_F(ConvXnorGpu, OnlyAPlainShortcutIsFolded) {
    DeviceLayer d({1, 32, 5, 5, 8, 3, 1, 1, 1, 1, LEAKY});
    layer &conv = d.l;
    binary_align_weights(&conv);
    float dummy = 0;  // stands for device arrays; the check only asks whether they exist
    layer shortcut{};
    shortcut.type = LAYER_SHORTCUT;
    shortcut.n = 1;
    shortcut.activation = LINEAR;
    shortcut.batch = conv.batch;
    shortcut.w = conv.out_w, shortcut.h = conv.out_h, shortcut.c = conv.out_c;
    shortcut.output_gpu = &dummy;
    layer from{};
    from.out_w = conv.out_w, from.out_h = conv.out_h, from.out_c = conv.out_c;
    from.output_gpu = &dummy;
    struct Case {
        const char *name;
        std::function<void(layer &, layer &, layer &)> change;
        bool fuses;
    } cases[] = {
        {"a plain sum", [](layer &, layer &, layer &) {}, true},
        {"a linear layer", [](layer &c, layer &, layer &) { c.activation = LINEAR; }, true},
        {"weighted", [](layer &, layer &s, layer &) { s.nweights = 2; }, false},
        {"two inputs", [](layer &, layer &s, layer &) { s.n = 2; }, false},
        {"its own activation", [](layer &, layer &s, layer &) { s.activation = LEAKY; }, false},
        {"not a shortcut", [](layer &, layer &s, layer &) { s.type = LAYER_ROUTE; }, false},
        {"another size", [](layer &, layer &s, layer &) { s.c = 16; }, false},
        {"an input of another size", [](layer &, layer &, layer &f) { f.out_w = 3; }, false},
        {"an activation after the product", [](layer &c, layer &, layer &) { c.activation = MISH; }, false},
        {"a layer off the bit path", [](layer &c, layer &, layer &) { c.align_bit_weights_gpu = nullptr; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        layer l = conv, s = shortcut, f = from;
        c.change(l, s, f);
        EXPECT_EQ(shortcut_fuses_into_bit_path_gpu(l, s, f), c.fuses);
    }
}

// The layer's resize remakes the packed-input buffers for the new sizes: the path then matches the reference.
TEST_F(ConvXnorGpu, ResizedLayerRunsAtItsNewSize) {
    DeviceLayer d({2, 32, 5, 5, 8, 3, 1, 1, 1, 1, LEAKY});
    layer &l = d.l;
    binary_align_weights(&l);
    CaptureStderr();
    resize_convolutional_layer(&l, 9, 7);
    GetCapturedStderr();
    // An output of the new size, as the float arrays' device resize makes it.
    if (l.output_gpu) cuda_free(l.output_gpu);
    l.output_gpu = cuda_make_array(nullptr, output_count(l));
    ASSERT_TRUE(convolutional_takes_bit_path_gpu(l));
    std::vector<float> x = random_vector(static_cast<std::size_t>(l.inputs) * l.batch, 23);
    EXPECT_TRUE(near_all(xnor_reference(l, x, -1.f), device_forward(l, x)));
}

}  // namespace qxt_layers_convolutional_test_conv_xnor_gpu
}  // namespace
#endif
