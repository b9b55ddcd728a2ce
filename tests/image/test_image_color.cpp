// Colour operations: HSV conversions, distortion, grey, channel swap and quantisation.
#include <gtest/gtest.h>

#include <array>

#include "image_test_support.h"

namespace {
namespace qxt_image_test_image_color {

using qx_test::Picture;

using Triple = std::array<float, 3>;

// With a single pixel, the channel-by-channel order of the picture equals plain red, green, blue
// order.
Picture pixel(Triple rgb) { return Picture(1, 1, 3, {rgb[0], rgb[1], rgb[2]}); }

Triple channels(const Picture &p) { return {p.at(0, 0, 0), p.at(0, 0, 1), p.at(0, 0, 2)}; }

// Hue is a fraction of a full turn. For (0.2, 0.4, 0.6) the spread is 0.4, so saturation is 0.4 /
// 0.6 and hue is (4 + (0.2 - 0.4) / 0.4) / 6 = 0.5833. Black and grey would divide by zero, so
// their hue is fixed at 0, and black's saturation too.
TEST(Hsv, KnownColoursAndColorsysReference) {
    const struct {
        Triple rgb, hsv;
    } cases[] = {
        {{1, 0, 0}, {0, 1, 1}},
        {{0, 1, 0}, {1.0f / 3, 1, 1}},
        {{0, 0, 1}, {2.0f / 3, 1, 1}},
        {{1, 0, 1}, {5.0f / 6, 1, 1}},
        {{0, 0, 0}, {0, 0, 0}},
        {{0.5f, 0.5f, 0.5f}, {0, 0, 0.5f}},
        // Python colorsys.rgb_to_hsv
        {{0.2f, 0.4f, 0.6f}, {0.583333333f, 0.666666667f, 0.6f}},
        {{0.9f, 0.1f, 0.3f}, {0.958333333f, 0.888888889f, 0.9f}},
        {{0.5f, 0.25f, 0.0f}, {0.083333333f, 1, 0.5f}},
        {{0.3f, 0.3f, 0.8f}, {0.666666667f, 0.625f, 0.8f}},
        {{0.05f, 0.7f, 0.6f}, {0.474358974f, 0.928571429f, 0.7f}},
        {{1.0f, 0.5f, 0.5f}, {0, 0.5f, 1}},
    };
    for (const auto &c : cases) {
        Picture p = pixel(c.rgb);
        rgb_to_hsv(p);
        Triple hsv = channels(p);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(hsv[k], c.hsv[k], 1e-6) << c.rgb[0] << "," << c.rgb[1] << "," << k;
    }
}

TEST(Hsv, RoundTripOverAColourGrid) {
    const int steps = 11;
    // The 11 * 11 * 11 grid colours are followed by one extra pixel, which n indexes once the
    // loops end.
    Picture grid(steps * steps * steps + 1, 1, 3);
    int n = 0;
    for (int r = 0; r < steps; ++r)
        for (int g = 0; g < steps; ++g)
            for (int b = 0; b < steps; ++b, ++n) {
                grid.at(n, 0, 0) = r / 10.0f;
                grid.at(n, 0, 1) = g / 10.0f;
                grid.at(n, 0, 2) = b / 10.0f;
            }
    // (1, 0, 1e-7) has hue exactly 1.0: sector 6 must come back red, not magenta.
    grid.at(n, 0, 0) = 1;
    grid.at(n, 0, 1) = 0;
    // The raw hue is about -1.7e-8. Adding a full turn rounds to 1.0 in float, because the
    // distance is less than half the gap to the next smaller float.
    grid.at(n, 0, 2) = 1e-7f;
    // The conversions work in place, so the round trip runs on a copy and grid stays as the
    // reference.
    Picture back(copy_image(grid));
    rgb_to_hsv(back);
    // Makes sure the rounding case really occurs; otherwise the round trip below would not
    // exercise it.
    EXPECT_EQ(back.at(n, 0, 0), 1.0f);
    hsv_to_rgb(back);
    for (int i = 0; i < grid.im.w * 3; ++i) ASSERT_NEAR(back.im.data[i], grid.im.data[i], 1e-6) << i;
}

// These three functions insist on exactly three channels, whereas distort_image accepts other
// counts.
TEST(HsvDeathTest, WrongChannelCountIsAProgrammingError) {
    Picture four(1, 1, 4);
    EXPECT_DEATH(rgb_to_hsv(four), "im.c == 3");
    EXPECT_DEATH(hsv_to_rgb(four), "im.c == 3");
    Picture one(1, 1, 1);
    EXPECT_DEATH(grayscale_image(one), "im.c == 3");
}

// The hue shift is added and wrapped into one turn, while saturation and value are factors. A
// shift of -0.5 from red gives -0.5, which wraps to 0.5, the same cyan as a shift of +0.5.
TEST(Distort, HueSaturationExposure) {
    const struct {
        Triple rgb;
        float hue, sat, val;
        Triple expected;
    } cases[] = {
        {{1, 0, 0}, 0.5f, 1, 1, {0, 1, 1}},              // red half-way round: cyan
        {{0.8f, 0.4f, 0.4f}, 0, 1, 1.5f, {1, 0.6f, 0.6f}},  // (1.2, 0.6, 0.6) clamped
        {{0.8f, 0.4f, 0.4f}, 0, 0, 1, {0.8f, 0.8f, 0.8f}},  // no saturation: grey at the value
        {{1, 0, 0}, -0.5f, 1, 1, {0, 1, 1}},
    };
    for (const auto &c : cases) {
        Picture p = pixel(c.rgb);
        distort_image(p, c.hue, c.sat, c.val);
        Triple out = channels(p);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], c.expected[k], 1e-6) << c.hue << " " << c.val << " " << k;
    }
    // Hue 0.9 shifted by 0.2 wraps to 0.1.
    Picture p = pixel({1, 0, 0});
    rgb_to_hsv(p);
    // Only the hue plane is replaced. Saturation and value stay 1 from the red pixel, so the hue
    // survives the trip through RGB.
    p.at(0, 0, 0) = 0.9f;
    hsv_to_rgb(p);
    distort_image(p, 0.2f, 1, 1);
    rgb_to_hsv(p);
    EXPECT_NEAR(p.at(0, 0, 0), 0.1f, 1e-6);
}

// Pixels are distorted alone: a row of any width (whole groups of pixels at once and the remainder) gives each
// pixel exactly the value it gets as a one-pixel picture, including clamped and wrapped hues.
TEST(Distort, EveryPixelOfARowAsIfAlone) {
    const struct {
        // The settings cover no change, a mixed change, a negative hue shift, and zero saturation
        // with a doubled value that clamps.
        float hue, sat, val;
    } settings[] = {{0, 1, 1}, {0.3f, 0.5f, 1.2f}, {-0.45f, 1.8f, 0.6f}, {0.5f, 0, 2}};
    for (int w = 1; w <= 9; ++w)
        for (const auto &st : settings) {
            Picture row(w, 2, 3);
            // 53 and 97 share no factor, so the at most 9 * 2 * 3 = 54 values of a row all differ.
            // A pixel or channel taken from the wrong place would therefore show.
            for (int i = 0; i < w * 2 * 3; ++i) row.im.data[i] = static_cast<float>((i * 53) % 97) / 96.0f;
            // The single-pixel results have to be collected before the row itself is distorted,
            // because distort_image overwrites its input.
            std::vector<Triple> alone;
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < w; ++x) {
                    Picture one = pixel({row.at(x, y, 0), row.at(x, y, 1), row.at(x, y, 2)});
                    distort_image(one, st.hue, st.sat, st.val);
                    alone.push_back(channels(one));
                }
            distort_image(row, st.hue, st.sat, st.val);
            // The comparison is exact, so the group path and the remainder path must do the same
            // float arithmetic; even a different rounding fails here.
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < w; ++x)
                    for (int k = 0; k < 3; ++k)
                        ASSERT_EQ(row.at(x, y, k), alone[static_cast<std::size_t>(y * w + x)][k])
                            << "width " << w << " hue " << st.hue << " at (" << x << ", " << y << ", " << k << ")";
        }
}

// With fewer than three channels, the hue shift and the saturation factor 5 have no effect: 0.4 *
// 1.5 = 0.6, and 0.8 * 1.5 = 1.2 is clamped to 1.
TEST(Distort, FewChannelsTakeExposureOnlyAndExtraChannelsStay) {
    Picture grey(2, 1, 1, {0.4f, 0.8f});
    distort_image(grey, 0.3f, 5, 1.5f);
    EXPECT_FLOAT_EQ(grey.at(0, 0), 0.6f);
    EXPECT_FLOAT_EQ(grey.at(1, 0), 1.0f);

    // A fourth channel (a 4-channel network input) is left as it is; the colour planes distort as usual.
    Picture four(1, 1, 4, {0.8f, 0.4f, 0.4f, 0.3f});
    Picture three = pixel({0.8f, 0.4f, 0.4f});
    distort_image(four, 0.1f, 0.5f, 1.2f);
    // The three-channel twin gives the expected colours, and the equality is exact, so a fourth
    // channel must not alter the arithmetic of the others.
    distort_image(three, 0.1f, 0.5f, 1.2f);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(four.at(0, 0, k), three.at(0, 0, k));
    EXPECT_EQ(four.at(0, 0, 3), 0.3f);

    // No channels at all: nothing to scale (the sanitizer build sees any write past the empty picture).
    Picture none(3, 3, 0);
    distort_image(none, 0.1f, 0.5f, 1.2f);
}

// Each helper must equal distort_image with neutral values for the rest: 0 for the hue shift, 1
// for the two factors. The arrays are compared exactly, not within a tolerance.
TEST(Distort, SingleStepHelpersMatchDistort) {
    const Triple rgb = {0.7f, 0.2f, 0.5f};
    // Every operation changes its picture in place, so each one needs a fresh pixel.
    Picture ref = pixel(rgb), h = pixel(rgb), s = pixel(rgb), e = pixel(rgb), se = pixel(rgb);
    hue_image(h, 0.3f);
    distort_image(ref, 0.3f, 1, 1);
    EXPECT_EQ(channels(h), channels(ref));
    Picture ref_s = pixel(rgb), ref_e = pixel(rgb), ref_se = pixel(rgb);
    saturate_image(s, 0.5f);
    distort_image(ref_s, 0, 0.5f, 1);
    EXPECT_EQ(channels(s), channels(ref_s));
    exposure_image(e, 1.3f);
    distort_image(ref_e, 0, 1, 1.3f);
    EXPECT_EQ(channels(e), channels(ref_e));
    saturate_exposure_image(se, 0.5f, 1.3f);
    distort_image(ref_se, 0, 0.5f, 1.3f);
    EXPECT_EQ(channels(se), channels(ref_se));
}

// The weights add up to 0.299 + 0.587 + 0.114 = 1, so white stays 1 and grey values cannot leave
// the range of their inputs.
TEST(Grey, WeightsOfThePrimaries) {
    const struct {
        Triple rgb;
        float grey;
    } cases[] = {{{1, 0, 0}, 0.299f}, {{0, 1, 0}, 0.587f}, {{0, 0, 1}, 0.114f}, {{1, 1, 1}, 1.0f}};
    for (const auto &c : cases) {
        Picture g(grayscale_image(pixel(c.rgb)));
        EXPECT_EQ(g.im.c, 1);
        EXPECT_NEAR(g.at(0, 0), c.grey, 1e-6);
    }
}

TEST(ChannelSwapAndQuantise, SwapTwiceRestoresAndQuantiseCentresSteps) {
    // The planes are {0.1, 0.2}, {0.3, 0.4} and {0.5, 0.6}. The swap exchanges the first and the
    // last, so a second swap undoes it.
    Picture p(2, 1, 3, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f});
    rgbgr_image(p);
    EXPECT_EQ(p.at(0, 0, 0), 0.5f);
    EXPECT_EQ(p.at(1, 0, 2), 0.2f);
    rgbgr_image(p);
    EXPECT_EQ(p.at(0, 0, 0), 0.1f);
    EXPECT_EQ(p.at(1, 0, 2), 0.6f);

    // A value becomes the whole part of v * 255, plus a half, over 255: 0.5 gives 127.5, then 127,
    // then 127.5 / 255. An input of 1 ends slightly above 1, so callers cannot count on a result
    // within 0..1.
    Picture q(4, 1, 1, {0, 1, 0.5f, 2e30f});
    quantize_image(q);
    EXPECT_FLOAT_EQ(q.at(0, 0), 0.00196078431f);
    EXPECT_FLOAT_EQ(q.at(1, 0), 1.00196078431f);
    EXPECT_FLOAT_EQ(q.at(2, 0), static_cast<float>(127 / 255.0 + 0.5 / 255.0));
    // 2e30 * 255 is far beyond an int, so the whole part must not be taken through an integer
    // conversion without a bound.
    EXPECT_GT(q.at(3, 0), 1e6f);  // far out of range: no integer overflow, still large
}

}  // namespace qxt_image_test_image_color
}  // namespace
