// Resizing, letterboxing, cropping and exact geometric transforms.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "image_test_support.h"

namespace {
namespace qxt_image_test_image_transform {

using qx_test::Picture;

// The steps are uneven (.3, .3, .2), so a swapped pixel or a wrong weight changes the result.
constexpr float a = 0.1f, b = 0.4f, c = 0.7f, d = 0.9f;

// A source row, the width to resize it to, and the row expected.
struct RowCase {
    std::vector<float> in;
    int w;
    std::vector<float> out;
};

TEST(Resize, RowsSampleFromFirstToLastPixel) {
    // Output x samples source position x * (n - 1) / (w - 1). From four pixels to three, x = 1
    // falls on 1.5, halfway between b and c. With w = 1 that quotient does not exist, and the last
    // pixel is taken.
    const RowCase cases[] = {
        {{a, b, c, d}, 2, {a, d}},
        {{a, b, c, d}, 3, {a, (b + c) / 2, d}},
        {{a, b}, 3, {a, (a + b) / 2, b}},
        {{a, b, c}, 1, {c}},
        {{a}, 3, {a, a, a}},
    };
    for (const RowCase &rc : cases) {
        int n = static_cast<int>(rc.in.size());
        // The same row laid out horizontally and vertically: both passes follow the same rule.
        Picture row(n, 1, 1), col(1, n, 1);
        // With one side equal to 1, a row and a column have the same order in memory, so one index
        // fills both.
        for (int i = 0; i < n; ++i) row.im.data[i] = col.im.data[i] = rc.in[i];
        Picture r(resize_image(row, rc.w, 1));
        Picture v(resize_image(col, 1, rc.w));
        for (int i = 0; i < rc.w; ++i) {
            EXPECT_FLOAT_EQ(r.im.data[i], rc.out[i]) << n << "->" << rc.w << " at " << i;
            EXPECT_FLOAT_EQ(v.im.data[i], rc.out[i]) << n << "->" << rc.w << " at " << i << " (vertical)";
        }
    }
}

TEST(Resize, CornersRangeAndLinearRampsArePreserved) {
    const int iw = 7, ih = 5;
    // Interpolation between neighbours reproduces a linear ramp up to rounding, so every output
    // pixel has a known value. The steps .125 and .25 are exact in binary, and plane k is raised
    // by k so that mixed planes show.
    Picture ramp(iw, ih, 2);
    for (int k = 0; k < 2; ++k)
        for (int y = 0; y < ih; ++y)
            for (int x = 0; x < iw; ++x) ramp.at(x, y, k) = 0.125f * x + 0.25f * y + k;
    const int sizes[][2] = {{13, 9}, {4, 3}, {7, 11}, {2, 2}, {25, 1}, {1, 17}, {31, 29}};
    for (const auto &s : sizes) {
        int w = s[0], h = s[1];
        Picture r(resize_image(ramp, w, h));
        ASSERT_EQ(r.im.c, 2);
        for (int k = 0; k < 2; ++k) {
            // A single output column or row samples the last source column or row, so the other
            // three corners have a counterpart only when both sides exceed 1. The bottom right
            // corner holds for every size.
            if (w > 1 && h > 1) {
                EXPECT_EQ(r.at(0, 0, k), ramp.at(0, 0, k));
                EXPECT_EQ(r.at(w - 1, 0, k), ramp.at(iw - 1, 0, k));
                EXPECT_EQ(r.at(0, h - 1, k), ramp.at(0, ih - 1, k));
            }
            EXPECT_EQ(r.at(w - 1, h - 1, k), ramp.at(iw - 1, ih - 1, k));
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // Sample position x (w-1 -> iw-1); a single output column samples the last input column.
                    double sx = w > 1 ? x * (iw - 1.0) / (w - 1) : iw - 1;
                    // Going from 5 rows to 3, y = 1 samples row 1 * 4 / 2 = 2.
                    double sy = h > 1 ? y * (ih - 1.0) / (h - 1) : ih - 1;
                    double expected = 0.125 * sx + 0.25 * sy + k;
                    ASSERT_NEAR(r.at(x, y, k), expected, 1e-5) << w << "x" << h << " at " << x << "," << y;
                    // These two bounds have no tolerance: a resized value may not leave the source
                    // range by even a rounding error. Plane 0 spans 0 to 1.75 and plane 1 spans 1
                    // to 2.75.
                    ASSERT_GE(r.at(x, y, k), k);
                    ASSERT_LE(r.at(x, y, k), k + 0.125f * 6 + 0.25f * 4);
                }
        }
    }
}

TEST(Resize, SameSizeIsADistinctCopy) {
    Picture p(3, 2, 1, {1, 2, 3, 4, 5, 6});
    Picture r(resize_image(p, 3, 2));
    // Both Pictures free their pixels, so a resize that handed back the source buffer would have
    // it released twice.
    EXPECT_NE(r.im.data, p.im.data);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(r.im.data[i], p.im.data[i]);
}

TEST(Resize, EmptySourceGivesBlack) {
    // Width, height or both are zero. There is no pixel to sample, yet the result still has the
    // full size asked for.
    const int sources[][2] = {{0, 4}, {4, 0}, {0, 0}};
    for (const auto &s : sources) {
        Picture empty(s[0], s[1], 3);
        Picture r(resize_image(empty, 5, 4));
        ASSERT_EQ(r.im.w, 5);
        ASSERT_EQ(r.im.h, 4);
        // 60 is 5 x 4 pixels in 3 channels.
        for (int i = 0; i < 60; ++i) EXPECT_EQ(r.im.data[i], 0.0f);
    }
}

// The source size, then the size and the top left corner that the fitted picture gets inside the
// square canvas.
struct LetterboxCase {
    int iw, ih;
    int new_w, new_h, dx, dy;
};

TEST(Letterbox, FitsKeepsAspectAndCentresOnGrey) {
    // 640 x 480 into 416 fills the width, the height becomes 480 * 416 / 640 = 312, and (416 -
    // 312) / 2 = 52 rows stay free above. 5 x 3 into 8 gives a height of 3 * 8 / 5 = 4.8, cut to
    // 4, not rounded to 5.
    const LetterboxCase cases[] = {
        {640, 480, 416, 312, 0, 52}, {480, 640, 312, 416, 52, 0}, {300, 300, 416, 416, 0, 0}, {5, 3, 8, 4, 0, 2}};
    for (const LetterboxCase &lc : cases) {
        // The large sources go into a 416 square and the 5 x 3 one into an 8 square.
        const int W = lc.iw > 100 ? 416 : 8;
        Picture src(lc.iw, lc.ih, 1);
        for (int i = 0; i < lc.iw * lc.ih; ++i) src.im.data[i] = static_cast<float>(i % 7) / 7.0f;
        Picture boxed(letterbox_image(src, W, W));
        // The inner part has to equal a plain resize to the fitted size exactly, so letterboxing
        // may add no resampling of its own.
        Picture inner(resize_image(src, lc.new_w, lc.new_h));
        ASSERT_EQ(boxed.im.w, W);
        ASSERT_EQ(boxed.im.h, W);
        for (int y = 0; y < W; ++y)
            for (int x = 0; x < W; ++x) {
                bool inside = x >= lc.dx && x < lc.dx + lc.new_w && y >= lc.dy && y < lc.dy + lc.new_h;
                float expected = inside ? inner.at(x - lc.dx, y - lc.dy) : 0.5f;
                ASSERT_EQ(boxed.at(x, y), expected) << lc.iw << "x" << lc.ih << " at " << x << "," << y;
            }
    }
}

TEST(Letterbox, IntoCanvasLeavesTheBandsAlone) {
    Picture src(4, 2, 1);
    fill_image(src, 1);
    Picture canvas(4, 4, 1);
    fill_image(canvas, 0.25f);
    // The Picture converts to an image that shares its pixels, so the function writes straight
    // into canvas. The 4 x 2 source fits at scale 1 with one free row above and below, and rows 0
    // and 3 keep their .25.
    letterbox_image_into(src, 4, 4, canvas);
    EXPECT_EQ(canvas.at(0, 0), 0.25f);
    EXPECT_EQ(canvas.at(0, 1), 1.0f);
    EXPECT_EQ(canvas.at(3, 2), 1.0f);
    EXPECT_EQ(canvas.at(3, 3), 0.25f);
}

TEST(ResizeMinMax, ShorterOrLongerSideTakesTheSize) {
    Picture p(500, 375, 1);
    // The shorter side, 375, becomes 224, and the width is 500 * 224 / 375 = 298.67, cut to 298.
    Picture mn(resize_min(p, 224));
    EXPECT_EQ(mn.im.w, 298);
    EXPECT_EQ(mn.im.h, 224);
    // Here the longer side becomes 224, and 375 * 224 / 500 is exactly 168.
    Picture mx(resize_max(p, 224));
    EXPECT_EQ(mx.im.w, 224);
    EXPECT_EQ(mx.im.h, 168);
    Picture tall(3, 6, 1);
    image t = resize_min(tall, 2);
    EXPECT_EQ(t.w, 2);
    EXPECT_EQ(t.h, 4);
    free_image(t);

    Picture square(224, 224, 1);
    // When nothing has to change, the source itself comes back. These stay plain images because
    // square already owns the pixels and a Picture around them would free them again. A caller has
    // to compare data pointers before freeing a result.
    image same_min = resize_min(square, 224);
    image same_max = resize_max(square, 224);
    EXPECT_EQ(same_min.data, square.im.data);
    EXPECT_EQ(same_max.data, square.im.data);
}

TEST(Crop, WindowRepeatsTheEdgePixels) {
    Picture row(3, 1, 1, {a, b, c});
    // Pixel x of the crop reads source column dx + x, held to 0 .. 2. With dx = -2 the columns -2,
    // -1 and 0 all give a; with dx = 1 the columns 1 to 4 give b, c, c, c. Rows are held in the
    // same way, so {5, 3} still finds c.
    struct Case {
        int dx, dy, w, h;
        std::vector<float> out;
    } cases[] = {
        {-2, 0, 3, 1, {a, a, a}}, {1, 0, 4, 1, {b, c, c, c}}, {0, -1, 3, 2, {a, b, c, a, b, c}}, {5, 3, 1, 1, {c}}};
    for (const Case &cc : cases) {
        Picture cr(crop_image(row, cc.dx, cc.dy, cc.w, cc.h));
        for (std::size_t i = 0; i < cc.out.size(); ++i) EXPECT_EQ(cr.im.data[i], cc.out[i]) << cc.dx << " " << i;
    }
    // An empty picture has no edge pixel to repeat, so the window is filled with 0.
    Picture empty(0, 3, 1);
    Picture z(crop_image(empty, 0, 0, 2, 2));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(z.im.data[i], 0.0f);
}

// new(x, y) = old(n-1-y, x), applied `turns` times on a copy.
Picture reference_turns(const Picture &p, int turns) {
    // The width serves as both sides, so p must be square.
    int n = p.im.w;
    Picture cur(copy_image(p));
    for (int t = 0; t < turns; ++t) {
        Picture next(n, n, p.im.c);
        for (int k = 0; k < p.im.c; ++k)
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) next.at(x, y, k) = cur.at(n - 1 - y, x, k);
        // The first argument is the source and the second the destination. Each turn reads the
        // finished result of the one before, so next has to be complete before it is copied.
        copy_image_into(next, cur);
    }
    // cur frees its pixels on return, so the result needs a copy of its own.
    return Picture(copy_image(cur));
}

TEST(QuarterTurns, MatchTheReferenceForOddAndEvenSides) {
    // times is what the function is given, turns what the reference applies: 5 acts as one turn
    // and -1 as three. The row for -401 expects the picture unchanged, so large negative counts do
    // not follow a plain remainder by four.
    const struct {
        int times, turns;
    } cases[] = {{1, 1}, {2, 2}, {-1, 3}, {5, 1}, {-401, 0}, {4, 0}, {0, 0}};
    // Odd sides have a centre pixel that stays in place under a turn, even sides have none.
    for (int n : {3, 4, 5}) {
        Picture p(n, n, 2);
        for (int i = 0; i < n * n * 2; ++i) p.im.data[i] = static_cast<float>(i);
        for (const auto &tc : cases) {
            // The rotation works in place, so each case starts from a fresh copy.
            Picture turned(copy_image(p));
            rotate_image_quarter_turns(turned, tc.times);
            Picture expected = reference_turns(p, tc.turns);
            for (int i = 0; i < n * n * 2; ++i)
                ASSERT_EQ(turned.im.data[i], expected.im.data[i]) << "n=" << n << " times=" << tc.times;
        }
    }
    Picture corner(2, 2, 1, {0, 1, 0, 0});  // top-right set
    // By the reference rule new(0, 0) = old(1, 0), which is the pixel set above.
    rotate_image_quarter_turns(corner, 1);
    EXPECT_EQ(corner.at(0, 0), 1.0f);  // now top-left
}

TEST(ExactTransforms, TransposeAndFlip) {
    Picture sq(3, 3, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    transpose_image(sq);
    const float t[] = {1, 4, 7, 2, 5, 8, 3, 6, 9};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(sq.im.data[i], t[i]);

    // Two rows of three in each of two planes. Every row is mirrored on its own, so {d, a, b}
    // becomes {b, a, d}, and neither rows nor planes change places. Flipping again restores the
    // start.
    Picture row(3, 2, 2, {a, b, c, d, a, b, 1, 2, 3, 4, 5, 6});
    flip_image(row);
    const float f[] = {c, b, a, b, a, d, 3, 2, 1, 6, 5, 4};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(row.im.data[i], f[i]) << i;
    flip_image(row);
    EXPECT_EQ(row.im.data[0], a);
    EXPECT_EQ(row.im.data[3], d);
}

TEST(ExactTransformsDeathTest, SquareOnlyOperationsCheckTheirInput) {
    Picture p(3, 2, 1);
    // The pattern is the text of the condition that fails, so it depends on the parameter's name
    // in those functions.
    EXPECT_DEATH(rotate_image_quarter_turns(p, 1), "im.w == im.h");
    EXPECT_DEATH(transpose_image(p), "im.w == im.h");
}

TEST(Rotate, QuarterTurnAboutTheHalfSizeCentre) {
    // rx = -(y - 2) + 2, ry = x: new(x, y) = old(4 - y, x); row 0 samples column 4, outside: black.
    Picture p(4, 4, 1);
    for (int i = 0; i < 16; ++i) p.im.data[i] = static_cast<float>(i + 1);
    Picture r(rotate_image(p, static_cast<float>(std::numbers::pi / 2)));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // Row 0 would read column 4 while the last one is 3, so it is black. The small
            // tolerance is needed because a float quarter turn has a cosine that is not exactly 0.
            float expected = y == 0 ? 0.0f : p.at(4 - y, x);
            EXPECT_NEAR(r.at(x, y), expected, 1e-5) << x << "," << y;
        }
}

// Every output pixel of a rotated, scaled, shifted crop is bilinear_interpolate's value at the pixel's rotated
// position, bit for bit: the fast paths (taps found once per row and column without rotation, no bounds checks
// where all four taps are inside) must not change a value, at the edges and outside the picture (black) too.
TEST(Rotate, CropIsBilinearAtTheRotatedPositionEverywhere) {
    // Source size and channels, output size, angle, scale, shift and aspect. The cases with angle
    // 0 and those with a rotation take different paths, and the 1 x 1 source has no pixel with a
    // full set of neighbours.
    const struct {
        int w, h, c, out_w, out_h;
        float rad, s, dx, dy, aspect;
    } cases[] = {
        {5, 3, 2, 5, 3, 0, 1, 0, 0, 1},           {7, 5, 3, 9, 4, 0, 1.7f, 2.5f, -3, 1},
        {7, 5, 3, 6, 6, 0, 0.5f, 0, 0, 0.8f},     {8, 6, 3, 8, 6, 0.7f, 1, 0, 0, 1},
        {8, 6, 3, 11, 7, -2, 1.3f, -1.5f, 2, 1.3f}, {1, 1, 3, 3, 2, 0.3f, 1, 0, 0, 1},
        {2, 3, 1, 4, 4, 0, 2, 0.25f, 0.75f, 1},   {16, 16, 3, 16, 16, 0.05f, 0.9f, 1, 1, 1.1f},
    };
    for (const auto &t : cases) {
        Picture p(t.w, t.h, t.c);
        // The values jump about and repeat only after 101 pixels, so a neighbour read by mistake
        // shows up.
        for (int i = 0; i < t.w * t.h * t.c; ++i) p.im.data[i] = static_cast<float>((i * 37) % 101) / 101.0f;
        Picture r(rotate_crop_image(p, t.rad, t.s, t.out_w, t.out_h, t.dx, t.dy, t.aspect));
        const double co = std::cos(static_cast<double>(t.rad)), sn = std::sin(static_cast<double>(t.rad));
        const float cx = static_cast<float>(t.w / 2.), cy = static_cast<float>(t.h / 2.);
        // The shifts are computed in float and the positions below in double, rounded to float
        // once at the end. The comparison is exact, so changing the precision or the order of
        // these operations can break it.
        const float shift_x = t.dx / t.s * t.aspect, shift_y = t.dy / t.s;
        for (int y = 0; y < t.out_h; ++y)
            for (int x = 0; x < t.out_w; ++x) {
                // For the 2 x 3 source at scale 2 with dx = .25, shift_x is .125. At x = 0, u is
                // (0 - 2) / 2 + .125 = -.875, and adding the centre 1 gives rx = .125.
                const double u = (x - t.out_w / 2.) / t.s * t.aspect + shift_x, v = (y - t.out_h / 2.) / t.s + shift_y;
                const float rx = static_cast<float>(co * u - sn * v + cx), ry = static_cast<float>(sn * u + co * v + cy);
                for (int k = 0; k < t.c; ++k)
                    ASSERT_EQ(r.at(x, y, k), bilinear_interpolate(p, rx, ry, k))
                        << t.w << "x" << t.h << " -> " << t.out_w << "x" << t.out_h << " angle " << t.rad << " at (" << x
                        << ", " << y << ", " << k << ")";
            }
    }
}

TEST(Rotate, IdentityCropOfZeroAngle) {
    Picture p(5, 3, 2);
    for (int i = 0; i < 30; ++i) p.im.data[i] = static_cast<float>(i);
    // With angle 0, scale 1 and no shift, each position falls exactly on a pixel, so the result is
    // an exact copy.
    Picture same(rotate_crop_image(p, 0, 1, 5, 3, 0, 0, 1));
    for (int i = 0; i < 30; ++i) EXPECT_EQ(same.im.data[i], p.im.data[i]);
    // Scale 2 about the centre: output (x, y) samples (x - 2.5)/2 + 2.5 horizontally.
    Picture zoom(rotate_crop_image(p, 0, 2, 5, 3, 0, 0, 1));
    // Output (0, 1) reads (0 - 2.5) / 2 + 2.5 = 1.25 across and (1 - 1.5) / 2 + 1.5 = 1.25 down.
    EXPECT_FLOAT_EQ(zoom.at(0, 1, 0), bilinear_interpolate(p, 1.25f, 1.25f, 0));
}

}  // namespace qxt_image_test_image_transform
}  // namespace
