// Bit-packed XNOR convolution on the host: the packed path against the float XNOR convolution (weights ±mean
// of their filter, inputs ±1, padding counting as −1 in the packed unrolling), for every image of the batch,
// and the float path wherever the packed path's assumptions do not hold.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "layers/convolutional/convolutional_layer.h"
#include "core/cpu_features.h"
#include "test_conv_util.h"

namespace {
namespace qxt_layers_convolutional_test_conv_xnor {

using namespace convtest;

layer build_xnor(const ConvShape &s) {
    CaptureStderr();
    CaptureStdout();
    layer l = make_convolutional_layer(s.batch, 1, s.h, s.w, s.c, s.n, 1, s.size, s.stride_x, s.stride_y,
                                       s.dilation, s.pad, LINEAR, 0, 0, 1, 0, 0, 0, 0, nullptr, 0, 0, 0);
    GetCapturedStdout();
    GetCapturedStderr();
    return l;
}

// The float XNOR convolution with a chosen value for pixels outside the image (0 for the float path, −1 for
// the packed path, whose padding bits are clear).
std::vector<float> xnor_reference(const ConvShape &s, const std::vector<float> &x, const float *weights,
                                  float outside) {
    const int per = s.c * s.size * s.size;
    std::vector<float> bw((size_t)s.n * per);
    for (int f = 0; f < s.n; ++f) {
        float mean = 0;
        for (int i = 0; i < per; ++i) mean += std::fabs(weights[f * per + i]);
        mean /= per;
        for (int i = 0; i < per; ++i) bw[f * per + i] = weights[f * per + i] > 0 ? mean : -mean;
    }
    const int p = s.pad * s.dilation;
    const int ph = s.h + 2 * p, pw = s.w + 2 * p;
    std::vector<float> padded((size_t)s.batch * s.c * ph * pw, outside);
    for (int b = 0; b < s.batch; ++b)
        for (int c = 0; c < s.c; ++c)
            for (int y = 0; y < s.h; ++y)
                for (int xx = 0; xx < s.w; ++xx) {
                    const float v = x[(((size_t)b * s.c + c) * s.h + y) * s.w + xx];
                    padded[(((size_t)b * s.c + c) * ph + y + p) * pw + xx + p] = v > 0 ? 1.f : -1.f;
                }
    ConvShape e = s;
    e.h = ph;
    e.w = pw;
    e.pad = 0;
    e.groups = 1;
    return direct_convolution(e, padded.data(), bw.data());
}

struct XnorCase {
    ConvShape s;
    bool packed;  // whether the bit-packed path serves it
};

TEST(ConvXnorPacked, MatchesTheFloatXnorConvolution) {
    if (!cpu_has_fma_avx2()) GTEST_SKIP() << "the packed path needs FMA and AVX2";
    const XnorCase cases[] = {
        // batch c h w n groups size sx sy dil pad
        {{3, 32, 5, 6, 4, 1, 3, 1, 1, 1, 1}, true},   // 32-channel words, same-size 3×3
        {{3, 64, 6, 5, 3, 1, 1, 1, 1, 1, 0}, true},   // 32-channel words, 1×1
        {{2, 32, 7, 7, 2, 1, 3, 2, 2, 1, 0}, true},   // 32-channel words, stride 2, no padding
        {{3, 3, 6, 7, 5, 1, 3, 1, 1, 1, 1}, true},    // bit unrolling: same-size 3×3
        {{2, 3, 7, 7, 2, 1, 3, 2, 2, 1, 1}, false},   // bit unrolling cannot stride
        {{2, 32, 8, 8, 2, 1, 3, 2, 1, 1, 1}, false},  // unequal strides
        {{2, 32, 9, 9, 2, 1, 3, 1, 1, 2, 1}, false},  // dilation
    };
    for (const XnorCase &c : cases) {
        const ConvShape &s = c.s;
        SCOPED_TRACE(testing::Message() << "c" << s.c << " size" << s.size << " sx" << s.stride_x << " sy"
                                        << s.stride_y << " d" << s.dilation << " p" << s.pad);
        OwnedLayer l(build_xnor(s));
        binary_align_weights(&l.l);
        EXPECT_EQ(xnor_bit_path_usable(l.l), c.packed);
        std::vector<float> w(l->weights, l->weights + l->nweights);
        auto x = random_vector((size_t)s.batch * l->inputs, 5);
        x[1] = 0;  // zero is negative for both paths
        std::vector<float> ws(l->workspace_size / sizeof(float) + 1);
        std::fill(l->output, l->output + (size_t)l->outputs * s.batch, 99.f);
        forward_convolutional_layer(l.l, make_state(x.data(), nullptr, ws.data(), 0));
        // Padding is −1 in the packed unrolling and 0 in the float one; both agree without padding.
        auto expect = xnor_reference(s, x, w.data(), c.packed ? -1.f : 0.f);
        ASSERT_EQ(expect.size(), (size_t)l->outputs * s.batch);
        for (size_t i = 0; i < expect.size(); ++i)
            ASSERT_NEAR(l->output[i], expect[i], 1e-4f * (1 + std::fabs(expect[i]))) << i;
        for (int i = 0; i < l->nweights; ++i) ASSERT_EQ(l->weights[i], w[i]);
    }
}

TEST(ConvXnorPacked, EachImageEqualsItsBatchOfOne) {
    if (!cpu_has_fma_avx2()) GTEST_SKIP() << "the packed path needs FMA and AVX2";
    const ConvShape s3{3, 32, 5, 5, 4, 1, 3, 1, 1, 1, 1};
    OwnedLayer l3(build_xnor(s3));
    ConvShape s1 = s3;
    s1.batch = 1;
    OwnedLayer l1(build_xnor(s1));
    std::copy(l3->weights, l3->weights + l3->nweights, l1->weights);
    binary_align_weights(&l3.l);
    binary_align_weights(&l1.l);
    auto x = random_vector((size_t)3 * l3->inputs, 9);
    std::vector<float> ws(l3->workspace_size / sizeof(float) + 1);
    forward_convolutional_layer(l3.l, make_state(x.data(), nullptr, ws.data(), 0));
    for (int b = 0; b < 3; ++b) {
        forward_convolutional_layer(l1.l, make_state(x.data() + (size_t)b * l1->inputs, nullptr, ws.data(), 0));
        for (int i = 0; i < l1->outputs; ++i) ASSERT_EQ(l3->output[(size_t)b * l3->outputs + i], l1->output[i]) << "image " << b << " at " << i;
    }
}

TEST(ConvXnorPacked, WithoutAvx2TheFloatPathServes) {
    const ConvShape s{2, 32, 5, 5, 3, 1, 3, 1, 1, 1, 1};
    OwnedLayer l(build_xnor(s));
    binary_align_weights(&l.l);
    force_cpu_features(-1, 0, -1);
    EXPECT_FALSE(xnor_bit_path_usable(l.l));
    std::vector<float> w(l->weights, l->weights + l->nweights);
    auto x = random_vector((size_t)s.batch * l->inputs, 13);
    std::vector<float> ws(l->workspace_size / sizeof(float) + 1);
    forward_convolutional_layer(l.l, make_state(x.data(), nullptr, ws.data(), 0));
    force_cpu_features(-1, -1, -1);
    auto expect = xnor_reference(s, x, w.data(), 0.f);
    for (size_t i = 0; i < expect.size(); ++i) ASSERT_NEAR(l->output[i], expect[i], 1e-4f) << i;
}

TEST(ConvXnorPacked, AlignedWeightsLayout) {
    // K = 27 (c 3): rows of new_lda = 256 bits, one bit per binarized weight, set for positive weights.
    const ConvShape s{1, 3, 4, 4, 2, 1, 3, 1, 1, 1, 1};
    OwnedLayer l(build_xnor(s));
    binary_align_weights(&l.l);
    EXPECT_EQ(l->new_lda, 256);
    EXPECT_EQ(l->align_weights_size, 256 * 2 / 8 + 1);
    EXPECT_EQ(l->bit_input_size, l->bit_align * 27);
    for (int f = 0; f < 2; ++f) {
        float mean = 0;
        for (int i = 0; i < 27; ++i) {
            EXPECT_EQ(get_packed_bit(l->align_bit_weights, (size_t)f * 256 + i), l->weights[f * 27 + i] > 0 ? 1 : 0);
            mean += std::fabs(l->weights[f * 27 + i]);
        }
        EXPECT_NEAR(l->mean_arr[f], mean / 27, 1e-6f);
        for (int i = 27; i < 256; ++i) ASSERT_EQ(get_packed_bit(l->align_bit_weights, (size_t)f * 256 + i), 0);
    }
}

}  // namespace qxt_layers_convolutional_test_conv_xnor
}  // namespace
