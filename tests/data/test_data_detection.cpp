// Detection batches: the crop window and its guard, the loader under neutral, letterbox, tracking, contrastive
// and mixup settings, the refused mixing codes, the picture dumps, and thousands of random draws whose truth
// boxes must match the rectangles they label.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/matrix.h"
#include "core/random.h"
#include "data/data_batch.h"
#include "data/data_detection.h"
#include "data/synthetic_set.h"
#include "image_test_support.h"

namespace {
namespace qxt_data_test_data_detection {

using qx_test::InjectedDraws;
using qx_test::Picture;
using qx_test::ScratchDir;

constexpr int kBoxes = 8, kTruth = 6;

// The loader's settings with everything neutral; tests switch on what they exercise.
struct Settings {
    int w = 64, h = 64, c = 3, classes = 4, flip = 0, mixup = 0, mini_batch = 1, track = 0, letter_box = 0;
    int contrastive = 0, jit_flip = 0, colour = 0, show_imgs = 0;
    float jitter = 0, resize = 1, hue = 0, saturation = 1, exposure = 1;
    data load(std::vector<std::string> &paths, int n) const {
        std::vector<char *> p;
        for (auto &s : paths) p.push_back(s.data());
        return load_data_detection(n, p.data(), static_cast<int>(p.size()), w, h, c, kBoxes, kTruth, classes, flip, 0,
                                   0, mixup, jitter, resize, hue, saturation, exposure, mini_batch, track, 2,
                                   letter_box, 0, contrastive, jit_flip, colour, show_imgs);
    }
};

std::vector<std::string> paths_of(const std::vector<qx_test::synthetic_picture> &set) {
    std::vector<std::string> out;
    for (const auto &p : set) out.push_back(p.path);
    return out;
}

// The truth boxes of a row as (class, x, y, w, h) tuples, sorted.
std::vector<std::vector<float>> boxes_of(const float *row) {
    std::vector<std::vector<float>> out;
    for (int t = 0; t < kBoxes && row[t * kTruth] != 0; ++t) {
        const float *b = row + t * kTruth;
        out.push_back({b[4], b[0], b[1], b[2], b[3]});
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(DetectionWindow, WorkedMarginsOfResizeAndLetterbox) {
    const struct {
        int ow, oh, w, h;
        float jitter, resize;
        int letter_box;
        detection_draw draw;
        crop_window expected;
    } cases[] = {
        // resize 2: the window grows by up to half the side or shrinks by up to a quarter
        {100, 80, 64, 64, 0, 2, 0, {.q1 = 0, .q2 = 1}, {-50, 25, -40, 20, 125, 100}},
        {100, 80, 64, 64, 0, 2, 0, {.q1 = 1, .q2 = 0}, {25, -50, 20, -40, 125, 100}},
        // resize 0.5: the same span, but only growing
        {100, 80, 64, 64, 0, .5f, 0, {.q1 = 0, .q2 = 1}, {-50, 0, -40, 0, 150, 120}},
        // letterbox of a 200 x 100 picture into a square: 50 rows above and below
        {200, 100, 100, 100, 0, 1, 1, {}, {0, 0, -50, -50, 200, 200}},
        {100, 200, 100, 100, 0, 1, 1, {}, {-50, -50, 0, 0, 200, 200}},
        // jitter: r = 0 cuts dw from nothing, r = 1 cuts dw = 30 px
        {100, 100, 64, 64, .3f, 1, 0, {.r1 = 0, .r2 = 1, .r3 = .5f, .r4 = .5f}, {-30, 30, 0, 0, 100, 100}},
        // jitter 0.3 with resize 2 at the extreme draws would cut 110 px of 100: shrunk to keep one pixel
        {100, 100, 64, 64, .3f, 2, 0, {1, 1, 1, 1, 1, 1}, {49, 50, 49, 50, 1, 1}},
        // a resize range of 0 (a job filled from zero) means no rescaling
        {100, 80, 64, 64, 0, 0, 0, {.q1 = 0, .q2 = 1}, {0, 0, 0, 0, 100, 80}},
        // jitter 0.9 alone
        {10, 10, 64, 64, .9f, 1, 0, {1, 1, 1, 1, 0, 0}, {4, 5, 4, 5, 1, 1}},
    };
    for (const auto &c : cases) {
        crop_window win = detection_crop_window(c.ow, c.oh, c.w, c.h, c.jitter, c.resize, c.letter_box, c.draw);
        EXPECT_EQ(win.pleft, c.expected.pleft) << c.ow << "x" << c.oh << " resize " << c.resize;
        EXPECT_EQ(win.pright, c.expected.pright);
        EXPECT_EQ(win.ptop, c.expected.ptop);
        EXPECT_EQ(win.pbot, c.expected.pbot);
        EXPECT_EQ(win.swidth, c.expected.swidth);
        EXPECT_EQ(win.sheight, c.expected.sheight);
    }
}

TEST(DetectionWindow, NoSettingGivesAnEmptyWindow) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> unit(0, 1);
    for (int i = 0; i < 20000; ++i) {
        int ow = 1 + static_cast<int>(unit(gen) * 800), oh = 1 + static_cast<int>(unit(gen) * 800);
        float jitter = unit(gen) * 1.5f, resize = unit(gen) < .5f ? .1f + unit(gen) : 1 + unit(gen) * 6;
        detection_draw d{unit(gen), unit(gen), unit(gen), unit(gen), unit(gen), unit(gen), 0, 0, 1, 1};
        int letter_box = i % 2;
        crop_window w = detection_crop_window(ow, oh, 416, 256, jitter, resize, letter_box, d);
        ASSERT_GE(w.swidth, 1) << ow << " " << jitter << " " << resize;
        ASSERT_GE(w.sheight, 1);
        ASSERT_EQ(w.swidth, ow - w.pleft - w.pright);
        ASSERT_EQ(w.sheight, oh - w.ptop - w.pbot);
        float sx = static_cast<float>(w.swidth) / ow;
        ASSERT_TRUE(std::isfinite(1 / sx));
    }
}

TEST(DetectionLoader, NeutralSettingsGiveTheResizedPictureAndTheLabelBoxes) {
    ScratchDir dir;
    auto set = qx_test::make_synthetic_set(".", 3, 11);
    auto paths = paths_of(set);
    Settings s;
    data d = s.load(paths, 1);
    ASSERT_EQ(d.X.rows, 1);
    ASSERT_EQ(d.X.cols, 64 * 64 * 3);
    ASSERT_EQ(d.y.cols, kBoxes * kTruth);
    // Which picture was drawn: the one whose resized pixels the row holds.
    int found = -1;
    for (int p = 0; p < 3; ++p) {
        Picture orig(load_image(set[p].path.c_str(), 0, 0, 3));
        Picture sized(resize_image(orig, 64, 64));
        float worst = 0;
        for (int i = 0; i < d.X.cols; ++i) worst = std::max(worst, std::fabs(sized.im.data[i] - d.X.vals[0][i]));
        if (worst < 1e-6f) found = p;
    }
    ASSERT_GE(found, 0);
    std::vector<std::vector<float>> expected;
    for (const auto &r : set[found].rects)
        expected.push_back({static_cast<float>(r.cls), static_cast<float>((r.x0 + r.w / 2.) / set[found].w),
                            static_cast<float>((r.y0 + r.h / 2.) / set[found].h),
                            static_cast<float>(r.w) / set[found].w, static_cast<float>(r.h) / set[found].h});
    std::sort(expected.begin(), expected.end());
    auto got = boxes_of(d.y.vals[0]);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t b = 0; b < got.size(); ++b)
        for (int k = 0; k < 5; ++k) EXPECT_NEAR(got[b][k], expected[b][k], 1e-5f);
    free_data(d);
}

TEST(DetectionLoader, LetterboxHalvesTheHeightOfAWidePicture) {
    ScratchDir dir;
    Picture wide(200, 100, 3);
    save_image_png(wide, "wide");
    qx_test::write_file("wide.txt", "1 0.5 0.5 0.4 0.2\n");
    std::vector<std::string> paths{"wide.png"};
    Settings s;
    s.w = s.h = 100;
    s.letter_box = 1;
    data d = s.load(paths, 1);
    const float *b = d.y.vals[0];
    EXPECT_NEAR(b[0], .5f, 1e-6f);
    EXPECT_NEAR(b[1], .5f, 1e-6f);
    EXPECT_NEAR(b[2], .4f, 1e-6f);
    EXPECT_NEAR(b[3], .1f, 1e-6f);
    EXPECT_EQ(b[4], 1);
    free_data(d);
}

// Rows i and j hold the same pixels.
bool same_row(data d, int i, int j) {
    return std::equal(d.X.vals[i], d.X.vals[i] + d.X.cols, d.X.vals[j]);
}

TEST(DetectionLoader, TrackingSharesOneDrawAcrossTheCall) {
    ScratchDir dir;
    auto set = qx_test::make_synthetic_set(".", 1, 3);
    auto paths = paths_of(set);
    Settings s;
    s.jitter = .3f, s.resize = 1.5f, s.flip = 1, s.hue = .1f, s.saturation = s.exposure = 1.5f;
    s.track = 1;
    data tracked = s.load(paths, 4);
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(same_row(tracked, 0, i)) << i;
    s.track = 0;
    data free_draws = s.load(paths, 4);
    int differing = 0;
    for (int i = 1; i < 4; ++i) differing += !same_row(free_draws, 0, i);
    EXPECT_GT(differing, 0);
    free_data(tracked);
    free_data(free_draws);
}

TEST(DetectionLoader, ContrastivePairsShareWindowFlipAndColours) {
    ScratchDir dir;
    auto paths = paths_of(qx_test::make_synthetic_set(".", 6, 4));
    Settings s;
    s.jitter = .3f, s.flip = 1, s.hue = .1f, s.saturation = s.exposure = 1.5f;
    s.contrastive = 1;
    data d = s.load(paths, 8);
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(same_row(d, 2 * k, 2 * k + 1)) << k;
    free_data(d);
    s.jit_flip = s.colour = 1;  // the second of a pair draws its own values
    d = s.load(paths, 8);
    int differing = 0;
    for (int k = 0; k < 4; ++k) differing += !same_row(d, 2 * k, 2 * k + 1);
    EXPECT_GT(differing, 0);
    free_data(d);
}

TEST(DetectionLoader, MixupBlendsHalfAndHalfAndAppendsTheFirstPassBoxes) {
    ScratchDir dir;
    auto set = qx_test::make_synthetic_set(".", 2, 5);
    auto paths = paths_of(set);
    Settings s;
    s.mixup = 1;
    data d;
    {
        // id, pass-0 path 0, mixup on, pass-1 path 1; the other draws change nothing under neutral settings.
        InjectedDraws draws({0, 0, 1, 1});
        d = s.load(paths, 1);
    }
    Picture p0(load_image(paths[0].c_str(), 0, 0, 3)), p1(load_image(paths[1].c_str(), 0, 0, 3));
    Picture s0(resize_image(p0, 64, 64)), s1(resize_image(p1, 64, 64));
    for (int i = 0; i < d.X.cols; ++i) ASSERT_NEAR(d.X.vals[0][i], .5f * s1.im.data[i] + .5f * s0.im.data[i], 1e-6f);
    const float *row = d.y.vals[0];
    std::size_t own = set[1].rects.size(), first = set[0].rects.size();
    for (std::size_t t = 0; t < own; ++t) EXPECT_NE(row[t * kTruth + 5], 0) << "own boxes keep their track ids";
    for (std::size_t t = own; t < own + first; ++t) {
        EXPECT_NE(row[t * kTruth], 0);
        EXPECT_EQ(row[t * kTruth + 5], 0) << "appended boxes have track id 0";
    }
    EXPECT_EQ(row[(own + first) * kTruth], 0);
    free_data(d);
}

TEST(DetectionLoader, ColourDrawsComeInTheOrderHueSaturationExposure) {
    ScratchDir dir;
    Picture flat(16, 16, 3);
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 256; ++i) flat.im.data[k * 256 + i] = k == 0 ? .8f : .4f;
    save_image_png(flat, "flat");
    std::vector<std::string> paths{"flat.png"};
    Settings s;
    s.w = s.h = 16;
    s.hue = .5f, s.saturation = 1, s.exposure = 1.5f;
    data d;
    {
        const uint32_t top = 0xFFFFFFFFu;  // a unit draw of 1
        // id, path, q1, q2, r1..r4, then hue 0.5, saturation 1 (value, coin), exposure 1.5 (value, odd coin)
        InjectedDraws draws({0, 0, 0, 0, 0, 0, 0, 0, top, 0, 0, top, 1});
        d = s.load(paths, 1);
    }
    // (0.8, 0.4, 0.4) half-way round the hue circle at 1.5 times the value: (0.6, 1.2, 1.2), clamped
    EXPECT_NEAR(d.X.vals[0][0], .6f, 1e-5f);
    EXPECT_NEAR(d.X.vals[0][256], 1.f, 1e-6f);
    EXPECT_NEAR(d.X.vals[0][512], 1.f, 1e-6f);
    free_data(d);
}

TEST(DetectionLoaderDeath, CutmixAndMosaicAreRefused) {
    ScratchDir dir;
    auto paths = paths_of(qx_test::make_synthetic_set(".", 1, 1));
    const struct {
        int mixup;
        const char *message;
    } cases[] = {{2, "cutmix=1 isn't supported"}, {3, "mosaic=1 isn't supported"}, {4, "mosaic=1 isn't supported"}};
    for (const auto &c : cases) {
        Settings s;
        s.mixup = c.mixup;
        EXPECT_EXIT(s.load(paths, 1), testing::ExitedWithCode(1), c.message);
    }
}

TEST(DetectionLoader, ShowImgsSavesTheBoxesOnACopy) {
    ScratchDir dir;
    Picture pic(80, 60, 3);
    fill_image(pic, .2f);
    save_image_png(pic, "scene");
    qx_test::write_file("scene.txt", "0 0.5 0.5 0.5 0.5\n");
    std::vector<std::string> paths{"scene.png"};
    Settings s;
    s.show_imgs = 2;
    testing::internal::CaptureStdout();
    data d = s.load(paths, 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("You use flag -show_imgs"), std::string::npos);
    for (int i = 0; i < d.X.cols; ++i) ASSERT_NEAR(d.X.vals[0][i], .2f, 1e-5f) << "the batch row has no box drawn";
    std::string dump;
    for (const auto &e : std::filesystem::directory_iterator("."))
        if (e.path().filename().string().rfind("aug_", 0) == 0) dump = e.path().filename().string();
    ASSERT_FALSE(dump.empty());
    EXPECT_THAT(dump, testing::MatchesRegex("aug_-?[0-9]+_0_scene_-?[0-9]+\\.jpg"));
    Picture saved(load_image(dump.c_str(), 0, 0, 3));
    EXPECT_GT(saved.at(16, 32, 2), .8f) << "the frame is drawn (saturated) on the left edge of the box";
    free_data(d);
}

// The brightness (largest channel) of pixel (x, y) of row r.
float value_at(data d, int r, int w, int h, int x, int y) {
    const float *p = d.X.vals[r];
    std::size_t plane = static_cast<std::size_t>(w) * h, at = static_cast<std::size_t>(y) * w + x;
    return std::max({p[at], p[plane + at], p[2 * plane + at]});
}

// Scans from (x, y) in direction (dx, dy) while the pixels are brighter than halfway between the line's darkest
// pixel (the background) and the starting one; the last such position. A line without background is bright
// throughout.
int bright_until(data d, int r, int w, int h, int x, int y, int dx, int dy) {
    float darkest = 1;
    for (int i = 0; i < (dx ? w : h); ++i)
        darkest = std::min(darkest, dx ? value_at(d, r, w, h, i, y) : value_at(d, r, w, h, x, i));
    float start = value_at(d, r, w, h, x, y);
    float threshold = start - darkest < .1f ? -1 : (start + darkest) / 2;
    while (x + dx >= 0 && x + dx < w && y + dy >= 0 && y + dy < h && value_at(d, r, w, h, x + dx, y + dy) > threshold) {
        x += dx;
        y += dy;
    }
    return dy ? y : x;
}

// The pictures are larger than the network input, as training pictures are: the resize maps corner pixels onto
// corner pixels, which moves edges by up to half the magnification against the truth, so strong magnification
// would blur the comparison.
TEST(DetectionLoader, TruthBoxesFollowTheRectanglesThroughEveryAugmentation) {
    ScratchDir dir;
    // Gaps of 16 px keep neighbouring rectangles apart even in a window scaled down five times.
    auto paths = paths_of(qx_test::make_synthetic_set(".", 24, 2024, 3, 16));
    Settings s;
    s.w = 96, s.h = 64;
    s.jitter = .3f, s.resize = 1.5f, s.flip = 1, s.hue = .1f, s.saturation = 1.5f, s.exposure = 1.3f;
    int checked = 0;
    for (int call = 0; call < 40; ++call) {
        s.letter_box = call % 2;
        data d = s.load(paths, 50);
        for (int r = 0; r < d.X.rows; ++r) {
            for (int i = 0; i < d.X.cols; ++i) {
                float v = d.X.vals[r][i];
                ASSERT_TRUE(v >= 0 && v <= 1) << v;
            }
            for (int t = 0; t < kBoxes && d.y.vals[r][t * kTruth] != 0; ++t) {
                const float *b = d.y.vals[r] + t * kTruth;
                for (int k = 0; k < 4; ++k) ASSERT_TRUE(b[k] >= 0 && b[k] <= 1) << b[k];
                float left = (b[0] - b[2] / 2) * s.w, right = (b[0] + b[2] / 2) * s.w;
                float top = (b[1] - b[3] / 2) * s.h, bottom = (b[1] + b[3] / 2) * s.h;
                if (right - left < 4 || bottom - top < 4) continue;  // slivers: edges blur into each other
                int cx = static_cast<int>(b[0] * s.w), cy = static_cast<int>(b[1] * s.h);
                // Rectangles are bright (value 1 scaled by the exposure), backgrounds at most .35 of that.
                ASSERT_GT(value_at(d, r, s.w, s.h, cx, cy), .7f) << "call " << call << " row " << r;
                EXPECT_NEAR(bright_until(d, r, s.w, s.h, cx, cy, -1, 0), left, 2) << "call " << call << " row " << r;
                EXPECT_NEAR(bright_until(d, r, s.w, s.h, cx, cy, 1, 0) + 1, right, 2);
                EXPECT_NEAR(bright_until(d, r, s.w, s.h, cx, cy, 0, -1), top, 2);
                EXPECT_NEAR(bright_until(d, r, s.w, s.h, cx, cy, 0, 1) + 1, bottom, 2);
                ++checked;
            }
        }
        free_data(d);
        if (HasFailure()) return;
    }
    EXPECT_GT(checked, 2000);
}

TEST(DetectionMixing, BlendAndAppendWorkedValues) {
    Picture a(2, 1, 1, {1, 0}), b(2, 1, 1, {0, 1});
    blend_two_images(a, .5f, b, .5f);
    EXPECT_EQ(a.at(0, 0), .5f);
    EXPECT_EQ(a.at(1, 0), .5f);

    float truth[3 * kTruth] = {.5f, .5f, .1f, .1f, 2, 77};
    const float source[3 * kTruth] = {.2f, .3f, .4f, .5f, 1, 99, .6f, .6f, .1f, .1f, 3, 98, .7f, .7f, .1f, .1f, 0, 97};
    append_truth_boxes(truth, 3, kTruth, source);
    const float expected[3 * kTruth] = {.5f, .5f, .1f, .1f, 2, 77, .2f, .3f, .4f, .5f, 1, 0, .6f, .6f, .1f, .1f, 3, 0};
    for (int i = 0; i < 3 * kTruth; ++i) EXPECT_EQ(truth[i], expected[i]) << i;
}

}  // namespace qxt_data_test_data_detection
}  // namespace
