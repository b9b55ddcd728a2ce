// Few-tile Winograd F(4x4, 3x3) on several threads with transformed filters too large for a core's cache: the
// items of one plane each (input copied and transformed per row of tiles, products plane by plane, then the
// output transform) against the fused items that one thread runs, bit for bit, and against a convolution in double
// within 1e-4 of the largest output magnitude. Shapes of 1 to 4 tiles a side, odd sizes,
// channels that are not a whole number of vectors, ragged panels and several depth blocks; every kernel family.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/cpu_features.h"
#include "math/conv/winograd.h"
#include "test_conv_util.h"
#include "winograd_test_util.h"

namespace {
namespace qxt_math_conv_test_winograd_plane_items {

using namespace wintest;

// Every shape's transformed filters exceed 1 MB (36 planes of its panels by its channels), so that the plane
// items take it on several threads.
const Shape kShapes[] = {
    {96, 81, 13, 13, "13x13: 4x4 tiles, channels past a vector"},
    {130, 70, 5, 9, "2x3 tiles, odd sizes, a ragged panel"},
    {160, 47, 16, 3, "4x1 tiles: one tile column"},
    {72, 130, 1, 1, "one pixel: a single tile, the centre tap only"},
    {50, 200, 7, 15, "2x4 tiles, two depth blocks"},
    {256, 33, 12, 10, "3x3 tiles, many panels"},
};

void custom_affine(float *values, int n, void *) {
    for (int i = 0; i < n; ++i) values[i] = 3.0f * values[i] + .5f;
}

class WinogradPlaneItems : public ::testing::Test {
  protected:
    void TearDown() override {
        force_cpu_features(-1, -1, -1);
        omp_set_num_threads(saved_threads_);
    }
    int saved_threads_ = omp_get_max_threads();
};

// One thread runs the fused items over all tiles; 3 and 8 threads run the plane items. Folded batch norm with leaky
// in the output transform, and a custom activation over the finished planes (which the plane items must still hand
// over).
TEST_F(WinogradPlaneItems, GiveTheBitsOfTheFusedItemsOnEveryThreadCount) {
    const FoldedLeaky folded(256);
    const FusedEpilogue &leaky = folded.ep;
    FusedEpilogue custom;
    custom.bias = folded.bias.data();
    custom.activation = FusedActivation::kCustom;
    custom.apply = custom_affine;
    const FusedEpilogue *epilogues[] = {&leaky, &custom};
    for (const Forced &k : families()) {
        k.force();
        for (const Shape &s : kShapes) {
            const std::vector<float> w = he_weights(s, 3), in = leaky_input(s, 4);
            WinogradFilters f;
            winograd_prepare_filters(w.data(), s.M, s.C, f);
            for (const FusedEpilogue *ep : epilogues) {
                omp_set_num_threads(1);
                const std::vector<float> want = convolve(f, s, in, ep);
                for (int threads : {3, 8}) {
                    omp_set_num_threads(threads);
                    EXPECT_TRUE(convtest::same_bits(want, convolve(f, s, in, ep)))
                        << k.name << ", " << s.what << ", " << threads << " threads"
                        << (ep == &custom ? ", custom activation" : ", leaky");
                }
            }
        }
    }
}

TEST_F(WinogradPlaneItems, StayWithin1e4OfTheLargestMagnitudeOfTheExactConvolution) {
    omp_set_num_threads(8);
    for (const Forced &k : families()) {
        k.force();
        for (const Shape &s : kShapes) {
            std::vector<float> w = he_weights(s, 5), in = leaky_input(s, 6);
            WinogradFilters f;
            winograd_prepare_filters(w.data(), s.M, s.C, f);
            const std::vector<float> got = convolve(f, s, in, nullptr);
            const convtest::ConvShape cs{1, s.C, s.H, s.W, s.M, 1, 3, 1, 1, 1, 1};
            const std::vector<float> exact = convtest::direct_convolution(cs, in.data(), w.data());
            EXPECT_TRUE(within_of_largest(got, exact, 1e-4f)) << k.name << ", " << s.what;
        }
    }
}

// The rows each worker copies are kept from call to call: a call on NaN inputs of a wider, deeper map first
// leaves NaN wherever this call relies on the border and the padding channels being zero.
TEST_F(WinogradPlaneItems, ACallOnNaNsOfAnotherShapeLeavesNoTrace) {
    const Shape wide{128, 140, 15, 17, "NaN map"};
    const std::vector<float> nan_in(static_cast<size_t>(wide.C) * wide.H * wide.W,
                                    std::numeric_limits<float>::quiet_NaN());
    WinogradFilters wide_f;
    const std::vector<float> wide_w = he_weights(wide, 7);
    winograd_prepare_filters(wide_w.data(), wide.M, wide.C, wide_f);
    for (const Shape &s : kShapes) {
        const std::vector<float> w = he_weights(s, 8), in = leaky_input(s, 9);
        WinogradFilters f;
        winograd_prepare_filters(w.data(), s.M, s.C, f);
        omp_set_num_threads(1);
        const std::vector<float> want = convolve(f, s, in, nullptr);
        omp_set_num_threads(8);
        for (int round = 0; round < 3; ++round) {
            std::vector<float> nan_out(static_cast<size_t>(wide.M) * wide.H * wide.W);
            winograd_convolve_prepared(wide_f, wide.H, wide.W, nan_in.data(), nan_out.data(), nullptr);
            EXPECT_TRUE(convtest::same_bits(want, convolve(f, s, in, nullptr))) << s.what << ", call " << round;
        }
    }
}

// Filters small enough for the fused items, which on several threads copy the image rows of their own tiles: row
// blocks that start and end inside a tile row, a single tile, odd sizes, channels past a vector, a NaN call of
// another shape in between; the bits of one thread, which copies the whole image in a round of its own.
TEST_F(WinogradPlaneItems, FusedItemsCopyingTheirOwnRowsGiveTheBitsOfOneThread) {
    const Shape shapes[] = {{64, 64, 26, 26, "26x26: row blocks inside tile rows"},
                            {40, 17, 13, 11, "odd sizes, a channel past a vector"},
                            {33, 20, 17, 9, "ragged, two panels"},
                            {24, 5, 3, 4, "a single tile"},
                            {48, 30, 30, 2, "one tile column, eight tile rows"}};
    const Shape wide{32, 70, 31, 29, "NaN map"};
    const std::vector<float> nan_in(static_cast<size_t>(wide.C) * wide.H * wide.W,
                                    std::numeric_limits<float>::quiet_NaN());
    const std::vector<float> wide_w = he_weights(wide, 17);
    for (const Forced &k : families()) {
        k.force();
        WinogradFilters wide_f;
        winograd_prepare_filters(wide_w.data(), wide.M, wide.C, wide_f);
        for (const Shape &s : shapes) {
            const std::vector<float> w = he_weights(s, 11), in = leaky_input(s, 12);
            WinogradFilters f;
            winograd_prepare_filters(w.data(), s.M, s.C, f);
            omp_set_num_threads(1);
            const std::vector<float> want = convolve(f, s, in, nullptr);
            for (int threads : {3, 8}) {
                omp_set_num_threads(threads);
                std::vector<float> nan_out(static_cast<size_t>(wide.M) * wide.H * wide.W);
                winograd_convolve_prepared(wide_f, wide.H, wide.W, nan_in.data(), nan_out.data(), nullptr);
                EXPECT_TRUE(convtest::same_bits(want, convolve(f, s, in, nullptr)))
                    << k.name << ", " << s.what << ", " << threads << " threads";
            }
        }
    }
}

// The layer forward of a batch of three on a 13x13 map (filters now kept on several threads) with batch norm and
// leaky: the same bits on 1, 3 and 8 threads, filters kept or transformed on the call, within 1e-4 of the exact
// layer.
TEST_F(WinogradPlaneItems, LayerForwardOfABatchGivesTheSameBitsOnEveryPath) {
    const convtest::ConvShape cs{3, 100, 13, 13, 96, 1, 3, 1, 1, 1, 1};
    convtest::OwnedLayer l(convtest::build_seeded_layer(cs, LEAKY, 1, 31));
    const std::vector<float> w = convtest::random_vector(l->nweights, 32, -.05f, .05f);
    std::copy(w.begin(), w.end(), l->weights);
    convolutional_parameters_changed(l.l);
    std::vector<float> x = convtest::random_vector(static_cast<size_t>(l->inputs) * cs.batch, 33, -1.f, 2.f);
    omp_set_num_threads(1);
    const std::vector<float> want = convtest::layer_forward(l.l, x);
    for (int threads : {3, 8}) {
        omp_set_num_threads(threads);
        EXPECT_TRUE(convtest::same_bits(want, convtest::layer_forward(l.l, x))) << threads << " threads";
        EXPECT_TRUE(convtest::same_bits(want, convtest::layer_forward_uncached(l.l, x)))
            << threads << " threads, filters transformed on the call";
    }
    const std::vector<float> exact = convtest::forward_outputs(l.l, x, true);
    float largest = 0, worst = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        largest = std::max(largest, std::fabs(exact[i]));
        worst = std::max(worst, std::fabs(want[i] - exact[i]));
    }
    EXPECT_LE(worst, 1e-4f * largest);
}

}  // namespace qxt_math_conv_test_winograd_plane_items
}  // namespace
