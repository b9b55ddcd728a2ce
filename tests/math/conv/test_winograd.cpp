// Winograd F(4x4, 3x3) against a direct convolution computed in double: within 1e-4 of the largest output
// magnitude on trained-like data (weights scaled as He initialisation, inputs after batch norm and leaky), on
// every kernel family, over ragged shapes and every epilogue, on one thread and on several; bit-identical over
// thread counts and between filters prepared and filters transformed on the call.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/cpu_features.h"
#include "math/conv/winograd.h"
#include "sanitized_rows.h"
#include "test_conv_util.h"

namespace {
namespace qxt_math_conv_test_winograd {

struct Shape {
    int M, C, H, W;
    const char *what;
};

const Shape kShapes[] = {
    {4, 3, 9, 7, "3-channel input, odd sizes"},
    {5, 2, 1, 1, "1x1 image: only the centre tap"},
    {3, 4, 1, 6, "one row"},
    {7, 5, 6, 1, "one column"},
    {17, 9, 4, 4, "exactly one tile"},
    {16, 24, 20, 21, "16 filters: the narrowest panels"},
    {64, 24, 9, 10, "64 filters: panels of 32"},
    {33, 20, 5, 5, "one tile and a one-pixel edge on both sides"},
    {49, 16, 10, 13, "M past one AVX-512 panel, W not a multiple of 4"},
    {25, 33, 14, 11, "M past one AVX2 panel, channels past a vector"},
    {9, 300, 6, 7, "deep: several depth blocks of the multiply"},
    {96, 64, 13, 13, "a detector's 13x13 head"},
    {64, 40, 13, 13, "16 tiles on panels of 32: the last rows in two register tiles of 8"},
    {64, 20, 28, 16, "28 tiles on panels of 32: a register tile of 12, then two of 8"},
    {1, 1, 3, 3, "a single filter and channel"},
    {8, 16, 35, 3, "many tile rows: several row blocks"},
    {40, 512, 13, 13, "large C: errors of 512 channels add up"},
    {8, 2048, 9, 9, "2048 channels"},
    {24, 40, 37, 45, "many tiles: block by block, the last block partial"},
    {70, 130, 33, 30, "many tiles, several panels and depth blocks"},
};

// Values of a trained layer's neighbourhood: He-scaled weights, inputs that went through batch norm and leaky.
struct Layer {
    std::vector<float> weights, input;
};

Layer make_layer(const Shape &s, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    Layer l;
    const float scale = std::sqrt(2.0f / (9.0f * s.C));
    l.weights.resize(static_cast<size_t>(s.M) * s.C * 9);
    for (float &w : l.weights) w = normal(gen) * scale;
    l.input.resize(static_cast<size_t>(s.C) * s.H * s.W);
    for (float &x : l.input) {
        const float z = normal(gen);
        x = z > 0 ? z : .1f * z;
    }
    return l;
}

// The convolution in double, without epilogue: 3x3, padding 1.
std::vector<double> direct(const Shape &s, const Layer &l) {
    const convtest::ConvShape shape{1, s.C, s.H, s.W, s.M, 1, 3, 1, 1, 1, 1};
    return convtest::direct_convolution_in_double(shape, l.input.data(), l.weights.data());
}

// A custom activation that marks what it was handed, so a missed or repeated segment shows.
void custom_double(float *values, int n, void *) {
    for (int i = 0; i < n; ++i) values[i] = 2.0f * values[i] - 1.0f;
}

struct Epilogue {
    bool scale, bias;
    FusedActivation activation;
    const char *what;
};

const Epilogue kEpilogues[] = {
    {false, false, FusedActivation::kNone, "none"},
    {true, true, FusedActivation::kLeaky, "batch norm folded, leaky"},
    {false, true, FusedActivation::kRelu, "bias, relu"},
    {true, false, FusedActivation::kNone, "scale only"},
    {false, true, FusedActivation::kCustom, "bias, custom activation"},
};

double finish(double x, const Epilogue &e, float scale, float bias) {
    if (e.scale) x *= scale;
    if (e.bias) x += bias;
    if (e.activation == FusedActivation::kLeaky) x = std::max(x, .1 * x);
    if (e.activation == FusedActivation::kRelu) x = std::max(x, 0.0);
    if (e.activation == FusedActivation::kCustom) x = 2.0 * x - 1.0;
    return x;
}

struct Forced {
    FusedKernel kernel;
    const char *name;
};

std::vector<Forced> kernels() {
    const CpuFeatures f = detect_cpu_features();
    std::vector<Forced> out{{FusedKernel::kPlain, "plain"}};
    if (f.fma_avx2) out.push_back({FusedKernel::kAvx2, "avx2"});
    if (f.avx512) out.push_back({FusedKernel::kAvx512, "avx512"});
    return out;
}

void force(FusedKernel k) {
    switch (k) {
        case FusedKernel::kPlain: force_cpu_features(1, 0, 0); break;
        case FusedKernel::kAvx2: force_cpu_features(1, 1, 0); break;
        case FusedKernel::kAvx512: force_cpu_features(1, 1, 1); break;
    }
}

// Output with a canary float on either side, to catch a store past the planes.
constexpr float kCanary = -12345.5f;

std::vector<float> run_winograd(const Shape &s, const Layer &l, const FusedEpilogue *ep) {
    const size_t n = static_cast<size_t>(s.M) * s.H * s.W;
    std::vector<float> out(n + 2, kCanary);
    winograd_convolve(l.weights.data(), s.M, s.C, s.H, s.W, l.input.data(), out.data() + 1, ep);
    EXPECT_EQ(out.front(), kCanary);
    EXPECT_EQ(out.back(), kCanary);
    return std::vector<float>(out.begin() + 1, out.end() - 1);
}

class Winograd : public ::testing::Test {
  protected:
    void TearDown() override {
        force_cpu_features(-1, -1, -1);
        omp_set_num_threads(saved_threads_);
    }
    int saved_threads_ = omp_get_max_threads();
};

TEST_F(Winograd, MatchesDirectConvolutionOnEveryShapeEpilogueAndKernel) {
    unsigned seed = 11;
    for (const Shape &s : kShapes) {
        const Layer l = make_layer(s, seed += 7);
        const std::vector<double> want = direct(s, l);
        std::mt19937 gen(seed);
        std::uniform_real_distribution<float> sc(.5f, 1.5f), bi(-.5f, .5f);
        std::vector<float> scale(s.M), bias(s.M);
        for (int m = 0; m < s.M; ++m) scale[m] = sc(gen), bias[m] = bi(gen);
        for (const Forced &f : kernels()) {
            // One thread copies the whole image and runs the epilogue's activation a pass of its own where several
            // threads copy and activate in their work items.
            for (int threads : {1, 8}) {
                force(f.kernel);
                omp_set_num_threads(threads);
                for (const Epilogue &e : kEpilogues) {
                    FusedEpilogue ep;
                    ep.scale = e.scale ? scale.data() : nullptr;
                    ep.bias = e.bias ? bias.data() : nullptr;
                    ep.activation = e.activation;
                    ep.apply = custom_double;
                    const std::vector<float> got = run_winograd(s, l, &ep);
                    const size_t plane = static_cast<size_t>(s.H) * s.W;
                    std::vector<double> expect(want.size());
                    double largest = 0;
                    for (size_t i = 0; i < want.size(); ++i) {
                        expect[i] = finish(want[i], e, scale[i / plane], bias[i / plane]);
                        largest = std::max(largest, std::fabs(expect[i]));
                    }
                    double worst = 0;
                    size_t at = 0;
                    for (size_t i = 0; i < got.size(); ++i)
                        if (std::fabs(got[i] - expect[i]) > worst) worst = std::fabs(got[i] - expect[i]), at = i;
                    EXPECT_LE(worst, 1e-4 * std::max(largest, 1e-30))
                        << f.name << ", " << threads << " threads, " << s.what << ", " << e.what
                        << ": worst at " << at << " got " << got[at] << " want " << expect[at] << " (largest "
                        << largest << ")";
                }
            }
        }
    }
}

TEST_F(Winograd, ThreadCountsGiveTheSameBits) {
    const Shape shapes[] = {{64, 48, 26, 26, "medium"}, {33, 20, 17, 9, "ragged"}, {130, 70, 13, 13, "deep"},
                            {40, 24, 50, 47, "many tiles, by blocks"}};
    std::vector<float> bias(130, .25f);
    FusedEpilogue ep;
    ep.bias = bias.data();
    ep.activation = FusedActivation::kLeaky;
    for (const Forced &f : kernels()) {
        force(f.kernel);
        for (const Shape &s : shapes) {
            const Layer l = make_layer(s, 5);
            omp_set_num_threads(1);
            const std::vector<float> one = run_winograd(s, l, &ep);
            WinogradFilters filters;
            winograd_prepare_filters(l.weights.data(), s.M, s.C, filters);
            for (int threads : {3, 8}) {
                omp_set_num_threads(threads);
                const std::vector<float> many = run_winograd(s, l, &ep);
                EXPECT_EQ(0, std::memcmp(one.data(), many.data(), one.size() * sizeof(float)))
                    << f.name << ", " << s.what << ", " << threads << " threads";
                // Prepared filters: the same chains again.
                std::vector<float> prepared(one.size());
                winograd_convolve_prepared(filters, s.H, s.W, l.input.data(), prepared.data(), &ep);
                EXPECT_EQ(0, std::memcmp(one.data(), prepared.data(), one.size() * sizeof(float)))
                    << f.name << ", " << s.what << ", prepared, " << threads << " threads";
            }
        }
    }
}

// Taps kept in the transforms' lanes give the bits of the plain weights on every kernel family and thread count,
// over filters past a whole group of lanes, channels past a vector and depth blocks; taps prepared for another
// shape or family are left aside (the plain weights' bits again).
TEST_F(Winograd, TapsInLanesGiveTheBitsOfThePlainWeights) {
    static const Shape shapes[] = {{256, 128, 13, 13, "the residual detector's 13x13 blocks"},
                            {40, 24, 13, 15, "40 filters: the last group of lanes padded"},
                            {33, 20, 5, 5, "one tile and a one-pixel edge, 33 filters"},
                            {9, 300, 6, 7, "deep: several depth blocks"},
                            {24, 40, 37, 45, "many tiles: the taps left aside for the prepared blocks"}};
    std::vector<float> bias(256, .25f);
    FusedEpilogue ep;
    ep.bias = bias.data();
    ep.activation = FusedActivation::kLeaky;
    for (const Forced &f : kernels()) {
        force(f.kernel);
        for (const Shape &s : qxtest::sanitized_rows(shapes)) {
            const Layer l = make_layer(s, 9);
            WinogradTaps taps, other_shape, other_family;
            winograd_prepare_taps(l.weights.data(), s.M, s.C, taps);
            winograd_prepare_taps(l.weights.data(), s.M - 1, s.C, other_shape);
            const std::vector<Forced> all = kernels();
            force(f.kernel == all.back().kernel ? all.front().kernel : all.back().kernel);
            winograd_prepare_taps(l.weights.data(), s.M, s.C, other_family);
            force(f.kernel);
            const size_t n = static_cast<size_t>(s.M) * s.H * s.W;
            for (int threads : {1, 3, 8}) {
                omp_set_num_threads(threads);
                const std::vector<float> want = run_winograd(s, l, &ep);
                for (const WinogradTaps *t : {&taps, &other_shape, &other_family}) {
                    std::vector<float> got(n + 2, kCanary);
                    winograd_convolve(l.weights.data(), s.M, s.C, s.H, s.W, l.input.data(), got.data() + 1, &ep, t);
                    EXPECT_EQ(got.front(), kCanary);
                    EXPECT_EQ(got.back(), kCanary);
                    EXPECT_EQ(0, std::memcmp(want.data(), got.data() + 1, n * sizeof(float)))
                        << f.name << ", " << s.what << ", " << threads << " threads, taps of "
                        << (t == &taps ? "the weights" : t == &other_shape ? "another shape" : "another family");
                }
            }
        }
    }
}

// Few tiles: the fused items of prepared filters against the plane-by-plane rounds of filters transformed on
// the call (and those rounds on other thread counts), on every kernel family, bit for bit; shapes where the
// items' cut matters (panels fewer than the threads, one tile, ragged last panel, more channels than one depth
// block, a single channel, many tiles in several row blocks).
TEST_F(Winograd, FusedItemsGiveTheBitsOfThePlaneRounds) {
    const Shape shapes[] = {{256, 64, 13, 13, "13x13, 8 panels"},
                            {128, 48, 26, 26, "26x26, panels fewer than threads"},
                            {40, 300, 9, 11, "ragged panel, deep"},
                            {17, 1, 4, 4, "one channel, one tile"},
                            {64, 32, 7, 30, "one tile row"},
                            {160, 300, 33, 35, "many tiles, too deep for blocks"},
                            {128, 192, 26, 26, "26x26 deep: rows of 12 + 13, one item of every panel"},
                            {64, 144, 20, 20, "25 tiles, deep: rows of 12 + 13 on two panels"},
                            {96, 160, 23, 17, "30 tiles, deep, ragged: the input by patches of tile rows"},
                            {60, 200, 26, 26, "26x26, a ragged 32-filter panel, two depth blocks"},
                            {60, 200, 9, 11, "9 tiles, a ragged 32-filter panel, two depth blocks"}};
    std::vector<float> scale(256, 1.25f), bias(256, -.125f);
    FusedEpilogue ep;
    ep.scale = scale.data();
    ep.bias = bias.data();
    ep.activation = FusedActivation::kLeaky;
    for (const Forced &f : kernels()) {
        force(f.kernel);
        for (const Shape &s : shapes) {
            const Layer l = make_layer(s, 21);
            omp_set_num_threads(1);
            const std::vector<float> want = run_winograd(s, l, &ep);
            WinogradFilters filters;
            winograd_prepare_filters(l.weights.data(), s.M, s.C, filters);
            for (int threads : {1, 3, 8}) {
                omp_set_num_threads(threads);
                EXPECT_EQ(0, std::memcmp(want.data(), run_winograd(s, l, &ep).data(), want.size() * sizeof(float)))
                    << f.name << ", " << s.what << ", on the call, " << threads << " threads";
                std::vector<float> prepared(want.size());
                winograd_convolve_prepared(filters, s.H, s.W, l.input.data(), prepared.data(), &ep);
                EXPECT_EQ(0, std::memcmp(want.data(), prepared.data(), want.size() * sizeof(float)))
                    << f.name << ", " << s.what << ", prepared, " << threads << " threads";
            }
        }
    }
}

// Few tiles, prepared filters: the fused items that copy and transform the input of their own block of tiles on
// several threads against one thread's input round, bit for bit, on every kernel family; shapes of one and two
// groups of panels, ragged sizes, a single channel, channels past a vector, more channels than a depth block, and
// a single tile.
TEST_F(Winograd, ItemsTransformingTheirOwnInputGiveTheBitsOfOneThread) {
    const Shape shapes[] = {{64, 64, 26, 26, "64 filters at 26x26"},
                            {33, 20, 17, 9, "ragged, two panels"},
                            {48, 1, 9, 11, "one channel"},
                            {16, 17, 13, 13, "16 filters, a channel past a vector"},
                            {40, 300, 10, 10, "two depth blocks"},
                            {20, 24, 4, 3, "one tile"}};
    std::vector<float> scale(64, .75f), bias(64, .125f);
    FusedEpilogue ep;
    ep.scale = scale.data();
    ep.bias = bias.data();
    ep.activation = FusedActivation::kLeaky;
    for (const Forced &f : kernels()) {
        force(f.kernel);
        for (const Shape &s : shapes) {
            const Layer l = make_layer(s, 41);
            WinogradFilters filters;
            winograd_prepare_filters(l.weights.data(), s.M, s.C, filters);
            const size_t n = static_cast<size_t>(s.M) * s.H * s.W;
            std::vector<float> want(n), got(n);
            omp_set_num_threads(1);
            winograd_convolve_prepared(filters, s.H, s.W, l.input.data(), want.data(), &ep);
            for (int threads : {3, 8}) {
                omp_set_num_threads(threads);
                std::fill(got.begin(), got.end(), kCanary);
                winograd_convolve_prepared(filters, s.H, s.W, l.input.data(), got.data(), &ep);
                EXPECT_EQ(0, std::memcmp(want.data(), got.data(), n * sizeof(float)))
                    << f.name << ", " << s.what << ", " << threads << " threads";
            }
        }
    }
}

// The working arrays are kept from call to call, so a transform that leaves part of them unwritten reads the
// previous call's values: a call on other values of the same shape first, on every kernel family, must leave no
// trace in the next (ragged widths, whole rows narrower than a vector, channels past a vector).
TEST_F(Winograd, NothingCarriesOverFromThePreviousCall) {
    const Shape shapes[] = {{16, 24, 20, 21, "5 pixels past a vector"},
                            {20, 16, 13, 13, "rows narrower than a vector"},
                            {24, 40, 9, 35, "3 pixels past two vectors, 8 channels past"},
                            {32, 32, 40, 52, "many tiles, 4 pixels past three vectors"}};
    for (const Forced &f : kernels()) {
        force(f.kernel);
        for (const Shape &s : shapes) {
            const Layer before = make_layer(s, 51), l = make_layer(s, 52);
            run_winograd(s, before, nullptr);
            const std::vector<float> got = run_winograd(s, l, nullptr);
            const std::vector<double> want = direct(s, l);
            double largest = 0, worst = 0;
            for (size_t i = 0; i < want.size(); ++i) {
                largest = std::max(largest, std::fabs(want[i]));
                worst = std::max(worst, std::fabs(got[i] - want[i]));
            }
            EXPECT_LE(worst, 1e-4 * largest) << f.name << ", " << s.what;
        }
    }
}

// Prepared filters give what the per-call transform gives, call after call, also when the working arrays shrink
// and grow between layers of different sizes.
TEST_F(Winograd, PreparedFiltersAndReusedWorkingArraysChangeNothing) {
    const Shape big{40, 24, 21, 19, "big"}, small{6, 5, 3, 2, "small"};
    const Layer lb = make_layer(big, 3), ls = make_layer(small, 4);
    const std::vector<float> first = run_winograd(big, lb, nullptr);
    const std::vector<float> small_first = run_winograd(small, ls, nullptr);
    WinogradFilters filters;
    winograd_prepare_filters(lb.weights.data(), big.M, big.C, filters);
    for (int round = 0; round < 2; ++round) {
        std::vector<float> again(first.size());
        winograd_convolve_prepared(filters, big.H, big.W, lb.input.data(), again.data(), nullptr);
        EXPECT_EQ(0, std::memcmp(first.data(), again.data(), first.size() * sizeof(float))) << "round " << round;
        EXPECT_EQ(small_first, run_winograd(small, ls, nullptr)) << "round " << round;
    }
}

// Copies of prepared filters, whatever the alignment of their new buffer, find their planes where the prepare
// put them: the planes moved by a few floats inside the buffer (as a copy to a differently aligned allocation
// leaves them), with the offset moved alike, give the same bits.
TEST_F(Winograd, CopiedFiltersAtAnyOffsetChangeNothing) {
    const Shape s{40, 24, 13, 13, "few tiles"};
    const Layer l = make_layer(s, 8);
    WinogradFilters filters;
    winograd_prepare_filters(l.weights.data(), s.M, s.C, filters);
    std::vector<float> want(static_cast<size_t>(s.M) * s.H * s.W);
    winograd_convolve_prepared(filters, s.H, s.W, l.input.data(), want.data(), nullptr);
    for (int shift : {0, 1, 3, 15}) {
        WinogradFilters copy = filters;
        copy.u.insert(copy.u.begin(), static_cast<size_t>(shift), std::nanf(""));
        copy.first += shift;
        std::vector<float> got(want.size());
        winograd_convolve_prepared(copy, s.H, s.W, l.input.data(), got.data(), nullptr);
        EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(float))) << "shift " << shift;
    }
}

// A worked example: all-ones filters over a 2x2 image of 1, 2, 3, 4 give the sum of the whole image at every
// pixel (every 3x3 window covers it), 10; with two channels, 20.
TEST_F(Winograd, WorkedExampleOfBoxFilters) {
    const std::vector<float> weights(2 * 9, 1.0f), input = {1, 2, 3, 4, 1, 2, 3, 4};
    std::vector<float> out(4);
    winograd_convolve(weights.data(), 1, 2, 2, 2, input.data(), out.data(), nullptr);
    for (float v : out) EXPECT_NEAR(v, 20.0f, 1e-5f);
}

}  // namespace qxt_math_conv_test_winograd
}  // namespace
