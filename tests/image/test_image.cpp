// The image record, pixel access and whole-image operations; mosaics and the attention image.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "image_test_support.h"

namespace {
namespace qxt_image_test_image {

using qx_test::Picture;

// free_image has to accept a record of size zero and one from make_empty_image. A picture from
// make_image starts with all its values at zero, here 2 * 3 * 4 = 24 of them.
TEST(ImageRecord, EmptyPicturesAreHarmless) {
    image none = make_image(0, 0, 0);
    EXPECT_EQ(none.w * none.h * none.c, 0);
    free_image(none);
    free_image(make_empty_image(3, 2, 1));
    image ones = make_image(2, 3, 4);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(ones.data[i], 0.0f);
    free_image(ones);
}

// Each call runs in a child process, so the exit with status 1 does not end the test run. 65536 *
// 65536 is 2^32, which wraps to 0 in 32 bits, so the size has to be checked in a wider type.
TEST(ImageRecordDeathTest, NegativeOrHugeSizeIsRefused) {
    EXPECT_EXIT(make_image(-1, 4, 3), ::testing::ExitedWithCode(1), "image size -1 x 4 x 3");
    EXPECT_EXIT(make_image(65536, 65536, 1), ::testing::ExitedWithCode(1), "2\\^31 or more values");
}

// The view points at an array on the stack and so must not be handed to free_image. Pixel (2, 1,
// 0) of a 3-wide picture is index 1 * 3 + 2 = 5.
TEST(ImageRecord, FloatToImageSharesTheCallersArray) {
    float values[6] = {1, 2, 3, 4, 5, 6};
    image view = float_to_image(3, 2, 1, values);
    EXPECT_EQ(view.data, values);
    set_pixel(view, 2, 1, 0, 9);
    EXPECT_EQ(values[5], 9);
}

// Both ways of copying are covered: into new storage and into an existing picture of the same
// size. The last value sits at index 1 * 4 + 1 * 2 + 1 = 7.
TEST(ImageRecord, CopyIsDistinctAndEqual) {
    Picture a(2, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8});
    Picture b(copy_image(a));
    ASSERT_NE(b.im.data, a.im.data);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(b.im.data[i], a.im.data[i]);
    Picture c(2, 2, 2);
    copy_image_into(a, c);
    EXPECT_EQ(c.at(1, 1, 1), 8);
}

// The divisor is the magnitude 4 of the value -4, so signs survive: 1 / 4 = 0.25 and -4 / 4 = -1.
// An array of zeros must skip the division, since 0 / 0 would give NaN.
TEST(ImageRecord, ScaledCopyDividesByLargestMagnitudeAndKeepsZeros) {
    float values[4] = {1, -4, 2, 0};
    Picture s(float_to_image_scaled(2, 2, 1, values));
    EXPECT_FLOAT_EQ(s.im.data[0], 0.25f);
    EXPECT_FLOAT_EQ(s.im.data[1], -1.0f);
    float zeros[2] = {0, 0};
    Picture z(float_to_image_scaled(2, 1, 1, zeros));
    EXPECT_EQ(z.im.data[0], 0.0f);
    EXPECT_EQ(z.im.data[1], 0.0f);
}

TEST(ImageRecord, BytesAreInterleavedAndDividedBy255) {
    Picture one(1, 1, 3);
    const unsigned char rgb[] = {0, 255, 51};
    copy_image_from_bytes(one, rgb);
    EXPECT_EQ(one.at(0, 0, 0), 0.0f);
    EXPECT_EQ(one.at(0, 0, 1), 1.0f);
    EXPECT_FLOAT_EQ(one.at(0, 0, 2), 0.2f);
    // Two pixels of two channels: the bytes run pixel by pixel, the picture channel by channel.
    Picture two(2, 1, 2);
    // Pixel 0 is the pair 10, 20 and pixel 1 the pair 30, 40, so channel 0 must hold 10, 30 and
    // channel 1 must hold 20, 40.
    const unsigned char px[] = {10, 20, 30, 40};
    copy_image_from_bytes(two, px);
    EXPECT_FLOAT_EQ(two.at(0, 0, 0) * 255, 10);
    EXPECT_FLOAT_EQ(two.at(1, 0, 0) * 255, 30);
    EXPECT_FLOAT_EQ(two.at(0, 0, 1) * 255, 20);
    EXPECT_FLOAT_EQ(two.at(1, 0, 1) * 255, 40);
}

// The fill of 0.5 makes a 0 proof of the bounds check. Each coordinate needs its own check: (3, 0,
// 0) has flat index 3, which lies inside the array but belongs to pixel (0, 1, 0).
TEST(PixelAccess, OutsideCoordinatesReadZeroAndWriteNothing) {
    Picture p(3, 2, 2);
    fill_image(p, 0.5f);
    struct Case {
        int x, y, k;
    } outside[] = {{3, 0, 0}, {0, -1, 0}, {0, 0, 2}, {-1, 1, 1}, {0, 2, 0}, {0, 0, -1}};
    for (const Case &c : outside) {
        set_pixel(p, c.x, c.y, c.k, 7);
        EXPECT_EQ(get_pixel_extend(p, c.x, c.y, c.k), 0.0f) << c.x << "," << c.y << "," << c.k;
    }
    // Scans the whole array because a write that slipped through would leave a 7 at some other
    // pixel.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(p.im.data[i], 0.5f);
    add_pixel(p, 2, 1, 1, 0.25f);
    EXPECT_EQ(get_pixel(p, 2, 1, 1), 0.75f);
}

// Unlike get_pixel_extend, get_pixel treats an outside coordinate as a caller's error and exits
// with status 1. The pattern leaves the line number open, so edits to the image source do not
// break it.
TEST(PixelAccessDeathTest, CheckedReadNamesItsCondition) {
    Picture p(2, 2, 1);
    EXPECT_EXIT(get_pixel(p, 2, 0, 0), ::testing::ExitedWithCode(1),
                "src/image:[0-9]+: Assertion `x < m.w && y < m.h && c < m.c' failed.");
    Picture q(2, 1, 1);
    EXPECT_DEATH(blend_image(p, q, 0.5f), "fore.w == back.w && fore.h == back.h && fore.c == back.c");
}

// Neighbours outside the picture count as 0. At x = 3.5, half the weight falls on column 3 and
// half on the missing column 4, giving 0.5. At x = -0.5 the left neighbour must be column -1;
// truncating to int would pick column 0.
TEST(Bilinear, BorderFadesTowardBlack) {
    Picture ones(4, 3, 1);
    fill_image(ones, 1);
    struct Case {
        float x, y, expected;
    } cases[] = {{3, 0, 1}, {3.5f, 0, 0.5f}, {-1, 0, 0}, {-0.5f, 0, 0.5f}, {1.25f, 1.5f, 1}, {9, 9, 0}};
    for (const Case &c : cases) EXPECT_FLOAT_EQ(bilinear_interpolate(ones, c.x, c.y, 0), c.expected) << c.x;
    // At (0.25, 1) the lower row gives 0.75 * 2 + 0.25 * 3 = 2.25, and the missing row below has
    // weight 0.
    Picture grid(2, 2, 1, {0, 1, 2, 3});
    EXPECT_FLOAT_EQ(bilinear_interpolate(grid, 0.5f, 0.5f, 0), 1.5f);
    EXPECT_FLOAT_EQ(bilinear_interpolate(grid, 0.25f, 1, 0), 2.25f);
}

TEST(WholeImage, ArithmeticAndClamping) {
    // Channel 0 is {-0.5, 0.5} and channel 1 is {1.5, 0.25}. The two calls below turn them into
    // {0.5, 1.5} and {3, 0.5}, each leaving the other channel alone.
    Picture p(2, 1, 2, {-0.5f, 0.5f, 1.5f, 0.25f});
    scale_image_channel(p, 1, 2);
    translate_image_channel(p, 0, 1);
    EXPECT_FLOAT_EQ(p.at(0, 0, 0), 0.5f);
    EXPECT_FLOAT_EQ(p.at(1, 0, 1), 0.5f);
    EXPECT_FLOAT_EQ(p.at(0, 0, 1), 3.0f);
    // Clamps to 0..1, leaving {0.5, 1} and {1, 0.5} as the start for the next two steps.
    constrain_image(p);
    EXPECT_EQ(p.at(0, 0, 1), 1.0f);
    // The order matters: 1 becomes 0 and then -0, which compares equal to 0, while 0.5 becomes
    // -0.5 and then 1.
    translate_image(p, -1);
    scale_image(p, -2);
    EXPECT_EQ(p.at(0, 0, 1), 0.0f);
    EXPECT_EQ(p.at(1, 0, 0), 0.0f);
    EXPECT_EQ(p.at(0, 0, 0), 1.0f);
}

// A constant picture has range 0 and must come back unchanged instead of being divided by 0.
TEST(WholeImage, NormalizeGlobalAndPerChannel) {
    Picture constant(2, 2, 1, {0.3f, 0.3f, 0.3f, 0.3f});
    normalize_image(constant);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(constant.im.data[i], 0.3f);

    // One range serves both channels: the minimum is 2 and the maximum 10, so 4 maps to (4 - 2) /
    // 8 = 0.25.
    Picture ramp(2, 1, 2, {2, 4, 6, 10});
    normalize_image(ramp);
    EXPECT_FLOAT_EQ(ramp.at(0, 0, 0), 0);
    EXPECT_FLOAT_EQ(ramp.at(1, 0, 0), 0.25f);
    EXPECT_FLOAT_EQ(ramp.at(1, 0, 1), 1);

    // With the same values, each channel now has its own range, so 4 and 10 both map to 1.
    Picture per(2, 1, 2, {2, 4, 6, 10});
    normalize_image2(per);
    EXPECT_FLOAT_EQ(per.at(0, 0, 0), 0);
    EXPECT_FLOAT_EQ(per.at(1, 0, 0), 1);
    EXPECT_FLOAT_EQ(per.at(0, 0, 1), 0);
    EXPECT_FLOAT_EQ(per.at(1, 0, 1), 1);
}

// The threshold is strict: a value equal to it gives 0. binarize_image behaves as a threshold of
// 0.5.
TEST(WholeImage, ThresholdBinarizeBlend) {
    Picture p(3, 1, 1, {0.5f, 0.50001f, 0.2f});
    Picture t(threshold_image(p, 0.5f));
    EXPECT_EQ(t.at(0, 0), 0);
    EXPECT_EQ(t.at(1, 0), 1);
    Picture b(binarize_image(p));
    EXPECT_EQ(b.at(0, 0), 0);
    EXPECT_EQ(b.at(1, 0), 1);
    Picture back(3, 1, 1, {1, 1, 1});
    // The weight belongs to the first picture: 0.25 * 0.2 + 0.75 * 1 = 0.8.
    Picture m(blend_image(p, back, 0.25f));
    EXPECT_FLOAT_EQ(m.at(2, 0), 0.25f * 0.2f + 0.75f);
}

// composite_image multiplies into the destination, 0.5 * 0.2 = 0.1, while embed_image overwrites.
// Both must drop source pixels that fall outside.
TEST(WholeImage, EmbedAndCompositeClipAtTheEdges) {
    Picture dest(3, 2, 1);
    fill_image(dest, 0.5f);
    Picture src(2, 2, 1);
    fill_image(src, 0.2f);
    composite_image(src, dest, 2, 1);  // only (2, 1) lies inside
    EXPECT_FLOAT_EQ(dest.at(2, 1), 0.1f);
    EXPECT_FLOAT_EQ(dest.at(1, 1), 0.5f);
    Picture white(1, 1, 1, {1});
    composite_image(white, dest, 0, 0);
    EXPECT_FLOAT_EQ(dest.at(0, 0), 0.5f);
    // With offset -1, only source pixel (1, 1) lands inside, at (0, 0).
    embed_image(src, dest, -1, -1);
    EXPECT_FLOAT_EQ(dest.at(0, 0), 0.2f);
    EXPECT_FLOAT_EQ(dest.at(1, 0), 0.5f);
}

// The distance is taken per pixel across the channels: at (0, 0) the differences are 3 and 4, so
// the result is sqrt(9 + 16) = 5.
TEST(WholeImage, LayerAndDistance) {
    Picture a(1, 2, 2, {3, 1, 4, 1});
    Picture b(1, 2, 2, {0, 1, 0, 1});
    Picture layer(get_image_layer(a, 1));
    EXPECT_EQ(layer.im.c, 1);
    EXPECT_EQ(layer.at(0, 0), 4);
    Picture d(image_distance(a, b));
    EXPECT_FLOAT_EQ(d.at(0, 0), 5);
    EXPECT_FLOAT_EQ(d.at(0, 1), 0);
}

TEST(WholeImage, PrintShowsAtMost32By32) {
    Picture big(40, 40, 1);
    ::testing::internal::CaptureStdout();
    print_image(big);
    std::string out = ::testing::internal::GetCapturedStdout();
    int lines = 0, values = 0;
    for (char ch : out) {
        lines += ch == '\n';
        values += ch == ',';
    }
    // Each printed value is followed by a comma, so the commas count the values: 32 of the 40
    // columns in 32 of the 40 rows.
    EXPECT_EQ(values, 32 * 32);
    EXPECT_EQ(lines, 32 + 1 + 1);
    EXPECT_EQ(out.substr(0, 6), "0.00, ");
}

TEST(Mosaics, StackAndJoinLayouts) {
    Picture m(4, 2, 3);
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 8; ++i) m.im.data[k * 8 + i] = static_cast<float>(k + 1);
    // Three channels of height 2 with a padding of 1 give 3 * 2 + 2 * 1 = 8 rows. The padding
    // rows, 2 and 5, stay 0.
    Picture s(stack_image_channels(m, 1));
    ASSERT_EQ(s.im.w, 4);
    ASSERT_EQ(s.im.h, 8);
    ASSERT_EQ(s.im.c, 1);
    const float rows[8] = {1, 1, 0, 2, 2, 0, 3, 3};
    for (int y = 0; y < 8; ++y) EXPECT_EQ(s.at(3, y), rows[y]) << y;
    // Without channels the stack is empty, not a negative height that ends the process.
    Picture none(4, 2, 0);
    Picture empty(stack_image_channels(none, 1));
    EXPECT_EQ(empty.im.h, 0);

    Picture c1(3, 2, 3), c2(3, 2, 3);
    fill_image(c1, 1);
    fill_image(c2, 1);
    image colour[2] = {c1, c2};
    // The height is 2 + 1 + 2 = 5: row 2 is a black gap and the second picture starts at row 3.
    // Joining side by side follows the same rule, with column 3 as the gap.
    Picture v(join_images_vertical(colour, 2));
    EXPECT_EQ(v.im.w, 3);
    EXPECT_EQ(v.im.h, 5);
    EXPECT_EQ(v.im.c, 3);
    EXPECT_EQ(v.at(1, 2, 2), 0);
    EXPECT_EQ(v.at(1, 3, 2), 1);
    Picture hz(join_images_horizontal(colour, 2));
    EXPECT_EQ(hz.im.w, 7);
    EXPECT_EQ(hz.at(3, 0, 1), 0);
    EXPECT_EQ(hz.at(4, 0, 1), 1);

    // The mosaic takes its channel count from its inputs, so grey pictures do not turn into three
    // channels.
    Picture g1(3, 2, 1), g2(3, 2, 1);
    image grey[2] = {g1, g2};
    Picture vg(join_images_vertical(grey, 2));
    EXPECT_EQ(vg.im.w, 3);
    EXPECT_EQ(vg.im.h, 5);
    EXPECT_EQ(vg.im.c, 1);
}

TEST(Attention, RedSumsChannels) {
    Picture p(1, 1, 3, {0.2f, 0.3f, 0.4f});
    make_image_red(p);
    EXPECT_FLOAT_EQ(p.at(0, 0, 0), 0.9f);
    EXPECT_EQ(p.at(0, 0, 1), 0);
    EXPECT_EQ(p.at(0, 0, 2), 0);
}

TEST(Attention, EqualGradientsGiveTheBlendedInputOnly) {
    // Equal gradients have range 0: the heat is 0, never NaN, and tiny sizes (w/4 = 0) are handled.
    struct Case {
        int w, h;
    } sizes[] = {{8, 8}, {3, 2}, {1, 1}};
    for (const Case &sz : sizes) {
        int n = sz.w * sz.h;
        std::vector<float> delta(n, 0.7f), input(n, 0.4f);
        // The last argument weights the heat, so the input keeps 1 - 0.25 = 0.75 of its value.
        Picture out(make_attention_image(n, delta.data(), input.data(), sz.w, sz.h, 1, 0.25f));
        ASSERT_EQ(out.im.w, sz.w);
        for (int i = 0; i < n; ++i) EXPECT_FLOAT_EQ(out.im.data[i], 0.75f * 0.4f) << sz.w << " " << i;
    }
}

TEST(Attention, HeatIsScaledDistanceFromTheMean) {
    // 4 x 4 x 1: one hot gradient. Heat = 4 |mean - v| / range before the blur.
    std::vector<float> delta(16, 0), input(16, 0);
    // The mean is 2 / 16 = 0.125 and the range is 2, so the hot value becomes 3.75 and the others
    // 0.25.
    delta[5] = 2;
    // The call overwrites delta with the heat, so a caller cannot reuse its gradients afterwards.
    // Weight 1 leaves nothing of the input in the result.
    Picture out(make_attention_image(16, delta.data(), input.data(), 4, 4, 1, 1));
    EXPECT_FLOAT_EQ(delta[5], 4 * (2 - 0.125f) / 2);
    EXPECT_FLOAT_EQ(delta[0], 4 * 0.125f / 2);
    // Shrunk to 1 x 1 (the last pixel) and back: every value is delta[15].
    for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(out.im.data[i], delta[15]);
}

}  // namespace qxt_image_test_image
}  // namespace
