// Shortcut layer and the weighted multi-input sums: worked values of the weight kinds and normalizations,
// unequal channel counts, gradients, weight update, resize and refused shapes.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "layers/layer_common.h"
#include "layers/shortcut_layer.h"
#include "layers/shortcut_fixture.h"
#include "math/shortcut_sums.h"
#include "test_layer_fixtures.h"
#include "core/utils.h"

namespace {
namespace qxt_layers_test_shortcut_layer {

using qxt::make_shortcut;

// One addition per value gives 52 * 52 * 128 = 346112 operations, or 0.000346 billion. Weights
// double that for one extra input. A layer without weights has nothing to learn, so its update
// stays null.
TEST(ShortcutLayer, SizesWeightsAndOperationCount) {
    qxt::FakeNet fake;
    fake.add(52, 52, 128, 1, 1);
    layer plain = make_shortcut(fake, {0}, 52, 52, 128, WEIGHTS_NONE, NORMALIZATION_NONE, LINEAR, 1);
    EXPECT_NEAR(plain.bflops, 0.000346, 1e-6);
    EXPECT_EQ(plain.nweights, 0);
    EXPECT_EQ(plain.update, nullptr);
    layer feature = make_shortcut(fake, {0}, 52, 52, 128, WEIGHTS_PER_FEATURE, NORMALIZATION_NONE, LINEAR, 1);
    // One weight for the layer's own input plus one for the single from layer. Both start at 1, so
    // a new weighted layer without normalization gives the plain sum.
    EXPECT_EQ(feature.nweights, 2);
    EXPECT_EQ(feature.weights[0], 1.f);
    EXPECT_EQ(feature.weights[1], 1.f);
    EXPECT_NEAR(feature.bflops, 2 * 0.000346, 2e-6);
    free_layer(plain);
    free_layer(feature);
    qxt::FakeNet wide;
    wide.add(2, 2, 256, 1, 1);
    wide.add(2, 2, 256, 1, 2);
    layer channel = make_shortcut(wide, {0, 1}, 2, 2, 256, WEIGHTS_PER_CHANNEL, NORMALIZATION_NONE, LINEAR, 1);
    // Per-channel weights come as one group of 256 for each summed input: the layer's own and two
    // from layers, so 3 * 256 = 768.
    EXPECT_EQ(channel.nweights, 768);
    free_layer(channel);
}

TEST(ShortcutLayer, TableLineListsTheFromLayersKindsAndOutput) {
    qxt::FakeNet fake;
    fake.add(52, 52, 128, 1, 1);
    fake.add(52, 52, 128, 1, 2);
    // The line is printed while the layer is built, so capturing has to start before the
    // constructor runs. The weight type and the normalization appear as their numbers.
    testing::internal::CaptureStderr();
    layer l = make_shortcut(fake, {0, 1}, 52, 52, 128, WEIGHTS_PER_FEATURE, NORMALIZATION_SOFTMAX, LINEAR, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Shortcut Layer: 0, 1,  wt = 1, wn = 2, outputs:  52 x  52 x 128 0.001 BF\n");
    free_layer(l);
}

TEST(ShortcutLayer, WeightedSumsOfOneExtraInput) {
    struct Case {
        int normalization;
        float w0, w1;
        float expect_in, expect_add;  // the effective weight of each term
    };
    // Both normalizations add 0.0001 to the divisor. Relu with 1 and 1 gives 1 / (2 + 0.0001).
    // Softmax with 0 and log 3 subtracts log 3 first, so the exponentials are 1/3 and 1; dividing
    // by 4/3 + 0.0001 gives 1 / 4.0003 and 3 / 4.0003.
    const Case cases[] = {
        {NORMALIZATION_NONE, 1, 1, 1, 1},
        {NORMALIZATION_NONE, 2, -3, 2, -3},
        {NORMALIZATION_RELU, 1, 1, 1 / 2.0001f, 1 / 2.0001f},
        {NORMALIZATION_RELU, -1, 0, 0, 0},  // every weight at or below 0: the output is 0
        {NORMALIZATION_SOFTMAX, 1, 1, 1 / 2.0001f, 1 / 2.0001f},  // 0.499975
        {NORMALIZATION_SOFTMAX, 0, std::log(3.f), 1 / 4.0003f, 3 / 4.0003f},  // max subtracted first
    };
    for (const Case &c : cases) {
        qxt::FakeNet fake;
        fake.add(3, 2, 2, 2, 1);
        layer l = make_shortcut(fake, {0}, 3, 2, 2, WEIGHTS_PER_FEATURE, c.normalization, LINEAR, 2);
        // Replaces the starting weights of 1; the forward pass normalizes these raw values itself,
        // so the array holds what is learned and not the effective weights.
        l.weights[0] = c.w0;
        l.weights[1] = c.w1;
        auto x = qxt::random_values(24, 5);
        network_state s = qxt::host_state(x.data(), nullptr, 1, fake.net());
        l.forward(l, s);
        for (int i = 0; i < 24; ++i)
            ASSERT_NEAR(l.output[i], c.expect_in * x[static_cast<std::size_t>(i)] +
                                         c.expect_add * fake.outputs[0][static_cast<std::size_t>(i)], 1e-5f)
                << c.normalization << " " << i;
        free_layer(l);
    }
}

TEST(ShortcutLayer, PerChannelWeightsPickTheChannelsWeightOfEachGroup) {
    qxt::FakeNet fake;
    fake.add(2, 1, 2, 2, 1);
    layer l = make_shortcut(fake, {0}, 2, 1, 2, WEIGHTS_PER_CHANNEL, NORMALIZATION_NONE, LINEAR, 2);
    const float w[] = {2, 3, 5, 7};  // own input: channel 0, channel 1; extra input: channel 0, channel 1
    std::copy(w, w + 4, l.weights);
    auto x = qxt::random_values(8, 5);
    network_state s = qxt::host_state(x.data(), nullptr, 1, fake.net());
    l.forward(l, s);
    for (int i = 0; i < 8; ++i) {
        // An image has 4 values, 2 per channel. For i = 6 the offset is 6 % 4 = 2 and the channel
        // 2 / 2 = 1, so the weights are w[1] = 3 for the own input and w[3] = 7 for the extra one.
        const int channel = (i % 4) / 2;
        ASSERT_FLOAT_EQ(l.output[i], w[channel] * x[static_cast<std::size_t>(i)] +
                                         w[2 + channel] * fake.outputs[0][static_cast<std::size_t>(i)]);
    }
    free_layer(l);
}

TEST(ShortcutLayer, SmallerExtraInputAddsOnlyAtLeadingOffsetsOfEachImage) {
    qxt::FakeNet fake;
    fake.add(2, 2, 1, 2, 1);  // 4 values per image into 12
    fake.add(2, 2, 5, 2, 2);  // 20 values per image, cut at 12
    layer l = make_shortcut(fake, {0, 1}, 2, 2, 3, WEIGHTS_NONE, NORMALIZATION_NONE, LINEAR, 2);
    auto x = qxt::random_values(24, 3);
    network_state s = qxt::host_state(x.data(), nullptr, 1, fake.net());
    l.forward(l, s);
    for (int b = 0; b < 2; ++b)
        for (int i = 0; i < 12; ++i) {
            // Each array steps from image to image by its own size, not by the layer's 12. For b =
            // 1 and i = 3 the own input is read at 15, the wide layer at 23 and the narrow one at
            // 7.
            float expect = x[static_cast<std::size_t>(b * 12 + i)] + fake.outputs[1][static_cast<std::size_t>(b * 20 + i)];
            // The narrow layer has one channel of 2 x 2, so it reaches offsets 0 to 3, which is
            // channel 0 of the output; the other two channels get nothing from it.
            if (i < 4) expect += fake.outputs[0][static_cast<std::size_t>(b * 4 + i)];
            ASSERT_FLOAT_EQ(l.output[b * 12 + i], expect) << b << " " << i;
        }
    qxt::expect_input_gradient_matches(l, x, fake.net());
    free_layer(l);
}

TEST(ShortcutLayer, GradientsMatchFiniteDifferences) {
    struct Case {
        int weights_type, normalization;
        ACTIVATION activation;
    };
    // The effective weights depend on the weights alone, not on the inputs, so gradients of the
    // inputs can be checked under normalization too. Weight gradients have their own test without
    // it.
    const Case cases[] = {
        {WEIGHTS_NONE, NORMALIZATION_NONE, LINEAR},      {WEIGHTS_NONE, NORMALIZATION_NONE, LOGISTIC},
        {WEIGHTS_NONE, NORMALIZATION_NONE, SWISH},       {WEIGHTS_NONE, NORMALIZATION_NONE, MISH},
        {WEIGHTS_NONE, NORMALIZATION_NONE, HARD_MISH},   {WEIGHTS_PER_FEATURE, NORMALIZATION_RELU, LINEAR},
        {WEIGHTS_PER_CHANNEL, NORMALIZATION_SOFTMAX, TANH},
    };
    for (const Case &c : cases) {
        qxt::FakeNet fake;
        fake.add(3, 2, 2, 2, 1);
        fake.add(3, 2, 2, 2, 2);
        layer l = make_shortcut(fake, {0, 1}, 3, 2, 2, c.weights_type, c.normalization, c.activation, 2);
        // Gives 0.5, 0.75, 1, 0.5 and so on: unequal, so that mixed-up weights show, and positive,
        // so that relu normalization does not drop a term.
        for (int i = 0; i < l.nweights; ++i) l.weights[i] = 0.5f + 0.25f * static_cast<float>(i % 3);
        auto x = qxt::random_values(24, 8);
        const network net = fake.net();
        qxt::expect_input_gradient_matches(l, x, net);
        qxt::expect_backward_adds(l, x, net);
        // The gradient of a "from" layer's output.
        network_state s = qxt::host_state(x.data(), nullptr, 1, net);
        const auto r = qxt::random_values(24, 21);
        // The checks above ran backward passes that add into this array; without clearing, their
        // share would be counted in the gradient compared below.
        std::fill(fake.deltas[1].begin(), fake.deltas[1].end(), 0.f);
        qxt::input_gradient(l, s, 24, r);
        // Copied out because the check below receives it as the expected result, while
        // fake.deltas[1] stays open to further backward passes.
        const std::vector<float> from_grad = fake.deltas[1];
        qxt::expect_gradient_matches(l, s, fake.outputs[1].data(), 24, r, from_grad);
        free_layer(l);
    }
}

// The forward on the threads (the plain sum activated chunk by chunk, the weighted sums in chunks) against the
// whole-array steps: the sum of shortcut_multilayer_cpu on one thread, then the layer's activation over the whole
// output; bit for bit on every thread count.
TEST(ShortcutLayer, ThreadedForwardMatchesSumThenActivation) {
    struct Case {
        int w, h, c, batch, weights_type, normalization;
        ACTIVATION activation;
    };
    // The first case sums 61 * 47 * 9 * 3 = 77409 values, which 8 threads cannot share evenly, so
    // uneven chunks are covered. The last has 128 * 128 * 65 = 1064960 floats, about 4 MiB.
    const Case cases[] = {
        {61, 47, 9, 3, WEIGHTS_NONE, NORMALIZATION_NONE, MISH},   {61, 47, 9, 2, WEIGHTS_NONE, NORMALIZATION_NONE, LEAKY},
        {33, 21, 5, 2, WEIGHTS_NONE, NORMALIZATION_NONE, SWISH},  {33, 21, 5, 2, WEIGHTS_NONE, NORMALIZATION_NONE, LINEAR},
        {40, 30, 8, 2, WEIGHTS_NONE, NORMALIZATION_NONE, NORMALIZE_CHANNELS},
        {45, 37, 6, 3, WEIGHTS_PER_CHANNEL, NORMALIZATION_SOFTMAX, LEAKY},
        {45, 37, 6, 2, WEIGHTS_PER_FEATURE, NORMALIZATION_RELU, MISH},
        // A linear sum large enough to be stored past the caches.
        {128, 128, 65, 1, WEIGHTS_NONE, NORMALIZATION_NONE, LINEAR},
    };
    // The thread count is a setting of the whole process, so it is saved here and put back after
    // the loops. The loop body uses EXPECT and not ASSERT, so a failed comparison does not skip
    // the restoring line.
    const int saved = omp_get_max_threads();
    for (const Case &c : cases)
        for (int threads : {1, 3, 8}) {
            qxt::FakeNet fake;
            fake.add(c.w, c.h, c.c, c.batch, 1);
            layer l = make_shortcut(fake, {0}, c.w, c.h, c.c, c.weights_type, c.normalization, c.activation, c.batch);
            for (int i = 0; i < l.nweights; ++i) l.weights[i] = 0.5f + 0.25f * static_cast<float>(i % 3);
            const auto x = qxt::random_values(static_cast<std::size_t>(l.outputs) * c.batch, 4, 0.05f, 1.f);
            const std::size_t n = x.size();
            // The whole-array steps on one thread.
            omp_set_num_threads(1);
            std::vector<float> want(n), want_keep(n);
            // Works from the tables the layer built for itself, sizes and from-layer outputs, but
            // writes to want, so the reference and the layer's own forward share their inputs and
            // not their result.
            shortcut_multilayer_cpu(static_cast<int>(n), l.outputs, c.batch, 1, l.input_sizes, l.layers_output,
                                    want.data(), x.data(), l.weights, l.nweights, l.weights_normalization);
            // Activates want in place and puts the values from before the activation into
            // want_keep, for the activations that need them again in the backward pass.
            activate_layer_output(want.data(), want_keep.data(), static_cast<int>(n), c.batch, l.out_c,
                                  l.out_w * l.out_h, c.activation);
            // Changed after the reference is complete, so that the thread count affects the
            // layer's forward alone.
            omp_set_num_threads(threads);
            network_state s = qxt::host_state(const_cast<float *>(x.data()), nullptr, 1, fake.net());
            l.forward(l, s);
            SCOPED_TRACE(testing::Message() << "activation " << c.activation << " weights " << c.weights_type
                                            << " threads " << threads);
            // Exact equality on purpose: how the work is split among threads must not change the
            // order of additions for a value or the formula used for it.
            EXPECT_EQ(std::vector<float>(l.output, l.output + n), want);
            // The array is null for activations that keep nothing, and then there is nothing to
            // compare.
            if (l.activation_input) {
                EXPECT_EQ(std::vector<float>(l.activation_input, l.activation_input + n), want_keep);
            }
            free_layer(l);
        }
    omp_set_num_threads(saved);
}

// The unweighted backward on the threads (the activation's derivative taken run by run) against the whole-array
// steps: the derivative over the whole gradient, then backward_shortcut_multilayer_cpu, on one thread; bit for
// bit on every thread count, also with a "from" layer of fewer channels.
TEST(ShortcutLayer, ThreadedBackwardMatchesGradientThenSums) {
    struct Case {
        int w, h, c, from_c, batch;
        ACTIVATION activation;
    };
    // Where from_c is smaller than c, the from layer receives gradient for its leading channels
    // alone: with 9 and 5 channels, the last 4 channels of each image add nothing to it.
    const Case cases[] = {{61, 47, 9, 9, 3, MISH},  {61, 47, 9, 5, 2, LEAKY},  {33, 21, 5, 5, 2, SWISH},
                          {33, 21, 5, 3, 2, LINEAR}, {40, 30, 4, 4, 2, LOGISTIC}};
    const int saved = omp_get_max_threads();
    for (const Case &c : cases)
        for (int threads : {1, 3, 8}) {
            qxt::FakeNet fake;
            fake.add(c.w, c.h, c.from_c, c.batch, 1);
            layer l = make_shortcut(fake, {0}, c.w, c.h, c.c, WEIGHTS_NONE, NORMALIZATION_NONE, c.activation, c.batch);
            const std::size_t n = static_cast<std::size_t>(l.outputs) * c.batch;
            const auto x = qxt::random_values(n, 4);
            network_state s = qxt::host_state(const_cast<float *>(x.data()), nullptr, 1, fake.net());
            omp_set_num_threads(1);
            // Has to come before the backward pass, since the activation's derivative is computed
            // from the output and the kept input that this pass leaves in the layer.
            l.forward(l, s);
            const auto grad = qxt::random_values(n, 5);
            const auto prev = qxt::random_values(n, 6);
            // The gradients already present in the previous and the from layer start at random
            // values instead of zero, so a pass that overwrites where it should add would show.
            const auto from_start = qxt::random_values(fake.deltas[0].size(), 7);
            // The whole-array steps.
            std::vector<float> g = grad, want_prev = prev, want_from = from_start;
            // Multiplies g by the activation's derivative. This must happen before the sums,
            // because the gradient handed to the inputs is the one in front of the activation.
            gradient_layer_output(l.output, l.activation_input, static_cast<int>(n), c.batch, l.out_c,
                                  l.out_w * l.out_h, c.activation, g.data());
            float *from_delta = want_from.data();
            // Null weights and a weight count of 0 select the plain sum, so the gradient goes on
            // unscaled and no weight updates are collected.
            backward_shortcut_multilayer_cpu(static_cast<int>(n), l.outputs, c.batch, 1, l.input_sizes, &from_delta,
                                             want_prev.data(), g.data(), nullptr, nullptr, 0, x.data(),
                                             l.layers_output, NORMALIZATION_NONE);
            omp_set_num_threads(threads);
            std::copy(grad.begin(), grad.end(), l.delta);
            std::copy(from_start.begin(), from_start.end(), fake.deltas[0].begin());
            std::vector<float> got_prev = prev;
            // The forward pass ran without a gradient array for the previous layer; the backward
            // pass needs one to add into, so it is attached here.
            s.delta = got_prev.data();
            l.backward(l, s);
            SCOPED_TRACE(testing::Message() << "activation " << c.activation << " threads " << threads);
            EXPECT_EQ(got_prev, want_prev);
            EXPECT_EQ(fake.deltas[0], want_from);
            free_layer(l);
        }
    omp_set_num_threads(saved);
}

TEST(ShortcutLayer, ChannelNormalisingActivationsUseTheirOwnRoutines) {
    for (ACTIVATION a : {NORMALIZE_CHANNELS, NORMALIZE_CHANNELS_SOFTMAX, NORMALIZE_CHANNELS_SOFTMAX_MAXVAL}) {
        qxt::FakeNet fake;
        fake.add(3, 2, 4, 2, 1);
        layer l = make_shortcut(fake, {0}, 3, 2, 4, WEIGHTS_NONE, NORMALIZATION_NONE, a, 2);
        // Two images of 3 x 2 x 4 give 48 values. The range of 0.1 to 1 keeps the layer's own
        // input positive.
        auto x = qxt::random_values(48, 2, 0.1f, 1.f);
        std::vector<float> grad(48, 0.f);
        SCOPED_TRACE(a);
        qxt::expect_channels_share_one(l, qxt::host_state(x.data(), grad.data(), 1, fake.net()), 48);
        free_layer(l);
    }
}

TEST(ShortcutLayer, UnnormalisedWeightGradientsMatchFiniteDifferences) {
    qxt::FakeNet fake;
    fake.add(2, 2, 3, 2, 1);
    // Two inputs with 3 channels give 6 weights. Normalization is left out because the host's
    // weight gradient lacks its derivative and would then not match finite differences.
    layer l = make_shortcut(fake, {0}, 2, 2, 3, WEIGHTS_PER_CHANNEL, NORMALIZATION_NONE, LINEAR, 2);
    auto x = qxt::random_values(24, 4);
    network_state s = qxt::host_state(x.data(), nullptr, 1, fake.net());
    const auto r = qxt::random_values(24, 6);
    qxt::input_gradient(l, s, 24, r);
    // Copied before the check, which varies l.weights in place and would otherwise compare against
    // an array the layer itself owns. The values come from a single pass over a new layer.
    const std::vector<float> analytic(l.weight_updates, l.weight_updates + l.nweights);
    qxt::expect_gradient_matches(l, s, l.weights, l.nweights, r, analytic);
    free_layer(l);
}

TEST(ShortcutSums, HostBackwardAddsWeightGradientsWithoutTheNormalisationDerivative) {
    // one item of 2 offsets, one extra input, one weight per input, relu normalisation with weights 1 and 3
    const float weights[] = {1, 3};
    float updates[] = {10, 20};  // accumulated into, never cleared
    const float in[] = {2, 5};
    float extra[] = {7, 11};
    float extra_delta[] = {0, 0};
    float *outputs[] = {extra};
    float *deltas[] = {extra_delta};
    const int sizes[] = {2};
    float delta_out[] = {1, 1};
    const float delta_in[] = {0.5f, 2};
    // The raw weights 1 and 3 sum to 4, so the effective ones are 1 / 4.0001 and 3 / 4.0001. They
    // scale what goes back to the inputs, about 0.25 and 0.75 of delta_in.
    backward_shortcut_multilayer_cpu(2, 2, 1, 1, sizes, deltas, delta_out, delta_in, weights, updates, 2, in, outputs,
                                     NORMALIZATION_RELU);
    const float w0 = 1 / 4.0001f, w1 = 3 / 4.0001f;
    EXPECT_FLOAT_EQ(delta_out[0], 1 + 0.5f * w0);
    EXPECT_FLOAT_EQ(delta_out[1], 1 + 2 * w0);
    EXPECT_FLOAT_EQ(extra_delta[0], 0.5f * w1);
    EXPECT_FLOAT_EQ(extra_delta[1], 2 * w1);
    // A weight's update grows by gradient times input, with no effective weight in it: 10 + 1 + 10
    // = 21 for the own input and 20 + 3.5 + 22 = 45.5 for the extra one.
    EXPECT_FLOAT_EQ(updates[0], 10 + 0.5f * 2 + 2 * 5);
    EXPECT_FLOAT_EQ(updates[1], 20 + 0.5f * 7 + 2 * 11);
}

TEST(ShortcutLayer, FromLayerWithoutGradientIsSkipped) {
    qxt::FakeNet fake;
    fake.add(2, 2, 2, 1, 1, false);
    layer l = make_shortcut(fake, {0}, 2, 2, 2, WEIGHTS_PER_FEATURE, NORMALIZATION_NONE, LINEAR, 1);
    auto x = qxt::random_values(8, 4);
    std::vector<float> grad(8, 0.f);
    network_state s = qxt::host_state(x.data(), grad.data(), 1, fake.net());
    l.forward(l, s);
    std::fill(l.delta, l.delta + 8, 1.f);
    l.backward(l, s);
    // A null gradient in the from layer must not stop the pass: the own input still gets its
    // share, which is 1 * 1 because the weights start at 1.
    EXPECT_EQ(grad, std::vector<float>(8, 1.f));
    free_layer(l);
}

TEST(ShortcutLayer, TablesFollowTheFromLayersCurrentArrays) {
    qxt::FakeNet fake;
    fake.add(2, 2, 2, 1, 1, false);  // built without a gradient, given one later (a frozen layer)
    layer l = make_shortcut(fake, {0}, 2, 2, 2, WEIGHTS_NONE, NORMALIZATION_NONE, LINEAR, 1);
    // Assigned after the shortcut was built with a null entry for this layer. The passes must
    // therefore read the pointer from the network they are given and not rely on the one seen at
    // building.
    fake.layers[0].delta = fake.deltas[0].data();
    auto x = qxt::random_values(8, 4);
    network_state s = qxt::host_state(x.data(), nullptr, 1, fake.net());
    l.forward(l, s);
    std::fill(l.delta, l.delta + 8, 3.f);
    // The state has no gradient array for the layer's own input, so the pass must also cope with
    // that and still hand the 3s to the from layer.
    l.backward(l, s);
    EXPECT_EQ(fake.deltas[0], std::vector<float>(8, 3.f));
    free_layer(l);
}

TEST(ShortcutLayer, HostUpdateAppliesDecayAndMomentum) {
    qxt::FakeNet fake;
    fake.add(1, 1, 1, 1, 1);
    layer l = make_shortcut(fake, {0}, 1, 1, 1, WEIGHTS_PER_FEATURE, NORMALIZATION_NONE, LINEAR, 1);
    l.weight_updates[0] = 4;
    l.weight_updates[1] = -2;
    // After the layer come the batch, learning rate, momentum and decay. The divisor is the batch
    // of 2 passed here, not the 1 the layer was built with. The weights end at 1.95 and 0.45, and
    // 3.42 is carried into the next step.
    l.update(l, 2, 0.5f, 0.9f, 0.1f);
    // updates -= 0.1 * 2 * w (w = 1): {3.8, -2.2}; w += 0.5 / 2 * updates; updates *= 0.9
    EXPECT_FLOAT_EQ(l.weights[0], 1 + 0.25f * 3.8f);
    EXPECT_FLOAT_EQ(l.weights[1], 1 + 0.25f * -2.2f);
    EXPECT_FLOAT_EQ(l.weight_updates[0], 3.8f * 0.9f);
    free_layer(l);
}

TEST(ShortcutLayer, ResizeThenForwardEqualsFreshBuild) {
    qxt::FakeNet fake;
    fake.add(4, 3, 2, 2, 1);
    layer l = make_shortcut(fake, {0}, 4, 3, 2, WEIGHTS_PER_CHANNEL, NORMALIZATION_SOFTMAX, SWISH, 2);
    // The from layer is resized first, because the shortcut's resize compares the new size with
    // the from layer it finds in the network.
    fake.resize(0, 6, 5, 2);
    network net = fake.net();
    resize_shortcut_layer(&l, 6, 5, &net);
    layer fresh = make_shortcut(fake, {0}, 6, 5, 2, WEIGHTS_PER_CHANNEL, NORMALIZATION_SOFTMAX, SWISH, 2);
    // Equal results also need equal weights. There are 2 * 2 = 4 of them whatever the width and
    // height, and both layers hold the starting value of 1.
    qxt::expect_same_forward(l, fresh, qxt::random_values(static_cast<std::size_t>(fresh.outputs) * 2, 4), net);
    fake.resize(0, 3, 3, 9);
    net = fake.net();
    // The from layer is now 3 x 3 while 6 x 5 is asked for. The exit happens in a child process,
    // so l is unchanged here and can still be freed.
    EXPECT_EXIT(resize_shortcut_layer(&l, 6, 5, &net), ::testing::ExitedWithCode(1), "from layer 0 is 3 x 3");
    free_layer(l);
    free_layer(fresh);
}

}  // namespace qxt_layers_test_shortcut_layer
}  // namespace

// ---- The device passes ------------------------------------------------------------------------------------------
#if QX_GPU_HOST
#include "gpu_layer_util.h"
#include "layers/layer_harness.h"
#include "network/network.h"

namespace {
namespace qxt_layers_test_shortcut_layer {

using qxt::LayerCase;

LayerCase device(LayerCase c) {
    c.gpu = true;
    return c;
}

const std::string kPoolA = "[maxpool]\nsize=2\nstride=1\n\n";
const std::string kPoolB = "[maxpool]\nsize=3\nstride=1\n\n";
// Layer 1 has one channel, layer 2 routes layer 0 back (two channels): a "from" layer with fewer channels.
const std::string kNarrowFrom = kPoolA + "[maxpool]\nmaxpool_depth=1\nout_channels=1\n\n[route]\nlayers=0\n\n";

const std::vector<LayerCase> &shortcut_gpu_cases() {
    // Negative from values count back from the shortcut. In plain_two_terms it is layer 2, so -2
    // is layer 0, added to layer 1. In three_terms it is layer 3, so -2 and -3 are layers 1 and 0,
    // added to layer 2.
    static const std::vector<LayerCase> cases = {
        device({"plain_two_terms", 3, 3, 2, kPoolA + kPoolB + "[shortcut]\nfrom=-2"}),
        device({"three_terms", 3, 2, 2, kPoolA + kPoolB + kPoolA + "[shortcut]\nfrom=-2,-3\nactivation=leaky"}),
        device({"narrow_from", 3, 3, 2, kNarrowFrom + "[shortcut]\nfrom=1"}),
        device({"swish", 2, 3, 2, kPoolA + kPoolB + "[shortcut]\nfrom=-2\nactivation=swish"}),
        device({"mish", 2, 3, 2, kPoolA + kPoolB + "[shortcut]\nfrom=-2\nactivation=mish"}),
    };
    return cases;
}

class ShortcutGpuKinds : public ::testing::TestWithParam<LayerCase> {};

TEST_P(ShortcutGpuKinds, DevicePassesMatchTheHostPasses) { qxt::expect_gpu_matches_cpu(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Inputs, ShortcutGpuKinds, ::testing::ValuesIn(shortcut_gpu_cases()),
                         [](const ::testing::TestParamInfo<LayerCase> &info) { return std::string(info.param.name); });

// Weighted sums: the device updates its weights by its own rule (clipped updates, no decay) from a gradient that
// carries the normalization's derivative, so the outputs and the gradients handed back are compared. The
// weights are set positive and apart from the device's relu floor (0.001), where host and device agree.
void set_weights(qxt::LayerHarness &h, const std::vector<float> &w) {
    // The cases put the shortcut last in the network text, so the last layer is the one with
    // weights.
    layer &l = h.net().layers[h.net().n - 1];
    // Repeats the list when there are more weights than values: per_channel with three inputs of
    // two channels has 6 weights, so the sixth is 0.7 again.
    for (int i = 0; i < l.nweights; ++i) l.weights[i] = w[static_cast<std::size_t>(i) % w.size()];
    // The device passes read their own copy of the weights, so changing the host array alone would
    // leave them at the old values. A host network has no such copy and skips this.
    if (l.weights_gpu) cuda_push_array(l.weights_gpu, l.weights, static_cast<std::size_t>(l.nweights));
}

TEST(ShortcutGpuLayer, WeightedSumsGiveTheHostsOutputsAndInputGradients) {
    const char *kinds[] = {"weights_type=per_feature",
                           "weights_type=per_channel",
                           "weights_type=per_feature\nweights_normalization=softmax",
                           "weights_type=per_channel\nweights_normalization=softmax",
                           "weights_type=per_feature\nweights_normalization=relu",
                           "weights_type=per_channel\nweights_normalization=avg_relu"};
    const std::vector<float> weights = {0.7f, 0.2f, 1.3f, 0.45f, 0.9f};
    for (const char *k : kinds) {
        SCOPED_TRACE(k);
        const LayerCase c{"weighted", 3, 3, 2, kPoolA + kPoolB + kPoolA + "[shortcut]\nfrom=-2,-3\n" + k};
        qxt::LayerHarness host(c), dev(c, true);
        // Both networks get the same weights before their step, since the passes inside step
        // already use them.
        set_weights(host, weights);
        set_weights(dev, weights);
        const qxt::StepResult h = host.step(), d = dev.step();
        EXPECT_TRUE(qxt::arrays_match("input delta", h.input_delta, d.input_delta, 1e-4f));
        // The comparison covers the layers in front of the shortcut too, because the weighted
        // gradients sent to layers 0 and 1 show up in their deltas.
        for (std::size_t i = 0; i < h.layers.size(); ++i) {
            EXPECT_TRUE(qxt::arrays_match("output", h.layers[i].output, d.layers[i].output, 1e-4f)) << i;
            EXPECT_TRUE(qxt::arrays_match("delta", h.layers[i].delta, d.layers[i].delta, 1e-4f)) << i;
        }
    }
}

// The device update: no decay, accumulated updates clipped to [-1, 1], rate scaled by learning_rate_scale and
// divided by the loss scale (worked values: rate = 0.5 * 2 / 2 / batch 2 = 0.25).
TEST(ShortcutGpuLayer, DeviceUpdateClipsAndAppliesNoDecay) {
    // Declared first, so it is destroyed last: the layer and its device arrays are gone before
    // this object ends.
    qxgpu::FreshDevice on;
    qxt::FakeNet fake;
    fake.add(1, 1, 1, 1, 1);
    qxgpu::DeviceLayer l(make_shortcut(fake, {0}, 1, 1, 1, WEIGHTS_PER_FEATURE, NORMALIZATION_NONE, LINEAR, 1));
    l->learning_rate_scale = 2;
    qxgpu::push(l->weights_gpu, {1.f, 2.f});
    qxgpu::push(l->weight_updates_gpu, {3.f, -0.5f});
    // The update 3 is clipped to 1 and -0.5 stays, so the weights move by 0.25 and -0.125. The
    // decay of 0.1 is passed although it must have no effect; momentum then leaves 0.9 and -0.45.
    update_shortcut_layer_gpu(l.l, 2, 0.5f, 0.9f, 0.1f, 2.f);
    EXPECT_EQ(qxgpu::pull(l->weights_gpu, 2), (std::vector<float>{1.f + 0.25f, 2.f - 0.125f}));
    EXPECT_EQ(qxgpu::pull(l->weight_updates_gpu, 2), (std::vector<float>{0.9f, -0.5f * 0.9f}));
}

// pull clips the updates and brings both arrays back; push sends the weights.
TEST(ShortcutGpuLayer, PushAndPullMoveTheWeights) {
    qxgpu::FreshDevice on;
    qxt::FakeNet fake;
    fake.add(2, 1, 1, 1, 1);
    qxgpu::DeviceLayer l(make_shortcut(fake, {0}, 2, 1, 1, WEIGHTS_PER_FEATURE, NORMALIZATION_NONE, LINEAR, 1));
    l->weights[0] = 0.25f;
    l->weights[1] = -4.f;
    push_shortcut_layer(l.l);
    qxgpu::push(l->weight_updates_gpu, {7.f, -0.5f});
    // Cleared on the host after the push, so that the values found after the pull can only have
    // come from the device.
    l->weights[0] = l->weights[1] = 0;
    pull_shortcut_layer(l.l);
    EXPECT_EQ(std::vector<float>(l->weights, l->weights + 2), (std::vector<float>{0.25f, -4.f}));
    // The update 7 lies outside the range and comes back as 1, while -0.5 is unchanged. The weight
    // -4 above shows that the clipping does not touch weights.
    EXPECT_EQ(std::vector<float>(l->weight_updates, l->weight_updates + 2), (std::vector<float>{1.f, -0.5f}));
}

// The device tables follow the "from" layer's current device arrays: replacing them (as a network's buffer
// step or resize does) changes what the next pass reads and where its gradient goes; a from layer without a
// device gradient takes none.
TEST(ShortcutGpuLayer, DeviceTablesFollowTheFromLayersCurrentArrays) {
    qxgpu::FreshDevice on;
    qxt::FakeNet fake;
    fake.add(2, 1, 1, 1, 1);
    qxgpu::DeviceLayer l(make_shortcut(fake, {0}, 2, 1, 1, WEIGHTS_NONE, NORMALIZATION_NONE, LINEAR, 1));
    gpu_twin::DeviceVector first(std::vector<float>{1.f, 2.f}), second(std::vector<float>{10.f, 20.f}),
        grad(std::vector<float>{0.f, 0.f}), in(std::vector<float>{0.5f, 0.25f}), dx(std::vector<float>{0.f, 0.f});
    network net = fake.net();
    // The from layer's device arrays are plain vectors set by hand, which lets the test exchange
    // them between two passes without resizing anything.
    net.layers[0].output_gpu = first.get();
    net.layers[0].delta_gpu = nullptr;
    network_state s = qxt::host_state(in.get(), dx.get(), 1, net);
    l->forward_gpu(l.l, s);
    // The sums of the own input and the first array: 0.5 + 1 and 0.25 + 2.
    EXPECT_EQ(qxgpu::pull(l->output_gpu, 2), (std::vector<float>{1.5f, 2.25f}));
    qxgpu::push(l->delta_gpu, {1.f, -1.f});
    l->backward_gpu(l.l, s);  // no device gradient in the from layer: skipped
    EXPECT_EQ(dx.pull(), (std::vector<float>{1.f, -1.f}));
    // The shortcut is not told of the exchange; it has to notice the new pointers through the
    // network in the state of the next pass.
    net.layers[0].output_gpu = second.get();
    net.layers[0].delta_gpu = grad.get();
    s = qxt::host_state(in.get(), dx.get(), 1, net);
    l->forward_gpu(l.l, s);
    EXPECT_EQ(qxgpu::pull(l->output_gpu, 2), (std::vector<float>{10.5f, 20.25f}));
    // The gradient pushed before the first backward is used again: the activation is linear, so
    // that pass left 1 and -1 in place.
    l->backward_gpu(l.l, s);
    EXPECT_EQ(grad.pull(), (std::vector<float>{1.f, -1.f}));
    // The vectors are declared after fake and so are destroyed before it; clearing the pointers
    // keeps the fake layers from pointing at freed device memory.
    net.layers[0].output_gpu = net.layers[0].delta_gpu = nullptr;
}

// Resizing a device network re-creates every device array at the new size and points the shortcut's tables at
// the resized from layers: the next passes match the host's over the resized host network. The reorg's output
// feeds the global pool, the scale-channels and the sam layer, whose gradients all add into it.
TEST(ShortcutGpuLayer, ResizedNetworkMatchesTheHost) {
    // After the resize to 8 x 6, layers 0, 2 and 3 are 8 x 6 x 2, with layer 1 halved to 4 x 3 x 2
    // in between. The route joins two of them to 8 x 6 x 4, and the reorg makes 4 x 3 x 16, which
    // the last two layers keep.
    const LayerCase c{"resized", 4, 4, 2,
                      "[maxpool]\nsize=2\nstride=1\n\n[maxpool]\nsize=2\nstride=2\n\n[upsample]\nstride=2\n\n"
                      "[shortcut]\nfrom=0\n\n[route]\nlayers=3,0\n\n[reorg3d]\nstride=2\n\n[avgpool]\n\n"
                      "[scale_channels]\nfrom=5\n\n[sam]\nfrom=5"};
    qxt::LayerHarness host(c), dev(c, true);
    // Both sides are even, so halving by the second pool and doubling by the upsample lead back to
    // 8 x 6 and the shortcut's two inputs still agree in size.
    for (qxt::LayerHarness *h : {&host, &dev}) resize_network(&h->net(), 8, 6);
    const layer &top = host.net().layers[host.net().n - 1];
    ASSERT_EQ(top.out_w * top.out_h * top.out_c, 4 * 3 * 16);
    // Two images of 8 x 6 x 2 as input; seed is the gradient placed at the top layer, 192 values
    // for each image.
    const std::vector<float> input = qxt::random_values(2 * 8 * 6 * 2, 31),
                             seed = qxt::random_values(static_cast<std::size_t>(top.outputs) * 2, 32);
    const qxgpu::NetworkPass h = qxgpu::run_network_pass(host.net(), input, seed, false);
    const qxgpu::NetworkPass d = qxgpu::run_network_pass(dev.net(), input, seed, true);
    EXPECT_TRUE(qxt::arrays_match("input delta", h.input_delta, d.input_delta, 1e-4f));
    for (std::size_t i = 0; i < h.outputs.size(); ++i) {
        EXPECT_TRUE(qxt::arrays_match("output", h.outputs[i], d.outputs[i], 1e-4f)) << "layer " << i;
        EXPECT_TRUE(qxt::arrays_match("delta", h.deltas[i], d.deltas[i], 1e-4f)) << "layer " << i;
    }
}

TEST(ShortcutGpuLayer, CpuPathMakesNoDeviceCall) {
    gpu_host::reset_for_tests();
    current_gpu_index.store(-1);
    // Read after the reset and after the index is set to -1, which selects the host, so that the
    // building of the layer is what the comparison measures.
    const unsigned long long before = gpu_host::runtime_calls();
    qxt::FakeNet fake;
    fake.add(2, 2, 2, 1, 1);
    // Per-channel weights, softmax normalization and mish together, so that the parts of the
    // constructor dealing with weights and kept activation inputs run as well.
    layer l = make_shortcut(fake, {0}, 2, 2, 2, WEIGHTS_PER_CHANNEL, NORMALIZATION_SOFTMAX, MISH, 1);
    EXPECT_EQ(gpu_host::runtime_calls(), before);
    EXPECT_EQ(l.forward_gpu, nullptr);
    EXPECT_EQ(l.layers_output_gpu, nullptr);
    free_layer(l);
}

}  // namespace qxt_layers_test_shortcut_layer
}  // namespace
#endif
