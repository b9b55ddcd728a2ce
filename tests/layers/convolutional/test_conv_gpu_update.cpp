// The device update of the convolutional layer against the same steps composed from the host twins: plain SGD
// with loss scaling, the reverse transform of the step, the deform transforms, gradient centralization, Adam and
// clipping.
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <cmath>
#include <vector>

#include "gpu/quil_cuda.h"
#include "layers/convolutional/convolutional_layer.h"
#include "layers/layer_harness.h"
#include "math/blas.h"
#include "math/weight_updates.h"
#include "network/layer.h"
#include "test_gpu_twin_util.h"

namespace {
namespace qxt_layers_convolutional_test_conv_gpu_update {

using gpu_twin::random_floats;

// Fixture that selects device 0 before each test and sets current_gpu_index back to -1 afterwards,
// so the device choice doesn't carry over into later tests in the same process.
class ConvGpuUpdate : public gpu_twin::GpuTwinTest {
protected:
    void SetUp() override {
        gpu_twin::GpuTwinTest::SetUp();
        cuda_set_device(0);
    }
    void TearDown() override {
        // The index is reset before the base teardown runs, the reverse of the order in SetUp.
        current_gpu_index.store(-1);
        gpu_twin::GpuTwinTest::TearDown();
    }
};

// One row of the test table. The defaults describe plain SGD: zero leaves a feature off and a loss
// scale of 1 is neutral, so a case names just the fields it changes. Designated initializers must
// follow the declaration order, so a new field has to be placed with that in mind.
struct UpdateCase {
    const char *name;
    int batch_normalize = 0, adam = 0, deform = 0, grad_centr = 0;
    int rotate = 0, sway = 0, stretch = 0, stretch_sway = 0;
    float reverse = 0, clip = 0, loss_scale = 1;
};

// free_layer leaves the Adam moments of biases and scales on the device: released here first.
void free_conv(layer &l) {
    // The pointers are null when the layer has no such moments, hence the check. Clearing them
    // after the release keeps free_layer from meeting a dangling pointer.
    for (float **p : {&l.bias_m_gpu, &l.bias_v_gpu, &l.scale_m_gpu, &l.scale_v_gpu}) {
        if (*p) cuda_free(*p);
        *p = nullptr;
    }
    free_layer(l);
}

// Copies n floats from the device into a fresh host vector; the device array must hold at least n.
std::vector<float> pulled(float *p, size_t n) {
    std::vector<float> v(n);
    cuda_pull_array(p, v.data(), n);
    return v;
}

// The host arrays of one parameter and its gradient (and Adam moments).
struct Param {
    // Values, accumulated gradient, then first and second Adam moments. sgd leaves the moments
    // alone, while adam rewrites all four.
    std::vector<float> w, d, m, v;
};

// Weights: the decay enters the gradient itself (or, with reverse, its transformed copy that takes the step);
// biases and scales take no decay.
void sgd(Param &p, int batch, float rate, float momentum, float decay, float loss_scale, float reverse, bool weights) {
    const int n = (int)p.w.size();
    std::vector<float> transformed;
    // Points at the gradient itself or at the transformed copy. Without reverse the decay added
    // below therefore stays in p.d and is carried on by the momentum; with reverse it disappears
    // with the copy.
    float *source = p.d.data();
    if (reverse != 0) {
        transformed.resize(n);
        mult_inverse_array_cpu(p.d.data(), transformed.data(), n, reverse, 1, 0, 1);
        source = transformed.data();
    }
    // The decay is multiplied by batch and loss scale because the step divides by both. With loss
    // scale 2 the caller passes 0.1 * 0.5 / 2 = 0.025; the decay term is 0.01 * 2 * 2 = 0.04 of
    // the weight, and 0.025 / 2 * 0.04 = 0.0005, the same as 0.05 * 0.01 unscaled.
    if (weights)
        for (int i = 0; i < n; ++i) source[i] += -decay * batch * loss_scale * p.w[i];
    for (int i = 0; i < n; ++i) p.w[i] += rate / batch * source[i];
    // Momentum scales the untransformed gradient, after the step has used it, and what remains is
    // the start of the next accumulation.
    for (float &x : p.d) x *= momentum;
}

// Unlike sgd, the decay here applies to every parameter passed in, biases and scales included, and
// carries no loss scale factor.
void adam(Param &p, int batch, float rate, float decay, float B1, float B2, float eps, int t) {
    const int n = (int)p.w.size();
    for (int i = 0; i < n; ++i) {
        p.m[i] *= B1;
        p.v[i] *= B2;
        p.d[i] += -decay * batch * p.w[i];
        p.m[i] += (1 - B1) * p.d[i];
        // The gradient is squared in place, so the first moment has to read it before this line
        // and the second moment after it.
        p.d[i] = p.d[i] * p.d[i];
        p.v[i] += (1 - B2) * p.d[i];
    }
    adam_cpu(n, p.w.data(), p.m.data(), p.v.data(), B1, B2, rate, eps, t);
    // Nothing is carried over in the gradient, since the moments hold the history; the device
    // gradient is expected to be zero too.
    std::fill(p.d.begin(), p.d.end(), 0.f);
}

// Picks the transform from the case's flags, with stretch_sway as the fallback when the other
// three are unset. Callers pass separate source and destination buffers. Reverse is 1 for the
// gradient and 0 for the updated weights.
void transform(const UpdateCase &c, const std::vector<float> &src, std::vector<float> &dst, int n, int size,
               int reverse, float angle) {
    const int nw = (int)src.size();
    if (c.rotate) rotate_weights_cpu(src.data(), dst.data(), nw, n, size, reverse);
    else if (c.sway) sway_and_flip_weights_cpu(src.data(), dst.data(), nw, n, size, (int)angle, reverse);
    else if (c.stretch) stretch_weights_cpu(src.data(), dst.data(), nw, n, size, 0, reverse);
    else stretch_sway_flip_weights_cpu(src.data(), dst.data(), nw, n, size, (int)angle, reverse);
}

TEST_F(ConvGpuUpdate, DeviceUpdateMatchesTheHostComposition) {
    const UpdateCase cases[] = {
        {.name = "sgd_loss_scale_2", .loss_scale = 2},
        {.name = "batchnorm_scales", .batch_normalize = 1},
        {.name = "reverse", .reverse = 0.5f},
        {.name = "grad_centr", .batch_normalize = 1, .grad_centr = 1},
        {.name = "adam", .batch_normalize = 1, .adam = 1},
        {.name = "clip", .clip = 0.05f},
        {.name = "rotate", .deform = 1, .rotate = 1},
        {.name = "sway", .deform = 1, .sway = 1},
        {.name = "stretch", .deform = 1, .stretch = 1},
        {.name = "stretch_sway", .deform = 1, .stretch_sway = 1},
    };
    // 4 filters of 32 channels give 128 kernels, a multiple of both 4 and 8, so each deform mode
    // accepts the layer.
    const int n = 4, c = 32, size = 3, batch = 2;
    const float rate = 0.1f, momentum = 0.9f, decay = 0.01f;
    for (const UpdateCase &k : cases) {
        SCOPED_TRACE(k.name);
        testing::internal::CaptureStderr();
        layer l = make_convolutional_layer(batch, 1, 4, 4, c, n, 1, size, 1, 1, 1, 1, LEAKY, k.batch_normalize, 0, 0,
                                           k.adam, 0, 0, 0, nullptr, 0, k.deform, 1);
        testing::internal::GetCapturedStderr();
        l.grad_centr = k.grad_centr;
        l.rotate = k.rotate, l.sway = k.sway, l.stretch = k.stretch, l.stretch_sway = k.stretch_sway;
        l.angle = 15;
        l.reverse = k.reverse;
        l.clip = k.clip;
        // Makes the effective rate 0.1 * 0.5 = 0.05 at loss scale 1, so an update that left this
        // factor out would step twice as far.
        l.learning_rate_scale = 0.5f;
        l.B1 = 0.9f, l.B2 = 0.999f, l.eps = 1e-6f, l.adam_step = 3;
        const size_t nw = (size_t)l.nweights;
        // Each array has its own seed, so swapped buffers would show up. Second moments are drawn
        // from zero upwards because Adam takes their square root.
        Param w{random_floats(nw, -0.5f, 0.5f, 1), random_floats(nw, -1, 1, 2), random_floats(nw, -.1f, .1f, 3),
                random_floats(nw, 0, .01f, 4)};
        Param b{random_floats(n, -0.5f, 0.5f, 5), random_floats(n, -1, 1, 6), random_floats(n, -.1f, .1f, 7),
                random_floats(n, 0, .01f, 8)};
        Param s{random_floats(n, 0.5f, 1.5f, 9), random_floats(n, -1, 1, 10), random_floats(n, -.1f, .1f, 11),
                random_floats(n, 0, .01f, 12)};
        cuda_push_array(l.weights_gpu, w.w.data(), nw);
        cuda_push_array(l.weight_updates_gpu, w.d.data(), nw);
        cuda_push_array(l.biases_gpu, b.w.data(), n);
        cuda_push_array(l.bias_updates_gpu, b.d.data(), n);
        if (k.batch_normalize) {
            cuda_push_array(l.scales_gpu, s.w.data(), n);
            cuda_push_array(l.scale_updates_gpu, s.d.data(), n);
        }
        // Scale moments are pushed without checking batch_normalize, so a case that sets adam must
        // set batch_normalize as well.
        if (k.adam) {
            cuda_push_array(l.m_gpu, w.m.data(), nw), cuda_push_array(l.v_gpu, w.v.data(), nw);
            cuda_push_array(l.bias_m_gpu, b.m.data(), n), cuda_push_array(l.bias_v_gpu, b.v.data(), n);
            cuda_push_array(l.scale_m_gpu, s.m.data(), n), cuda_push_array(l.scale_v_gpu, s.v.data(), n);
        }
        // The device changes its own copies; the host vectors still hold the starting values and
        // are stepped separately below.
        update_convolutional_layer_gpu(l, batch, rate, momentum, decay, k.loss_scale);

        std::vector<float> scratch(nw);
        // The deformed gradient is brought back to the base orientation before the step, going
        // through scratch because the transform can't write over its source.
        if (k.deform) {
            transform(k, w.d, scratch, n, size, 1, l.angle);
            reduce_and_expand_array_cpu(scratch.data(), w.d.data(), (int)nw, 4);
        }
        const float step = rate * l.learning_rate_scale / k.loss_scale;
        // Centralization touches the weight gradient alone and comes before the decay is added, so
        // the decay isn't centred away.
        if (k.grad_centr) gradient_centralization_cpu(size, size, c, n, w.d.data());
        std::vector<Param *> params = {&w, &b};
        if (k.batch_normalize) params.push_back(&s);
        for (Param *p : params) {
            if (k.adam) adam(*p, batch, step, decay, l.B1, l.B2, l.eps, l.adam_step);
            else sgd(*p, batch, step, momentum, decay, k.loss_scale, p == &w ? k.reverse : 0, p == &w);
        }
        // The stepped weights are expanded and deformed again, so this must follow the parameter
        // loop.
        if (k.deform) {
            expand_array_cpu(w.w.data(), scratch.data(), (int)nw, 4);
            transform(k, scratch, w.w, n, size, 0, l.angle);
        }
        // Clipping comes last and covers the weights only, bounding the values that the transform
        // produced.
        if (k.clip != 0) constrain_cpu((int)nw, k.clip, w.w.data());

        EXPECT_TRUE(qxt::arrays_match("weights", w.w, pulled(l.weights_gpu, nw), 1e-5f));
        EXPECT_TRUE(qxt::arrays_match("weight gradient", w.d, pulled(l.weight_updates_gpu, nw), 1e-5f));
        EXPECT_TRUE(qxt::arrays_match("biases", b.w, pulled(l.biases_gpu, n), 1e-5f));
        if (k.batch_normalize) {
            EXPECT_TRUE(qxt::arrays_match("scales", s.w, pulled(l.scales_gpu, n), 1e-5f));
        }
        if (k.adam) {
            EXPECT_TRUE(qxt::arrays_match("moment", w.m, pulled(l.m_gpu, nw), 1e-5f));
        }
        free_conv(l);
    }
}

using ConvGpuUpdateDeathTest = ConvGpuUpdate;

// The deform transforms work on whole stages of kernels: 3 filters of 3 channels (9 kernels) cannot be split.
TEST_F(ConvGpuUpdateDeathTest, DeformNeedsWholeStagesOfKernels) {
    current_gpu_index.store(-1);
    // 3 * 3 = 9 kernels leave a remainder of 1 when divided by 4. The exit happens in a child
    // process, so the test itself continues.
    EXPECT_EXIT(make_convolutional_layer(1, 1, 4, 4, 3, 3, 1, 3, 1, 1, 1, 1, LEAKY, 0, 0, 0, 0, 0, 0, 0, nullptr, 0,
                                         1, 1),
                testing::ExitedWithCode(1), "multiple of 4");
    // 12 passes the multiple-of-4 rule but leaves 4 when divided by 8, which isolates the stricter
    // stretch_sway check.
    EXPECT_EXIT(check_deform_kernels(12, 1), testing::ExitedWithCode(1), "stretch_sway needs .* multiple of 8");
}

}  // namespace qxt_layers_convolutional_test_conv_gpu_update
}  // namespace
#endif
