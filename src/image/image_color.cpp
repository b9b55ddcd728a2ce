// Colour operations: RGB/HSV conversion, hue/saturation/exposure distortion, grey, channel swap, quantisation.
#include <climits>
#include <cmath>
#include <utility>

#include "image/image.h"

float three_way_max(float a, float b, float c) { return (a > b) ? ((a > c) ? a : c) : ((b > c) ? b : c); }

float three_way_min(float a, float b, float c) { return (a < b) ? ((a < c) ? a : c) : ((b < c) ? b : c); }

namespace {
// One pixel's colour conversions, shared by the whole-picture passes and the fused distortion below.
inline void pixel_rgb_to_hsv(float r, float g, float b, float &h_out, float &s_out, float &v_out) {
    float max = three_way_max(r, g, b);
    float min = three_way_min(r, g, b);
    float delta = max - min;
    float v = max;
    float h = 0, s = 0;
    if (max != 0) {
        s = delta / max;
        if (delta != 0) {
            if (r == max) h = (g - b) / delta;
            else if (g == max) h = 2 + (b - r) / delta;
            else h = 4 + (r - g) / delta;
            if (h < 0) h += 6;
            h = static_cast<float>(h / 6.);
        }
    }
    h_out = h;
    s_out = s;
    v_out = v;
}

inline void pixel_hsv_to_rgb(float h_in, float s, float v, float &r_out, float &g_out, float &b_out) {
    float h = 6 * h_in;
    float r, g, b;
    if (s == 0) {
        r = g = b = v;
    } else {
        int index = static_cast<int>(std::floor(h));
        float f = h - index;
        float p = v * (1 - s);
        float q = v * (1 - s * f);
        float t = v * (1 - s * (1 - f));
        // The sector wraps around the circle: h = 1 (sector 6) is red again, not magenta.
        switch (((index % 6) + 6) % 6) {
            case 0: r = v, g = t, b = p; break;
            case 1: r = q, g = v, b = p; break;
            case 2: r = p, g = v, b = t; break;
            case 3: r = p, g = q, b = v; break;
            case 4: r = t, g = p, b = v; break;
            default: r = v, g = p, b = q; break;
        }
    }
    r_out = r;
    g_out = g;
    b_out = b;
}

inline float clamp_unit(float v) {
    if (v < 0) v = 0;
    if (v > 1) v = 1;
    return v;
}
}  // namespace

void rgb_to_hsv(image im) {
    IMAGE_CHECK(im.c == 3);
    std::size_t plane = static_cast<std::size_t>(im.w) * im.h;
    float *R = im.data, *G = im.data + plane, *B = im.data + 2 * plane;
    for (std::size_t i = 0; i < plane; ++i) pixel_rgb_to_hsv(R[i], G[i], B[i], R[i], G[i], B[i]);
}

void hsv_to_rgb(image im) {
    IMAGE_CHECK(im.c == 3);
    std::size_t plane = static_cast<std::size_t>(im.w) * im.h;
    float *H = im.data, *S = im.data + plane, *V = im.data + 2 * plane;
    for (std::size_t i = 0; i < plane; ++i) pixel_hsv_to_rgb(H[i], S[i], V[i], H[i], S[i], V[i]);
}

namespace {
// The colour planes of a picture: its first three channels (planar, so they lead the array). Further channels
// (a fourth input channel, for instance) are left to the caller.
image colour_planes(image im) {
    IMAGE_CHECK(im.c >= 3);
    return image{im.w, im.h, 3, im.data};
}

void shift_hue(image hsv, float hue) {
    std::size_t plane = static_cast<std::size_t>(hsv.w) * hsv.h;
    for (std::size_t i = 0; i < plane; ++i) {
        float h = hsv.data[i] + hue;
        if (h > 1) h -= 1;
        if (h < 0) h += 1;
        hsv.data[i] = h;
    }
}
}  // namespace

void distort_image(image im, float hue, float sat, float val) {
    if (im.c >= 3) {
        // One pass per pixel instead of one per step (to HSV, scale saturation and value, shift the hue, back to
        // RGB, clamp): the same operations in the same order on each value, with the picture read once.
        image rgb = colour_planes(im);
        std::size_t plane = static_cast<std::size_t>(rgb.w) * rgb.h;
        float *R = rgb.data, *G = rgb.data + plane, *B = rgb.data + 2 * plane;
        for (std::size_t i = 0; i < plane; ++i) {
            float h, s, v;
            pixel_rgb_to_hsv(R[i], G[i], B[i], h, s, v);
            s *= sat;
            v *= val;
            h += hue;
            if (h > 1) h -= 1;
            if (h < 0) h += 1;
            float r, g, b;
            pixel_hsv_to_rgb(h, s, v, r, g, b);
            R[i] = clamp_unit(r);
            G[i] = clamp_unit(g);
            B[i] = clamp_unit(b);
        }
        // Further channels are only clamped.
        float *rest = im.data + 3 * plane;
        for (std::size_t i = 0, n = plane * static_cast<std::size_t>(im.c - 3); i < n; ++i)
            rest[i] = clamp_unit(rest[i]);
        return;
    }
    if (im.c > 0) scale_image_channel(im, 0, val);  // a picture without channels has no brightness to scale
    constrain_image(im);
}

void hue_image(image im, float hue) {
    image rgb = colour_planes(im);
    rgb_to_hsv(rgb);
    shift_hue(rgb, hue);
    hsv_to_rgb(rgb);
    constrain_image(im);
}

void saturate_image(image im, float sat) { saturate_exposure_image(im, sat, 1); }

// A factor of 1 leaves the other channel exactly as it was (x * 1 == x).
void exposure_image(image im, float sat) { saturate_exposure_image(im, 1, sat); }

void saturate_exposure_image(image im, float sat, float exposure) {
    image rgb = colour_planes(im);
    rgb_to_hsv(rgb);
    scale_image_channel(rgb, 1, sat);
    scale_image_channel(rgb, 2, exposure);
    hsv_to_rgb(rgb);
    constrain_image(im);
}

image grayscale_image(image im) {
    IMAGE_CHECK(im.c == 3);
    image gray = make_image(im.w, im.h, 1);
    const float scale[] = {0.299f, 0.587f, 0.114f};
    std::size_t plane = static_cast<std::size_t>(im.w) * im.h;
    for (int k = 0; k < 3; ++k)
        for (std::size_t i = 0; i < plane; ++i) gray.data[i] += scale[k] * im.data[i + k * plane];
    return gray;
}

extern "C" void rgbgr_image(image im) {
    if (im.c < 3) return;  // no red and blue to swap
    std::size_t plane = static_cast<std::size_t>(im.w) * im.h;
    for (std::size_t i = 0; i < plane; ++i) std::swap(im.data[i], im.data[i + 2 * plane]);
}

extern "C" void quantize_image(image im) {
    std::size_t n = static_cast<std::size_t>(im.w) * im.h * im.c;
    for (std::size_t i = 0; i < n; ++i) {
        float scaled = 255 * im.data[i];
        // Values far outside 0..1 (and NaN) must not overflow the integer step.
        int step = !(scaled > -2147483648.f) ? (scaled != scaled ? 0 : INT_MIN)
                   : scaled >= 2147483648.f ? INT_MAX
                                            : static_cast<int>(scaled);
        im.data[i] = static_cast<float>(step / 255. + 0.00196078431372549);
    }
}
