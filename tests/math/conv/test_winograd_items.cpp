// How Winograd F(4x4, 3x3) deals its work to several threads: blocks of many-tile maps cut smaller on several
// threads, and the plane-by-plane path of filters transformed on the call copying and transforming its input in
// one round and activating each output item's planes (one thread copies the whole image and activates in a pass of
// its own). Each against one thread's path bit for bit on 3 and 8 threads, and against a convolution in double
// within 1e-4 of the largest output magnitude; and the transposed convolution's filter items read from a layer's
// weights. Every kernel family.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "core/cpu_features.h"
#include "math/conv/winograd.h"
#include "test_conv_util.h"
#include "winograd_test_util.h"

namespace {
namespace qxt_math_conv_test_winograd_items {

using namespace wintest;

// Not idempotent, so an activation run twice over some rows, or not at all, shows in every value there.
void custom_affine(float *values, int n, void *) {
    for (int i = 0; i < n; ++i) values[i] = 3.0f * values[i] + .5f;
}

// The epilogues the paths treat apart: leaky in the output transform, a custom activation handed to the caller's
// routine (over whole planes, in a round of its own or in the output items).
struct Epilogues {
    FoldedLeaky folded{1100};
    FusedEpilogue custom;
    Epilogues() {
        custom.bias = folded.bias.data();
        custom.activation = FusedActivation::kCustom;
        custom.apply = custom_affine;
    }
    const FusedEpilogue *all[3] = {nullptr, &folded.ep, &custom};
    static const char *name(int i) { return i == 0 ? "no epilogue" : i == 1 ? "leaky" : "custom activation"; }
};

class WinogradItems : public ::testing::Test {
  protected:
    void TearDown() override {
        force_cpu_features(-1, -1, -1);
        omp_set_num_threads(saved_threads_);
    }
    int saved_threads_ = omp_get_max_threads();
};

// One thread's result, then 3 and 8 threads: the same bits.
void expect_bits_on_every_thread_count(const Shape &s, bool prepared, const char *family) {
    const Epilogues eps;
    const std::vector<float> w = he_weights(s, 21), in = leaky_input(s, 22);
    expect_bits_of_one_thread_on_more(
        3, [&](int e) { return convolve(w, s, in, eps.all[e], prepared); },
        [&](int e) { return testing::Message() << family << ", " << s.what << ", " << Epilogues::name(e); });
}

// Maps of 64 tiles or more below 96 pixels a row (the blocks write their outputs straight into the planes), with
// multiply enough a block that the cut shrinks: the last block ragged, one block per thread or fewer, filters
// and channels that are not whole vectors or panels, a map of one tile column.
const Shape kBlockShapes[] = {
    {64, 64, 52, 52, "52x52: 169 tiles, the last block a single tile before"},
    {70, 50, 37, 45, "10x12 tiles, ragged filters and channels"},
    {48, 96, 33, 33, "9x9 tiles, one panel"},
    {96, 48, 256, 3, "64 tiles in one column"},
    {128, 128, 32, 40, "8x10 tiles, deep"},
};

TEST_F(WinogradItems, EvenBlocksGiveTheBitsOfOneThread) {
    for (const Forced &k : families()) {
        k.force();
        for (const Shape &s : kBlockShapes) expect_bits_on_every_thread_count(s, true, k.name);
    }
}

// Few tiles (below 64), filters transformed on the call: tile rows that end inside the map (the last tile row's
// outputs cut short), a single tile, channels past a vector, ragged panels, several depth blocks.
const Shape kPlaneShapes[] = {
    {64, 48, 13, 13, "13x13: the last tile row one pixel high"},
    {40, 17, 7, 15, "2x4 tiles, odd sizes"},
    {33, 70, 1, 1, "one pixel"},
    {96, 200, 16, 16, "16x16, two depth blocks"},
    {20, 24, 30, 5, "8x2 tiles, one panel"},
};

TEST_F(WinogradItems, PlaneRoundsGiveTheBitsOfOneThread) {
    for (const Forced &k : families()) {
        k.force();
        for (const Shape &s : kPlaneShapes) expect_bits_on_every_thread_count(s, false, k.name);
    }
}

// Both paths on eight threads against the exact convolution (no epilogue, so the values are the products).
TEST_F(WinogradItems, StayWithin1e4OfTheLargestMagnitudeOfTheExactConvolution) {
    omp_set_num_threads(8);
    struct Case {
        const Shape &s;
        bool prepared;
    };
    const Case cases[] = {{kBlockShapes[0], true}, {kBlockShapes[1], true}, {kPlaneShapes[0], false},
                          {kPlaneShapes[3], false}};
    for (const Forced &k : families()) {
        k.force();
        for (const Case &c : cases) {
            const std::vector<float> w = he_weights(c.s, 23), in = leaky_input(c.s, 24);
            const std::vector<float> got = convolve(w, c.s, in, nullptr, c.prepared);
            const convtest::ConvShape cs{1, c.s.C, c.s.H, c.s.W, c.s.M, 1, 3, 1, 1, 1, 1};
            const std::vector<float> exact = convtest::direct_convolution(cs, in.data(), w.data());
            EXPECT_TRUE(within_of_largest(got, exact, 1e-4f)) << k.name << ", " << c.s.what;
        }
    }
}

// The transposed convolution's filters as items read straight from a layer's weights (C filters of M channels):
// the bits of the filters prepared from a flipped copy (filter m, channel c: the layer's filter c, channel m, its
// taps reversed), for filters and channels that are not whole vectors or panels. Every kernel family.
TEST_F(WinogradItems, FlippedItemsGiveTheFiltersOfAFlippedCopy) {
    struct Sizes {
        int M, C;
    };
    const Sizes sizes[] = {{70, 50}, {33, 17}, {128, 256}};
    for (const Forced &k : families()) {
        k.force();
        for (const Sizes &z : sizes) {
            const std::vector<float> layer = convtest::random_vector((size_t)z.M * z.C * 9, 25);
            std::vector<float> flipped(layer.size());
            for (int m = 0; m < z.M; ++m)
                for (int c = 0; c < z.C; ++c)
                    for (int q = 0; q < 9; ++q)
                        flipped[((size_t)m * z.C + c) * 9 + q] = layer[((size_t)c * z.M + m) * 9 + 8 - q];
            WinogradFilters want, got;
            winograd_prepare_filters(flipped.data(), z.M, z.C, want);
            const int items = winograd_filters_begin(z.M, z.C, got);
            for (int i = 0; i < items; ++i) winograd_filters_item_flipped(layer.data(), got, i);
            ASSERT_EQ(got.plane, want.plane);
            const std::vector<float> a(want.u.begin() + want.first, want.u.begin() + want.first + 36 * want.plane);
            const std::vector<float> b(got.u.begin() + got.first, got.u.begin() + got.first + 36 * got.plane);
            EXPECT_TRUE(convtest::same_bits(a, b)) << k.name << ", " << z.M << " filters of " << z.C << " channels";
        }
    }
}

}  // namespace qxt_math_conv_test_winograd_items
}  // namespace
