// Winograd F(4x4, 3x3) of one image in parts (bands of tiles by groups of filter panels): every part of every cut,
// run in reverse order into an output of NaNs, gives the bits of the whole-image call on every kernel family, for
// ragged edges, several panels with a short last group, two depth blocks, one tile column and staged wide maps;
// an image of too few tiles stays whole.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/cpu_features.h"
#include "math/winograd.h"
#include "test_conv_util.h"
#include "winograd_test_util.h"

namespace {

using namespace wintest;

const Shape kShapes[] = {
    {24, 20, 33, 35, "ragged last tile row and column, channels past a vector"},
    {130, 100, 26, 26, "several panels of filters, a ragged one"},
    {80, 40, 21, 30, "five 16-filter panels on AVX-512: a short last group"},
    {48, 200, 32, 34, "two depth blocks"},
    {32, 40, 259, 3, "one tile column: bands span many tile rows"},
    {16, 16, 104, 104, "104x104: bands through the staged output"},
    {64, 16, 6, 200, "wide and short: staged bands by filter groups, staged only when whole"},
};

class WinogradImageParts : public ::testing::Test {
  protected:
    void TearDown() override {
        force_cpu_features(-1, -1, -1);
        omp_set_num_threads(saved_threads_);
    }
    int saved_threads_ = omp_get_max_threads();
};

TEST_F(WinogradImageParts, EveryCutGivesTheBitsOfTheWholeImage) {
    omp_set_num_threads(1);
    for (const Forced &k : families()) {
        k.force();
        for (const Shape &s : kShapes) {
            const std::vector<float> w = he_weights(s, 5), in = leaky_input(s, 6);
            WinogradFilters f;
            winograd_prepare_filters(w.data(), s.M, s.C, f);
            const std::vector<float> want = convolve(f, s, in, nullptr);
            for (int wanted : {1, 2, 4, 7}) {
                const WinogradParts parts = winograd_image_parts(f, s.H, s.W, wanted);
                ASSERT_GE(parts.count(), 1);
                std::vector<float> got(want.size() + 2, std::numeric_limits<float>::quiet_NaN());
                got.front() = got.back() = kCanary;
                for (int part = parts.count() - 1; part >= 0; --part)
                    winograd_convolve_part(f, parts, s.H, s.W, in.data(), got.data() + 1, part);
                EXPECT_EQ(got.front(), kCanary);
                EXPECT_EQ(got.back(), kCanary);
                EXPECT_TRUE(convtest::same_bits(want, std::vector<float>(got.begin() + 1, got.end() - 1)))
                    << k.name << ", " << s.what << ", " << parts.bands << " bands by " << parts.groups
                    << " groups (" << wanted << " wanted)";
            }
        }
    }
}

TEST_F(WinogradImageParts, ImagesOfFewTilesStayWhole) {
    const Shape s{64, 32, 13, 13, "13x13"};
    const std::vector<float> w = he_weights(s, 5), in = leaky_input(s, 6);
    WinogradFilters f;
    winograd_prepare_filters(w.data(), s.M, s.C, f);
    EXPECT_FALSE(winograd_image_parts_pay(s.H, s.W));
    const WinogradParts parts = winograd_image_parts(f, s.H, s.W, 4);
    ASSERT_EQ(parts.count(), 1);
    std::vector<float> got(static_cast<size_t>(s.M) * s.H * s.W, std::numeric_limits<float>::quiet_NaN());
    winograd_convolve_part(f, parts, s.H, s.W, in.data(), got.data(), 0);
    EXPECT_TRUE(convtest::same_bits(convolve(f, s, in, nullptr), got));
}

}  // namespace
