// Detection batches: each picture is cut through a jittered, rescaled (and optionally letterboxed) window, scaled
// to the network input, flipped and colour-shifted, and its label boxes follow the same mapping into the truth
// row. Mixup blends a second pass of other pictures over the first.
#include "data/data_detection.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/matrix.h"
#include "core/random.h"
#include "core/utils.h"
#include "data/data.h"
#include "data/labels.h"
#include "image/display_stubs.h"
#include "image/image.h"
#include "image/image_draw.h"

void refuse_detection_job(int mixup, int w, int h) {
    refuse_detection_mixing(mixup);
    if (w <= 0 || h <= 0) QX_FATAL_AT("a detection batch needs the network input size, not %d x %d", w, h);
}

// Codes 0 and 1, and others not named here, fall through both tests and return, so a caller may
// carry on with them as plain loading or mixup.
void refuse_detection_mixing(int mixup) {
    if (mixup == 2) {
        std::printf("\n cutmix=1 - isn't supported for Detector \n");
        // The flush puts the line out before the fatal path ends the process, even when stdout is
        // redirected and buffered.
        std::fflush(stdout);
        QX_FATAL_AT("cutmix=1 isn't supported for the detector");
    }
    if (mixup == 3 || mixup == 4) {
        std::printf("\n mosaic=1 - compile Quillax with OpenCV for using mosaic=1 \n");
        std::fflush(stdout);
        QX_FATAL_AT("mosaic=1 isn't supported for the detector in this build");
    }
}

namespace {

// Shrinks the two margins of one axis in proportion so that the window keeps exactly one pixel. Only called
// when they leave less than that; their sum is then at least the picture side.
void keep_one_pixel(int side, int *first, int *second) {
    // Widened to 64 bits because both the sum and the product below can exceed an int. Example:
    // side 100 with margins 80 and 60 has sum 140 and target 99; the first becomes 80 * 99 / 140 =
    // 56, the second takes the rest, 43, and 100 - 56 - 43 leaves 1. Giving the second margin the
    // remainder keeps the result exact despite the truncation.
    long long sum = static_cast<long long>(*first) + *second;
    long long target = side - 1;
    *first = static_cast<int>(static_cast<long long>(*first) * target / sum);
    *second = static_cast<int>(target - *first);
}

}  // namespace

// The margins are built in layers that add up: jitter first, then resize, then letterbox, and last
// the one-pixel floor. Each layer truncates to whole pixels, so changing their order can move a
// window by a pixel. All randomness comes in through draw, so the same draw and sizes give the
// same window again.
crop_window detection_crop_window(int ow, int oh, int w, int h, float jitter, float resize, int letter_box,
                                  const detection_draw &draw) {
    // A resize range of 0 or less (or NaN) has no meaning: no rescaling.
    float s = resize > 0 ? resize : 1.f;
    // The largest jitter margin per side: a 600 pixel wide picture with jitter 0.25 gets dw = 150,
    // so each of the left and right margins lies between -150 and 150.
    int dw = static_cast<int>(ow * jitter);
    int dh = static_cast<int>(oh * jitter);
    // A range and its reciprocal mean the same spread here: down is the one at or below 1, up the
    // one at or above it. For s = 2 and ow = 600, down is 0.5 and min_rdw is 600 * (1 - 2) / 2 =
    // -300, while up is 2 and max_rdw is 600 * (1 - 0.5) / 2 = 150. With s = 1 both are 0 and this
    // layer changes nothing.
    float down = s > 1 ? 1 / s : s;
    float up = s < 1 ? 1 / s : s;
    int min_rdw = static_cast<int>(ow * (1 - (1 / down)) / 2);
    int min_rdh = static_cast<int>(oh * (1 - (1 / down)) / 2);
    int max_rdw = static_cast<int>(ow * (1 - (1 / up)) / 2);
    int max_rdh = static_cast<int>(oh * (1 - (1 / up)) / 2);

    crop_window win;
    win.pleft = static_cast<int>(uniform_from_unit(-dw, dw, draw.r1));
    win.pright = static_cast<int>(uniform_from_unit(-dw, dw, draw.r2));
    win.ptop = static_cast<int>(uniform_from_unit(-dh, dh, draw.r3));
    win.pbot = static_cast<int>(uniform_from_unit(-dh, dh, draw.r4));
    // Below 1 the window only grows; otherwise it may also shrink.
    int grow_w = min_rdw, grow_h = min_rdh;
    int shrink_w = s < 1 ? 0 : max_rdw, shrink_h = s < 1 ? 0 : max_rdh;
    // Left and top share q1, right and bottom share q2. Both axes therefore grow or shrink by
    // about the same fraction, and the rescaling keeps the proportions that jitter left.
    win.pleft = static_cast<int>(win.pleft + uniform_from_unit(grow_w, shrink_w, draw.q1));
    win.pright = static_cast<int>(win.pright + uniform_from_unit(grow_w, shrink_w, draw.q2));
    win.ptop = static_cast<int>(win.ptop + uniform_from_unit(grow_h, shrink_h, draw.q1));
    win.pbot = static_cast<int>(win.pbot + uniform_from_unit(grow_h, shrink_h, draw.q2));

    if (letter_box) {
        float img_ar = static_cast<float>(ow) / static_cast<float>(oh);
        float net_ar = static_cast<float>(w) / static_cast<float>(h);
        float result_ar = img_ar / net_ar;
        if (result_ar > 1) {
            // The picture is wider than the network shape, so the window grows above and below
            // until the shapes agree. An 800 x 400 picture for a 416 x 416 network has delta =
            // (800 / 1 - 400) / 2 = 200; both vertical margins drop by 200 and, without jitter,
            // the window becomes 800 x 800.
            float delta = (ow / net_ar - oh) / 2;
            win.ptop = static_cast<int>(win.ptop - delta);
            win.pbot = static_cast<int>(win.pbot - delta);
        } else {
            float delta = (oh * net_ar - ow) / 2;
            win.pleft = static_cast<int>(win.pleft - delta);
            win.pright = static_cast<int>(win.pright - delta);
        }
    }
    // Large jitter or resize ranges can cut away more than the picture: keep at least one pixel, so that the
    // window is never empty and its scale never infinite.
    if (ow - win.pleft - win.pright < 1) keep_one_pixel(ow, &win.pleft, &win.pright);
    if (oh - win.ptop - win.pbot < 1) keep_one_pixel(oh, &win.ptop, &win.pbot);
    // Taken from the final margins, after the one-pixel floor, because callers divide by these
    // sizes.
    win.swidth = ow - win.pleft - win.pright;
    win.sheight = oh - win.ptop - win.pbot;
    return win;
}

void blend_two_images(image a, float alpha, image b, float beta) {
    std::size_t n = static_cast<std::size_t>(a.w) * a.h * a.c;
    for (std::size_t i = 0; i < n; ++i) a.data[i] = alpha * a.data[i] + beta * b.data[i];
}

namespace {
// The first slot whose x is 0, or num_boxes.
int first_free_slot(const float *truth, int num_boxes, int truth_size) {
    // An x of exactly 0 is the only end mark a truth row has, so used slots must stay contiguous
    // from the front.
    int t = 0;
    while (t < num_boxes && truth[static_cast<std::size_t>(t) * truth_size] != 0) ++t;
    return t;
}
}  // namespace

// Boxes already in the row have priority. With 4 slots, 3 of them used, and 2 source boxes, the
// first source box lands in slot 3 and the second is dropped. The source row must have the same
// slot count and slot size.
void append_truth_boxes(float *truth, int num_boxes, int truth_size, const float *source) {
    int t = first_free_slot(truth, num_boxes, truth_size);
    for (int j = t; j < num_boxes; ++j) {
        const float *from = source + static_cast<std::size_t>(j - t) * truth_size;
        if (from[0] == 0) break;
        float *to = truth + static_cast<std::size_t>(j) * truth_size;
        std::copy(from, from + std::min(5, truth_size), to);
    }
}

// Quadrants 0 and 2 are the left half, 0 and 1 the top half. Boxes are shifted in fractions of the
// mosaic, clipped in pixels, turned back into fractions and then filtered by size.
void append_mosaic_truth_boxes(float *truth, int num_boxes, int truth_size, const float *source, int w, int h,
                               int cut_x, int cut_y, int quadrant, int left_shift, int right_shift, int top_shift,
                               int bot_shift, int net_w, int net_h, int mosaic_bound) {
    int t = first_free_slot(truth, num_boxes, truth_size);
    for (int i = 0; i < num_boxes && t < num_boxes; ++i) {
        const float *from = source + static_cast<std::size_t>(i) * truth_size;
        float x = from[0], y = from[1], bw = from[2], bh = from[3];
        if (x == 0) break;
        // On the left the picture's right edge is moved to the cut, offset by right_shift. With w
        // = 416, cut_x = 200 and no shift, x drops by 216 / 416, so a centre at pixel 312 moves to
        // pixel 96. On the right the left edge is moved to the cut instead.
        if (quadrant == 0 || quadrant == 2) x -= static_cast<float>(w - cut_x - right_shift) / w;
        else x += static_cast<float>(cut_x - left_shift) / w;
        if (quadrant == 0 || quadrant == 1) y -= static_cast<float>(h - cut_y - bot_shift) / h;
        else y += static_cast<float>(cut_y - top_shift) / h;

        float left = (x - bw / 2) * w, right = (x + bw / 2) * w;
        float top = (y - bh / 2) * h, bot = (y + bh / 2) * h;
        float min_x = 0, max_x = static_cast<float>(w), min_y = 0, max_y = static_cast<float>(h);
        // With the bound set, a box may not cross the cut into a neighbouring quadrant. The cut
        // must then lie within 0 .. w and 0 .. h, since std::clamp needs its lower limit not to
        // exceed the upper one.
        if (mosaic_bound) {
            bool left_half = quadrant == 0 || quadrant == 2, top_half = quadrant == 0 || quadrant == 1;
            (left_half ? max_x : min_x) = static_cast<float>(cut_x);
            (top_half ? max_y : min_y) = static_cast<float>(cut_y);
        }
        left = std::clamp(left, min_x, max_x);
        right = std::clamp(right, min_x, max_x);
        top = std::clamp(top, min_y, max_y);
        bot = std::clamp(bot, min_y, max_y);
        bw = (right - left) / w;
        bh = (bot - top) / h;
        x = (left + right) / 2 / w;
        y = (top + bot) / 2 / h;
        if (left < 0 || right > w || top < 0 || bot > h) continue;
        // A box wholly outside the limits has had both edges clamped to the same value, so its
        // size is 0 and it falls out here. The negated form also rejects NaN.
        if (!(bw > 0 && bw < 1 && bh > 0 && bh < 1)) continue;
        // Requiring x above 0 also keeps a stored box from being read as a free slot.
        if (!(x > 0 && x < 1 && y > 0 && y < 1)) continue;
        // Boxes no larger than one network pixel on either axis are dropped.
        if (bw <= 1.f / net_w || bh <= 1.f / net_h) continue;
        // t advances only for a box that is kept, so rejected ones leave no gap that would end the
        // list early.
        float *to = truth + static_cast<std::size_t>(t++) * truth_size;
        const float values[5] = {x, y, bw, bh, from[4]};
        std::copy(values, values + std::min(5, truth_size), to);
    }
}

namespace {

// The augmentation settings of one loader call.
struct detection_settings {
    int w, h, c, num_boxes, truth_size, classes, flip, track, letter_box;
    int contrastive, contrastive_jit_flip, contrastive_color, show_imgs;
    float jitter, resize, hue, saturation, exposure;
};

// Draws what picture i of a pass needs, keeping the values a shared window or colour reuses (see the loader).
void draw_values(const detection_settings &s, int i, detection_draw *draw) {
    // The resize fractions are redrawn on every call, even for the second picture of a contrastive
    // pair that shares its jitter and flip with the first.
    draw->q1 = random_unit_float_strong();
    draw->q2 = random_unit_float_strong();
    bool odd = i % 2 == 1;
    // Odd pictures are the second of a pair. Skipping the draw leaves the values of the preceding
    // even picture in *draw, so the caller must pass the same object for both.
    if (!(s.contrastive && !s.contrastive_jit_flip && odd)) {
        draw->r1 = random_unit_float_strong();
        draw->r2 = random_unit_float_strong();
        draw->r3 = random_unit_float_strong();
        draw->r4 = random_unit_float_strong();
        draw->flip = s.flip ? static_cast<int>(random_u32_strong() % 2) : 0;
    }
    if (!(s.contrastive && !s.contrastive_color && odd)) {
        draw->dhue = random_uniform_strong(-s.hue, s.hue);
        draw->dsat = random_scale(s.saturation);
        draw->dexp = random_scale(s.exposure);
    }
}

// Saves the augmented picture with its truth boxes drawn on a copy, so that the batch row stays clean.
void dump_augmented(image sized, const float *truth, const detection_settings &s, uint32_t id, int i,
                    const char *path) {
    image shown = copy_image(sized);
    for (int t = 0; t < s.num_boxes; ++t) {
        const float *b = truth + static_cast<std::size_t>(t) * s.truth_size;
        if (b[0] == 0) break;
        int left = static_cast<int>((b[0] - b[2] / 2) * shown.w);
        int right = static_cast<int>((b[0] + b[2] / 2) * shown.w);
        int top = static_cast<int>((b[1] - b[3] / 2) * shown.h);
        int bot = static_cast<int>((b[1] + b[3] / 2) * shown.h);
        draw_box_width(shown, left, top, right, bot, 1, 150, 100, 50);
    }
    char *stem = path_stem(path);
    std::string name = "aug_" + std::to_string(static_cast<int>(id)) + "_" + std::to_string(i) + "_" + stem + "_" +
                       std::to_string(static_cast<int>(random_u32_strong()));
    std::free(stem);
    save_image(shown, name.c_str());
    // Other non-zero values save the picture without opening a window or waiting for a key.
    if (s.show_imgs == 1) {
        show_image(shown, name.c_str());
        wait_until_key_stub();
    }
    free_image(shown);
    std::printf("\nYou use flag -show_imgs, so will be saved aug_...jpg images. Press Enter: \n");
}

// One picture: decode, crop through the window, scale, flip, distort; the truth row follows the same mapping.
image augment_picture(const char *path, const detection_settings &s, const detection_draw &draw, float *truth) {
    image orig = load_training_image(path, 0, 0, s.c);
    crop_window win = detection_crop_window(orig.w, orig.h, s.w, s.h, s.jitter, s.resize, s.letter_box, draw);
    float sx = static_cast<float>(win.swidth) / orig.w;
    float sy = static_cast<float>(win.sheight) / orig.h;
    image cropped = crop_image(orig, win.pleft, win.ptop, win.swidth, win.sheight);
    // This reduces to pleft / swidth, the offset measured in window widths. For a 200 pixel wide
    // picture with 50 cut from each side, sx is 0.5, dx is 0.5 and 1 / sx is 2, so a label centre
    // at 0.5 maps to 0.5 * 2 - 0.5 = 0.5.
    float dx = (static_cast<float>(win.pleft) / orig.w) / sx;
    float dy = (static_cast<float>(win.ptop) / orig.h) / sy;
    image sized = resize_image(cropped, s.w, s.h);
    if (draw.flip) flip_image(sized);
    distort_image(sized, draw.dhue, draw.dsat, draw.dexp);
    // Gets the same flip and window as the pixels; a change to the picture steps above that moves
    // pixels must be matched here.
    fill_detection_truth(path, s.num_boxes, s.truth_size, truth, s.classes, draw.flip, dx, dy,
                         static_cast<float>(1. / sx), static_cast<float>(1. / sy), s.w, s.h);
    free_image(orig);
    free_image(cropped);
    return sized;
}

}  // namespace

data load_data_detection(int n, char **paths, int m, int w, int h, int c, int num_boxes, int truth_size,
                         int classes, int use_flip, int gaussian_noise, int use_blur, int use_mixup, float jitter,
                         float resize, float hue, float saturation, float exposure, int mini_batch, int track,
                         int augment_speed, int letter_box, int mosaic_bound, int contrastive,
                         int contrastive_jit_flip, int contrastive_color, int show_imgs) {
    // Noise, blur and mosaic bounds need the computer-vision back end, which this build has not.
    (void)gaussian_noise;
    (void)use_blur;
    (void)mosaic_bound;
    // Checked before anything is drawn or allocated; from here on, any non-zero use_mixup means
    // mixup.
    refuse_detection_job(use_mixup, w, h);
    uint32_t id = random_u32_strong();
    if (c == 0) c = 3;
    const detection_settings s{w,           h,           c,
                               num_boxes,   truth_size,  classes,
                               use_flip,    track,       letter_box,
                               contrastive, contrastive_jit_flip, contrastive_color,
                               show_imgs,   jitter,      resize,
                               hue,         saturation,  exposure};
    auto pick_paths = [&](bool pairs) {
        if (track) return get_sequential_paths(paths, n, m, mini_batch, augment_speed, contrastive);
        return pairs ? get_random_paths_custom(paths, n, m, contrastive) : get_random_paths_basic(paths, n, m);
    };
    char **first = pick_paths(true);
    // Decided once for the batch, not per picture, so about half of the mixup batches stay
    // unmixed.
    bool mixup = use_mixup != 0 && random_u32_strong() % 2 != 0;
    char **second = mixup ? pick_paths(false) : nullptr;

    data d{};
    d.X.rows = n;
    d.X.cols = h * w * c;
    d.X.vals = xcalloc_t(float *, n > 0 ? n : 1);
    d.y = make_matrix(n, truth_size * num_boxes);

    // Lives outside both loops because draw_values and tracking mode rely on values left from an
    // earlier picture.
    detection_draw draw;
    std::vector<float> truth(static_cast<std::size_t>(num_boxes) * truth_size);
    for (int pass = 0; pass < (mixup ? 2 : 1); ++pass) {
        char **pass_paths = pass == 0 ? first : second;
        bool drawn = false;  // in tracking mode the first picture of a pass fixes the values for the pass
        for (int i = 0; i < n; ++i) {
            std::fill(truth.begin(), truth.end(), 0.f);
            if (!drawn || !track) {
                drawn = true;
                draw_values(s, i, &draw);
            }
            image sized = augment_picture(pass_paths[i], s, draw, truth.data());
            if (pass == 1) {
                // Wraps the row stored by the first pass. Its pixels are blended into the new
                // picture, and the old buffer is freed before the row pointer is replaced below,
                // which would otherwise leak it.
                image earlier{w, h, c, d.X.vals[i]};
                blend_two_images(sized, .5f, earlier, .5f);
                // The second pass's own boxes come first and the first pass's boxes fill what is
                // left, so those are the ones lost when the row is full.
                append_truth_boxes(truth.data(), num_boxes, truth_size, d.y.vals[i]);
                free_image(earlier);
            }
            // The batch takes over the pixel buffer, so sized must not be freed.
            d.X.vals[i] = sized.data;
            std::copy(truth.begin(), truth.end(), d.y.vals[i]);
            // Runs in both passes: a mixed batch dumps each row once before blending and once
            // after.
            if (show_imgs) dump_augmented(sized, d.y.vals[i], s, id, i, pass_paths[i]);
        }
    }
    // Frees only the path arrays, not the strings in them; second is null without mixup, which
    // free accepts.
    std::free(first);
    std::free(second);
    return d;
}
