// Winograd F(4x4, 3x3) of one image in parts (bands of tiles by groups of filter panels): every part of every cut,
// run alone into an output of NaNs, gives the bits of the whole-image call on its own tiles and filters and writes
// nothing else, and adding a part adds exactly those values, on every kernel family, for
// ragged edges, several panels with a short last group, two depth blocks, one tile column and staged wide maps;
// an image of too few tiles stays whole.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/cpu_features.h"
#include "math/conv/winograd.h"
#include "sanitized_rows.h"
#include "test_conv_util.h"
#include "winograd_test_util.h"

namespace {
namespace qxt_math_conv_test_winograd_parts {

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

// Whether output value (m, y, x) lies in part k: its tile in the part's band, its filter in the part's group.
bool in_part(const WinogradFilters &f, const WinogradParts &p, int W, int k, int m, int y, int x) {
    const int band = k / p.groups, group = k % p.groups;
    const long tile = static_cast<long>(y / 4) * ((W + 3) / 4) + x / 4;
    const int m0 = group * p.group_panels * f.nr, m1 = m0 + p.group_panels * f.nr;
    return tile >= band * p.band_tiles && tile < (band + 1) * p.band_tiles && m >= m0 && m < m1;
}

// Each part alone, into an output of NaNs: the whole image's bits on its own tiles and filters, nothing written
// elsewhere.
TEST_F(WinogradImageParts, EachPartWritesTheBitsOfItsOwnTilesAndFiltersOnly) {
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
                for (int part = 0; part < parts.count(); ++part) {
                    std::vector<float> got(want.size() + 2, std::numeric_limits<float>::quiet_NaN());
                    got.front() = got.back() = kCanary;
                    winograd_convolve_part(f, parts, s.H, s.W, in.data(), got.data() + 1, part);
                    EXPECT_EQ(got.front(), kCanary);
                    EXPECT_EQ(got.back(), kCanary);
                    size_t wrong = 0;
                    for (int m = 0; m < s.M; ++m)
                        for (int y = 0; y < s.H; ++y)
                            for (int x = 0; x < s.W; ++x) {
                                const size_t i = (static_cast<size_t>(m) * s.H + y) * s.W + x;
                                const float v = got[i + 1];
                                wrong += in_part(f, parts, s.W, part, m, y, x)
                                             ? std::memcmp(&v, &want[i], sizeof v) != 0
                                             : !std::isnan(v);
                            }
                    EXPECT_EQ(wrong, 0u) << k.name << ", " << s.what << ", part " << part << " of " << parts.bands
                                         << " bands by " << parts.groups << " groups (" << wanted << " wanted)";
                }
            }
        }
    }
}

// Adding a part's values: dst + src on exactly the part's tiles and filters, dst untouched elsewhere.
TEST_F(WinogradImageParts, AddingAPartAddsItsOwnTilesAndFiltersOnly) {
    for (const Shape &s : kShapes) {
        const std::vector<float> w = he_weights(s, 5);
        WinogradFilters f;
        winograd_prepare_filters(w.data(), s.M, s.C, f);
        const size_t n = static_cast<size_t>(s.M) * s.H * s.W;
        const std::vector<float> base = convtest::random_vector(n, 7), src = convtest::random_vector(n, 8);
        for (int wanted : {2, 7}) {
            const WinogradParts parts = winograd_image_parts(f, s.H, s.W, wanted);
            for (int part = 0; part < parts.count(); ++part) {
                std::vector<float> dst = base;
                winograd_add_part(f, parts, s.H, s.W, src.data(), dst.data(), part);
                size_t wrong = 0;
                for (int m = 0; m < s.M; ++m)
                    for (int y = 0; y < s.H; ++y)
                        for (int x = 0; x < s.W; ++x) {
                            const size_t i = (static_cast<size_t>(m) * s.H + y) * s.W + x;
                            const float expected = in_part(f, parts, s.W, part, m, y, x) ? base[i] + src[i] : base[i];
                            wrong += std::memcmp(&dst[i], &expected, sizeof expected) != 0;
                        }
                EXPECT_EQ(wrong, 0u) << s.what << ", part " << part << " of " << parts.count();
            }
        }
    }
}

// Bands of tile rows (winograd_convolve_prepared_rows, as the banded inference pass runs them), each reading only its
// input rows from a window of its own: the whole call's bits on its rows and nothing written elsewhere, with and
// without a custom activation, bands of one tile row and of two (a short last band), on every kernel family.
TEST_F(WinogradImageParts, BandsOfTileRowsFromWindowsGiveTheWholeCallsBits) {
    omp_set_num_threads(1);
    for (const Forced &k : families()) {
        k.force();
        for (const Shape &s : qxtest::sanitized_rows(kShapes)) {
            const std::vector<float> w = he_weights(s, 15), in = leaky_input(s, 16);
            WinogradFilters f;
            winograd_prepare_filters(w.data(), s.M, s.C, f);
            if (!winograd_rows_take(f, s.H, s.W)) continue;
            const std::vector<float> bias = convtest::random_vector(s.M, 17);
            for (bool custom : {false, true}) {
                FusedEpilogue ep;
                ep.bias = bias.data();
                ep.activation = custom ? FusedActivation::kCustom : FusedActivation::kLeaky;
                ep.apply = convtest::twice_plus_one;
                const std::vector<float> want = convolve(f, s, in, &ep);
                for (int rows : {4, 8}) {
                    std::vector<float> got(want.size(), std::numeric_limits<float>::quiet_NaN());
                    for (int y0 = 0; y0 < s.H; y0 += rows) {
                        const int y1 = std::min(s.H, y0 + rows);
                        const int lo = std::max(0, y0 - 1), hi = std::min(s.H, y1 + 1);
                        const long plane = static_cast<long>(hi - lo + 1) * s.W;  // a row to spare
                        std::vector<float> window(static_cast<size_t>(s.C) * plane,
                                                  std::numeric_limits<float>::quiet_NaN());
                        for (int c = 0; c < s.C; ++c)
                            std::copy(in.begin() + (static_cast<long>(c) * s.H + lo) * s.W,
                                      in.begin() + (static_cast<long>(c) * s.H + hi) * s.W, window.begin() + c * plane);
                        winograd_convolve_prepared_rows(f, s.H, s.W, window.data() - static_cast<long>(lo) * s.W,
                                                        got.data(), &ep, y0, y1, plane);
                    }
                    EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
                        << k.name << ", " << s.what << (custom ? ", custom" : ", leaky") << ", bands of " << rows;
                }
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

}  // namespace qxt_math_conv_test_winograd_parts
}  // namespace
