// Locally connected layer: sizes, initial weights, forward per location, backward and update.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "layers/local_layer.h"
#include "test_conv_util.h"

namespace {
namespace qxt_layers_test_local {

using namespace convtest;

// Checks the locally connected layer, in which every output position has its own filters and bias,
// against calculations made independently of it. The tests build a small layer, overwrite its
// weights and biases with known or seeded random values, run forward, and compare the result with
// a direct loop, with an inner-product identity or with finite differences. Backward always
// follows a forward on the same input, after the test has filled delta. This helper captures and
// drops what the constructor prints, so the death tests call the constructor directly: they need
// to match its message.
layer build(int batch, int h, int w, int c, int n, int size, int stride, int pad, ACTIVATION a) {
    CaptureStderr();
    layer l = make_local_layer(batch, h, w, c, n, size, stride, pad, a);
    GetCapturedStderr();
    return l;
}

TEST(LocalLayer, SizesAndInitialWeights) {
    struct Case {
        // Here pad acts as a switch for keeping the size, not as a pixel count: size 5 with pad 1
        // keeps 7 at 7, where one pixel on each side would give 7 + 2 - 5 + 1 = 5. With pad 0, 5
        // shrinks to 5 - 3 + 1 = 3.
        int hw, size, pad, out;
    } cases[] = {{5, 3, 0, 3}, {5, 3, 1, 5}, {7, 5, 1, 7}};
    for (const Case &c : cases) {
        OwnedLayer l(build(1, c.hw, c.hw, 2, 3, c.size, 1, c.pad, LINEAR));
        EXPECT_EQ(l->out_h, c.out);
        EXPECT_EQ(l->out_w, c.out);
        // Two input channels times three filters times the window area: 54 weights per location
        // for size 3, and 150 for size 5.
        const int per_location = 2 * 3 * c.size * c.size;
        bool location0 = false;
        // One nonzero value is enough, so the check does not depend on which random numbers were
        // drawn.
        for (int i = 0; i < per_location; ++i) location0 |= l->weights[i] != 0;
        EXPECT_TRUE(location0);
        // The constructor gives starting values only to the first location's filters; the weights
        // of the other locations start at exactly zero.
        for (int i = per_location; i < l->nweights; ++i) ASSERT_EQ(l->weights[i], 0.f);
    }
}

TEST(LocalLayer, ForwardPerLocationFilters) {
    // 4×4×2 input, size 3, pad 1 (same size), 2 filters: every location has its own weights and bias.
    OwnedLayer l(build(2, 4, 4, 2, 2, 3, 1, 1, LINEAR));
    auto w = random_vector(l->nweights, 1);
    std::copy(w.begin(), w.end(), l->weights);
    auto b = random_vector(l->outputs, 2);
    std::copy(b.begin(), b.end(), l->biases);
    auto x = random_vector(2 * 32, 3);
    forward_local_layer(l.l, make_state(x.data(), nullptr, nullptr, 0));
    // K is the weight count of one filter, 3 * 3 * 2, and L is the number of locations, 4 * 4.
    const int K = 18, L = 16;
    for (int img = 0; img < 2; ++img)
        for (int f = 0; f < 2; ++f)
            for (int y = 0; y < 4; ++y)
                for (int xx = 0; xx < 4; ++xx) {
                    const int j = y * 4 + xx;
                    // Biases are laid out in one plane of L values per filter and are shared by
                    // both images of the batch.
                    double sum = b[f * L + j];
                    for (int ch = 0; ch < 2; ++ch)
                        for (int ky = 0; ky < 3; ++ky)
                            for (int kx = 0; kx < 3; ++kx) {
                                const int iy = y + ky - 1, ix = xx + kx - 1;
                                // Window cells in the padding border count as zero, so they are
                                // skipped rather than read outside the image.
                                if (iy < 0 || iy >= 4 || ix < 0 || ix >= 4) continue;
                                const int k = (ch * 3 + ky) * 3 + kx;
                                // Weights are grouped by location first, then by filter, then by
                                // channel, row and column. Location 5, filter 1 therefore starts
                                // at 5 * 18 * 2 + 18 = 198.
                                sum += w[(size_t)j * K * 2 + f * K + k] * x[img * 32 + (ch * 4 + iy) * 4 + ix];
                            }
                    ASSERT_NEAR(l->output[img * 32 + f * L + j], sum, 1e-5) << img << " " << f << " " << j;
                }
}

TEST(LocalLayer, BackwardAdjointAccumulationAndUpdate) {
    OwnedLayer l(build(1, 5, 5, 2, 3, 3, 2, 1, LINEAR));
    auto w = random_vector(l->nweights, 11);
    std::copy(w.begin(), w.end(), l->weights);
    // With zero biases the output is purely linear in both the input and the weights, which the
    // two inner-product identities below depend on.
    std::fill(l->biases, l->biases + l->outputs, 0.f);
    auto x = random_vector(50, 12);
    auto d = random_vector(l->outputs, 13);
    forward_local_layer(l.l, make_state(x.data(), nullptr, nullptr, 1));
    const double lhs = dot(l->output, d.data(), d.size());
    std::copy(d.begin(), d.end(), l->delta);
    // Starting from 0.25 instead of zero shows that backward adds to the gradient already there;
    // the sum below subtracts the 0.25 again.
    std::vector<float> dx(50, 0.25f);
    backward_local_layer(l.l, make_state(x.data(), dx.data(), nullptr, 1));
    double rhs = 0;
    // For a linear map the output weighted by d must equal the input weighted by the gradient that
    // d sends back, so one number checks the whole input gradient.
    for (int i = 0; i < 50; ++i) rhs += (double)x[i] * (dx[i] - 0.25f);
    EXPECT_NEAR(lhs, rhs, 1e-4);
    // Weight gradient: ⟨d, ∂out/∂w⟩ equals the output itself for a linear layer without bias.
    const double wsum = dot(l->weight_updates, l->weights, l->nweights);
    EXPECT_NEAR(wsum, lhs, 1e-4);
    // A bias adds straight to its output and there is one image, so its update is just that
    // output's delta.
    for (int i = 0; i < l->outputs; ++i) EXPECT_FLOAT_EQ(l->bias_updates[i], d[i]);

    // Both values are saved first because the update changes the weight and clears its accumulated
    // gradient.
    const float w0 = l->weights[0], u0 = l->weight_updates[0];
    update_local_layer(l.l, 1, 0.5f, 0, 0);
    EXPECT_FLOAT_EQ(l->weights[0], w0 + 0.5f * u0);
    EXPECT_EQ(l->weight_updates[0], 0.f);
    EXPECT_EQ(l->bias_updates[0], 0.f);
}

// delta holds the negative gradient: after backward with delta = −g, the updates and the input gradient are the
// negative derivatives of L = ⟨output, g⟩; the special kinds go through their own routines.
TEST(LocalLayer, FiniteDifferences) {
    for (ACTIVATION a : {LOGISTIC, SWISH}) {
        SCOPED_TRACE(a);
        // Height 5 and width 4 differ so that swapped dimensions would show, and two images make
        // the weight and bias gradients sum over a batch.
        OwnedLayer l(build(2, 5, 4, 2, 2, 3, 2, 1, a));
        auto w = random_vector(l->nweights, 21, -.5f, .5f);
        std::copy(w.begin(), w.end(), l->weights);
        auto bias = random_vector(l->outputs, 22, -.2f, .2f);
        std::copy(bias.begin(), bias.end(), l->biases);
        auto x = random_vector((size_t)2 * l->inputs, 23);
        auto g = random_vector((size_t)2 * l->outputs, 24);
        forward_local_layer(l.l, make_state(x.data(), nullptr, nullptr, 1));
        for (size_t i = 0; i < g.size(); ++i) l->delta[i] = -g[i];
        std::vector<float> dx(x.size(), 0.f);
        backward_local_layer(l.l, make_state(x.data(), dx.data(), nullptr, 1));
        // The loss is recomputed from whatever x, the weights and the biases hold at the time of
        // the call, so a change made through the pointers passed below takes effect. Each call
        // overwrites the layer's output, which is why backward has already run.
        auto f = [&] {
            forward_local_layer(l.l, make_state(x.data(), nullptr, nullptr, 0));
            return dot(l->output, g.data(), g.size());
        };
        expect_negative_derivatives(x.data(), dx.data(), x.size(), 1, f, "input");
        expect_negative_derivatives(l->weights, l->weight_updates, l->nweights, 3, f, "weight");
        expect_negative_derivatives(l->biases, l->bias_updates, l->outputs, 1, f, "bias");
    }
}

TEST(LocalLayer, OnePixelFiltersScaleEachValue) {
    OwnedLayer l(build(1, 2, 3, 1, 1, 1, 1, 0, LINEAR));
    for (int i = 0; i < 6; ++i) {
        // A 1 x 1 filter on one channel leaves a single weight per location, so index i addresses
        // both the location and its weight. The third value gives 3 * 3 + 0.5 = 9.5.
        l->weights[i] = (float)(i + 1);
        l->biases[i] = 0.5f;
    }
    float x[6] = {1, 2, 3, 4, 5, 6};
    forward_local_layer(l.l, make_state(x, nullptr, nullptr, 0));
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(l->output[i], x[i] * (i + 1) + 0.5f);
}

TEST(LocalLayerDeath, UnrollingLargerThanTheBufferStops) {
    EXPECT_EXIT(make_local_layer(1, 5, 5, 1, 1, 3, 1, 2, LINEAR), ::testing::ExitedWithCode(1), "local layer");
}

// Sizes that would divide by zero or give no output position are refused before any arithmetic.
TEST(LocalLayerDeath, NonPositiveSizesStop) {
    const struct {
        int size, stride, pad;
    } cases[] = {{0, 1, 0}, {3, 0, 0}, {3, -1, 1}, {-2, 1, 0}, {3, 1, -1}};
    for (const auto &c : cases)
        EXPECT_EXIT(make_local_layer(1, 5, 5, 1, 1, c.size, c.stride, c.pad, LINEAR), ::testing::ExitedWithCode(1),
                    "must be positive")
            << c.size << " " << c.stride << " " << c.pad;
    // Each argument is acceptable alone, but a 3-wide window does not fit a 2-wide input without
    // padding: (2 - 3) / 1 + 1 = 0 positions. The expected message therefore differs from the one
    // above.
    EXPECT_EXIT(make_local_layer(1, 2, 2, 1, 1, 3, 1, 0, LINEAR), ::testing::ExitedWithCode(1), "local layer");
}

}  // namespace qxt_layers_test_local
}  // namespace
