// Drawing: frames, class colours, glyph labels, and detections printed and drawn.
#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "image/image_draw.h"
#include "image_test_support.h"

namespace {
namespace qxt_image_test_image_draw {

using qx_test::Picture;
using qx_test::read_file;
using qx_test::ScratchDir;

TEST(ClassColour, RampPositionsAndLargeClassIds) {
    float rgb[3];
    class_color(0, 80, rgb);
    EXPECT_EQ(rgb[0], 1.0f);
    EXPECT_EQ(rgb[1], 0.0f);
    EXPECT_EQ(rgb[2], 1.0f);
    // Class 1 of 80: offset 123457 mod 80 = 17, ratio 1.0625, between the second and third ramp colours.
    class_color(1, 80, rgb);
    EXPECT_FLOAT_EQ(rgb[0], 1.0f);
    EXPECT_FLOAT_EQ(rgb[1], 0.0625f);
    EXPECT_FLOAT_EQ(rgb[2], 0.0f);
    // 17395 * 123457 leaves the int range; the offset is taken from the 64-bit product.
    class_color(17395, 20000, rgb);
    EXPECT_FLOAT_EQ(rgb[0], get_color(2, 14515, 20000));
    EXPECT_FLOAT_EQ(rgb[1], get_color(1, 14515, 20000));
    EXPECT_FLOAT_EQ(rgb[2], get_color(0, 14515, 20000));
    EXPECT_EQ(get_color(0, 80, 80), 1.0f);  // the end of the ramp: red's component 0
}

TEST(Frames, RectangleIsClampedIntoThePicture) {
    struct Case {
        int x1, y1, x2, y2;
        std::vector<std::pair<int, int>> lit;  // every lit pixel
    } cases[] = {
        {1, 1, 3, 2, {{1, 1}, {2, 1}, {3, 1}, {1, 2}, {2, 2}, {3, 2}}},
        {-5, 1, -2, 2, {{0, 1}, {0, 2}}},  // wholly left: a line on column 0
        {4, 0, 9, 0, {{4, 0}, {5, 0}}},    // wider than the picture: cut at the last column
    };
    for (const Case &c : cases) {
        Picture p(6, 4, 3);
        draw_box(p, c.x1, c.y1, c.x2, c.y2, 0.25f, 0.5f, 0.75f);
        int lit = 0;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 6; ++x) lit += p.at(x, y, 1) != 0;
        EXPECT_EQ(lit, static_cast<int>(c.lit.size())) << c.x1;
        for (auto [x, y] : c.lit) {
            EXPECT_EQ(p.at(x, y, 0), 0.25f);
            EXPECT_EQ(p.at(x, y, 1), 0.5f);
            EXPECT_EQ(p.at(x, y, 2), 0.75f);
        }
    }
    Picture grey(4, 4, 1);  // channels the picture lacks are not written
    draw_box(grey, 0, 0, 3, 3, 0.1f, 0.2f, 0.3f);
    EXPECT_EQ(grey.at(0, 0), 0.1f);
    EXPECT_EQ(grey.at(1, 1), 0.0f);
}

TEST(Frames, GreyRingsTakeTheBrightnessByWidthParity) {
    const struct {
        int width;
        float ring;
    } cases[] = {{2, 0.2f}, {3, 0.8f}, {1, 0.8f}};
    for (const auto &c : cases) {
        Picture p(10, 10, 3);
        draw_box_width_bw(p, 1, 1, 8, 8, c.width, 0.8f);
        for (int i = 0; i < c.width; ++i) EXPECT_FLOAT_EQ(p.at(1 + i, 5), c.ring) << c.width << " ring " << i;
        EXPECT_EQ(p.at(1 + c.width, 5), 0.0f);
        EXPECT_EQ(p.at(1, 5, 1), 0.0f);  // channel 0 only
    }
}

TEST(Frames, RelativeBoxToPixelRings) {
    Picture p(10, 10, 3);
    draw_bbox(p, box{0.5f, 0.5f, 0.4f, 0.6f}, 2, 1, 0, 0);
    EXPECT_EQ(p.at(3, 5, 0), 1.0f);  // left = 3
    EXPECT_EQ(p.at(4, 5, 0), 1.0f);  // second ring
    EXPECT_EQ(p.at(5, 5, 0), 0.0f);
    EXPECT_EQ(p.at(7, 2, 0), 1.0f);  // right = 7, top = 2
}

// A glyph table of our own: code `c` at every size is a w x 4 white block whose first column is black.
struct Alphabet {
    image **table;
    Alphabet() {
        table = static_cast<image **>(std::calloc(8, sizeof(image *)));
        for (int s = 0; s < 8; ++s) {
            table[s] = static_cast<image *>(std::calloc(128, sizeof(image)));
            for (int code = 32; code < 127; ++code) {
                image g = make_image(3, 4, 3);
                fill_image(g, 1);
                for (int k = 0; k < 3; ++k)
                    for (int y = 0; y < 4; ++y) g.data[0 + 3 * (y + 4 * k)] = 0;
                table[s][code] = g;
            }
        }
    }
    ~Alphabet() { free_alphabet(table); }
};

TEST(GlyphLabels, GlyphsOverlapByTheSizeStepInsideAWhiteBorder) {
    Alphabet alphabet;
    struct Case {
        const char *text;
        int size;
        int w, h;  // with the border (a quarter of the bare height: 1)
    } cases[] = {
        {"ab", 0, 5 + 2, 6},     // two 3-wide glyphs overlapping by 1
        {"abc", 7, 1 + 2, 6},    // size 7 steps back 4 columns per glyph: 3 + 3 - 4 = 2, then 2 + 3 - 4 = 1
        {"a\xC8", 0, 2 + 2, 6},  // byte 200: an empty glyph, still the overlap
        {"a\xC8\xC8\xC8\xC8\xC8", 7, 0, 0},  // the overlap would go below zero columns
    };
    for (const Case &c : cases) {
        Picture label(get_label(alphabet.table, c.text, c.size));
        EXPECT_EQ(label.im.w, c.w) << c.text;
        EXPECT_EQ(label.im.h, c.h) << c.text;
    }
    Picture ab(get_label(alphabet.table, "ab", 0));
    const float row[7] = {1, 0, 1, 0, 1, 1, 1};  // border, a's black column, white, b's black column over a's...
    for (int x = 0; x < 7; ++x) EXPECT_EQ(ab.at(x, 2, 1), row[x]) << x;
    EXPECT_EQ(ab.at(3, 0, 0), 1.0f);  // top border row
}

TEST(GlyphLabels, ScaledLabelUsesATenthOfTheSizeAndAThinBorder) {
    Alphabet alphabet;
    Picture a(get_label_scaled(alphabet.table, "ab", 25));  // size 2: step -2
    EXPECT_EQ(a.im.w, 4);
    EXPECT_EQ(a.im.h, 4);  // border 4 * 0.05 = 0
}

TEST(GlyphLabels, TileAndBorder) {
    Picture one(1, 1, 1, {0.5f});
    Picture b(border_image(one, 1));
    ASSERT_EQ(b.im.w, 3);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(b.im.data[i], i == 4 ? 0.5f : 1.0f);
    Picture empty(0, 0, 0);
    Picture t(tile_images(empty, one, -3));
    EXPECT_EQ(t.im.w, 1);
    Picture shrink(tile_images(one, empty, -3));
    EXPECT_EQ(shrink.im.w, 0);
}

TEST(GlyphLabels, DrawnAboveTheRowOrDownwardAtTheTopEdge) {
    Picture label(2, 2, 3);
    fill_image(label, 1);
    const float rgb[3] = {0.2f, 0.4f, 0.6f};
    Picture p(5, 6, 3);
    draw_label(p, 4, 1, label, rgb);  // rows 2-3
    EXPECT_EQ(p.at(1, 2, 2), 0.6f);
    EXPECT_EQ(p.at(2, 3, 0), 0.2f);
    EXPECT_EQ(p.at(1, 4, 0), 0.0f);
    Picture top(5, 6, 3);
    draw_label(top, 1, 4, label, rgb);  // 1 - 2 < 0: rows 1-2, cut at the right edge
    EXPECT_EQ(top.at(4, 1, 1), 0.4f);
    EXPECT_EQ(top.at(4, 2, 1), 0.4f);
    EXPECT_EQ(top.at(4, 0, 1), 0.0f);

    Picture grey(3, 3, 1);
    fill_image(grey, 1);
    draw_weighted_label(grey, 0, 0, label, rgb, 0.5f);  // channel 0 only
    EXPECT_FLOAT_EQ(grey.at(0, 0), 0.5f * 0.2f + 0.5f);
}

TEST(GlyphLabels, AlphabetIsLoadedFromGlyphFiles) {
    ScratchDir dir;
    std::filesystem::create_directories("data/labels");
    const unsigned char white[3] = {255, 255, 255};
    const unsigned char special[6 * 3] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9, 1, 2, 3, 4, 5, 6};
    for (int s = 0; s < 8; ++s)
        for (int code = 32; code < 127; ++code) {
            if (code == 66 && s == 3) continue;  // one missing glyph
            std::string name = "data/labels/" + std::to_string(code) + "_" + std::to_string(s) + ".png";
            if (code == 65 && s == 2) stbi_write_png(name.c_str(), 2, 3, 3, special, 6);
            else stbi_write_png(name.c_str(), 1, 1, 3, white, 3);
        }
    ::testing::internal::CaptureStderr();
    image **alphabet = load_alphabet();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(alphabet[2][65].w, 2);
    EXPECT_EQ(alphabet[2][65].h, 3);
    EXPECT_FLOAT_EQ(alphabet[2][65].data[1 + 2 * (1 + 3 * 1)] * 255, 9);  // pixel (1, 1) of channel 1
    EXPECT_EQ(alphabet[0][31].w, 0);
    EXPECT_EQ(alphabet[7][127].w, 0);
    EXPECT_EQ(alphabet[3][66].w, 10);  // the black stand-in
    EXPECT_NE(err.find("data/labels/66_3.png"), std::string::npos);
    EXPECT_EQ(read_file("bad.list"), "data/labels/66_3.png\n");
    free_alphabet(alphabet);
}

TEST(GlyphLabels, WithoutAGlyphFolderLabelsHaveNoTextAndNothingIsReported) {
    ScratchDir dir;
    ::testing::internal::CaptureStderr();
    image **alphabet = load_alphabet();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(alphabet[2][65].w, 0);
    EXPECT_NE(err.find("No glyph pictures in data/labels"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists("bad.list"));
    free_alphabet(alphabet);
}

// Detections over one shared probability block.
struct Dets {
    std::vector<std::vector<float>> probs;
    std::vector<detection> d;
    void add(box b, std::vector<float> p) {
        probs.push_back(std::move(p));
        detection x{};
        x.bbox = b;
        d.push_back(x);
    }
    detection *get() {
        for (std::size_t i = 0; i < d.size(); ++i) {
            d[i].prob = probs[i].data();
            d[i].classes = static_cast<int>(probs[i].size());
        }
        return d.data();
    }
};

TEST(DetectionSelection, StrictThresholdHiddenNamesAndShortNameFiles) {
    char dont_show_car[] = "dont_show_car", car[] = "car";
    char *names[] = {dont_show_car, car};
    Dets dets;
    dets.add({0.5f, 0.5f, 0.1f, 0.1f}, {0.9f, 0.9f, 0});     // hidden first class: car
    dets.add({0.5f, 0.5f, 0.1f, 0.1f}, {0, 0.5f, 0});        // equal to thresh: not selected
    dets.add({0.5f, 0.5f, 0.1f, 0.1f}, {0, 0.6f, 0.6f});     // equal probabilities: the lower class
    dets.add({0.5f, 0.5f, 0.1f, 0.1f}, {0.95f, 0.1f, 0.7f}); // only hidden above: class 2, beyond the names
    int n = -1;
    selected_detection *s = get_actual_detections(dets.get(), 4, 0.5f, &n, names, 2);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(s[0].best_class, 1);
    EXPECT_EQ(s[1].best_class, 1);
    EXPECT_EQ(s[2].best_class, 2);
    std::free(s);
}

TEST(DetectionDrawing, PrintsByLeftEdgeWithExtendedBoxes) {
    char car[] = "car", dog[] = "dog";
    char *names[] = {car, dog};
    Dets dets;
    dets.add({0.6f, 0.5f, 0.1f, 0.2f}, {0.0f, 0.97f, 0.6f});  // right: dog, also class 2 (no name)
    dets.add({0.5f, 0.5f, 0.25f, 0.5f}, {0.9f, 0, 0});        // left: car
    Picture p(640, 480, 3);
    ::testing::internal::CaptureStdout();
    draw_selected_detections(p, dets.get(), 2, 0.5f, names, 2, nullptr, 3, 1);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "car: 90%\t(left_x:  240   top_y:  120   width:  160   height:  240)\n"
              "dog: 97%\t(left_x:  352   top_y:  192   width:   64   height:   96)\n"
              "2: 60%\t(left_x:  352   top_y:  192   width:   64   height:   96)\n");
    float rgb[3];
    class_color(0, 3, rgb);
    EXPECT_EQ(p.at(240, 300, 0), rgb[0]);  // car's left edge, width 480 * 0.002 = 0 -> 1
    EXPECT_EQ(p.at(240, 300, 2), rgb[2]);
    EXPECT_EQ(p.at(241, 300, 0), 0.0f);

    ::testing::internal::CaptureStdout();
    Picture q(64, 48, 3);
    draw_selected_detections(q, dets.get(), 2, 0.5f, names, 2, nullptr, 3, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "car: 90%\ndog: 97%\n2: 60%\n");
}

TEST(DetectionDrawing, GreyPicturesLabelsAndMasks) {
    Alphabet alphabet;
    std::vector<float> mask(196, 1.0f);
    char car[] = "car";
    char *names[] = {car};
    Dets dets;
    dets.add({0.5f, 0.5f, 0.5f, 0.5f}, {0.9f});
    detection *d = dets.get();
    d[0].mask = mask.data();

    Picture grey(40, 40, 1);
    ::testing::internal::CaptureStdout();
    draw_selected_detections(grey, d, 1, 0.5f, names, 1, alphabet.table, 1, 0, 4);  // mask too short: not drawn
    ::testing::internal::GetCapturedStdout();
    EXPECT_FLOAT_EQ(grey.at(10, 20), 0.8f);  // grey frame at the left edge
    EXPECT_EQ(grey.at(20, 20), 0.0f);        // inside: no mask

    Picture colour(40, 40, 3);
    ::testing::internal::CaptureStdout();
    draw_selected_detections(colour, d, 1, 0.5f, names, 1, nullptr, 1, 0, 196);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(colour.at(20, 20, 0), 1.0f);  // the thresholded mask in channel 0
    EXPECT_EQ(colour.at(20, 20, 1), 0.0f);
    for (float v : mask) ASSERT_EQ(v, 1.0f);  // the detection's mask is left intact

    // Boxes without a usable pixel size keep their frame but draw no mask, and never end the process.
    const float bad_sizes[] = {-0.5f, 0.01f, std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN()};
    for (float side : bad_sizes) {
        Dets odd;
        odd.add({0.5f, 0.5f, side, 0.5f}, {0.9f});
        detection *od = odd.get();
        od[0].mask = mask.data();
        Picture p(40, 40, 3);
        ::testing::internal::CaptureStdout();
        draw_selected_detections(p, od, 1, 0.5f, names, 1, nullptr, 1, 0, 196);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(p.at(5, 25, 0), 0.0f) << side;  // left of any frame column: no mask written
    }
}

TEST(DetectionDrawing, OlderRoutineTakesTheArgmaxAboveThreshold) {
    char a[] = "a";
    char *names[] = {a};
    box boxes[2] = {{0.5f, 0.5f, 0.5f, 0.5f}, {0.2f, 0.2f, 0.1f, 0.1f}};
    float p0[2] = {0.2f, 0.7f}, p1[2] = {0.3f, 0.1f};
    float *probs[2] = {p0, p1};
    Picture p(100, 100, 3);
    ::testing::internal::CaptureStdout();
    draw_detections(p, 2, 0.3f, boxes, probs, names, 1, nullptr, 2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "1: 70%\n");
    float rgb[3];
    class_color(1, 2, rgb);
    EXPECT_EQ(p.at(25, 50, 1), rgb[1]);  // width 100 * 0.012 = 1
    EXPECT_EQ(p.at(25, 50, 0), rgb[0]);
    EXPECT_EQ(p.at(26, 50, 1), 0.0f);
}

}  // namespace qxt_image_test_image_draw
}  // namespace
