// Random pictures and the random augmentations of the training loaders (crops, rotate-scale-shift, colour).
#include <numbers>

#include "image/image.h"
#include "core/random.h"

// Makes noise pictures and draws the random parameters for crops, rotated crops and colour
// changes, leaving the pixel work to crop_image, rotate_crop_image and distort_image. Crops and
// augmentations come back as new pictures for the caller to free. random_distort_image changes its
// argument in place.
image make_random_image(int w, int h, int c) {
    image out = make_empty_image(w, h, c);
    std::size_t n = static_cast<std::size_t>(w) * h * c;
    out.data = xcalloc_t(float, n ? n : 1);
    for (std::size_t i = 0; i < n; ++i) out.data[i] = random_normal() * .25f + .5f;
    return out;
}

image random_crop_image(image im, int w, int h) {
    int dx = random_int(0, im.w - w);
    int dy = random_int(0, im.h - h);
    return crop_image(im, dx, dy, w, h);
}

image random_augment_image(image im, float angle, float aspect, int low, int high, int size) {
    aspect = random_scale(aspect);
    int r = random_int(low, high);
    float side = im.w * aspect > im.h ? static_cast<float>(im.h) : im.w * aspect;
    // A tiny aspect factor truncates the side to 0; one pixel keeps the scale finite.
    int m = static_cast<int>(side);
    if (m < 1) m = 1;
    float scale = static_cast<float>(r) / m;
    float rad = static_cast<float>(random_uniform(-angle, angle) * 2 * std::numbers::pi / 360.);
    // A 640 x 480 picture with aspect 1 and r = 256 gives m = 480 and scale 0.533; at size 256, dx
    // is (341.3 - 256) / 2 = 42.7 and dy is 0.
    float dx = (im.w * scale / aspect - size) / 2;
    float dy = (im.h * scale - size) / 2;
    // A crop larger than the scaled picture has no room to move, so it stays centred.
    if (dx < 0) dx = 0;
    if (dy < 0) dy = 0;
    dx = random_uniform(-dx, dx);
    dy = random_uniform(-dy, dy);
    return rotate_crop_image(im, rad, scale, size, size, dx, dy, aspect);
}

void random_distort_image(image im, float hue, float saturation, float exposure) {
    float dhue = random_uniform_strong(-hue, hue);
    float dsat = random_scale(saturation);
    float dexp = random_scale(exposure);
    distort_image(im, dhue, dsat, dexp);
}
