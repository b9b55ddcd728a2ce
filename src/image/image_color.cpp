// Colour operations: RGB/HSV conversion, hue/saturation/exposure distortion, grey, channel swap, quantisation.
#include <emmintrin.h>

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

namespace {
// The fused distortion of distort_image on four pixels at once (SSE2): every select below is one branch of
// pixel_rgb_to_hsv, the hue wrap, pixel_hsv_to_rgb or clamp_unit, evaluated for all four and chosen by the
// same comparisons, so that each value (zeros' signs, NaN and infinities included) is the scalar one.
inline __m128 pick(__m128 mask, __m128 yes, __m128 no) {
    return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}

inline __m128 clamp_unit4(__m128 v) {
    v = pick(_mm_cmplt_ps(v, _mm_setzero_ps()), _mm_setzero_ps(), v);
    return pick(_mm_cmpgt_ps(v, _mm_set1_ps(1)), _mm_set1_ps(1), v);
}

void distort_four(float *R, float *G, float *B, __m128 hue, __m128 sat, __m128 val) {
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1);
    const __m128 r = _mm_loadu_ps(R), g = _mm_loadu_ps(G), b = _mm_loadu_ps(B);
    // three_way_max and three_way_min, as their ternaries choose.
    const __m128 max = pick(_mm_cmpgt_ps(r, g), pick(_mm_cmpgt_ps(r, b), r, b), pick(_mm_cmpgt_ps(g, b), g, b));
    const __m128 min = pick(_mm_cmplt_ps(r, g), pick(_mm_cmplt_ps(r, b), r, b), pick(_mm_cmplt_ps(g, b), g, b));
    const __m128 delta = _mm_sub_ps(max, min);
    const __m128 max_set = _mm_cmpneq_ps(max, zero), delta_set = _mm_and_ps(max_set, _mm_cmpneq_ps(delta, zero));
    __m128 s = pick(max_set, _mm_div_ps(delta, max), zero);
    // One division: the numerator of the branch taken, then its offset (none on the red branch).
    const __m128 r_max = _mm_cmpeq_ps(r, max), g_max = _mm_cmpeq_ps(g, max);
    const __m128 num = pick(r_max, _mm_sub_ps(g, b), pick(g_max, _mm_sub_ps(b, r), _mm_sub_ps(r, g)));
    const __m128 quo = _mm_div_ps(num, delta);
    __m128 h = pick(r_max, quo, pick(g_max, _mm_add_ps(_mm_set1_ps(2), quo), _mm_add_ps(_mm_set1_ps(4), quo)));
    h = pick(_mm_cmplt_ps(h, zero), _mm_add_ps(h, _mm_set1_ps(6)), h);
    // (float)(h / 6.): the float quotient is the same number, since a quotient of two floats rounded to double
    // and then to float equals the one rounded to float at once (double carries more than 2 x 24 + 2 bits).
    h = _mm_div_ps(h, _mm_set1_ps(6));
    h = pick(delta_set, h, zero);
    __m128 v = max;
    s = _mm_mul_ps(s, sat);
    v = _mm_mul_ps(v, val);
    h = _mm_add_ps(h, hue);
    h = pick(_mm_cmpgt_ps(h, one), _mm_sub_ps(h, one), h);
    h = pick(_mm_cmplt_ps(h, zero), _mm_add_ps(h, one), h);
    // Back to RGB: the floor of 6h by truncation, one less below a negative fraction (never below INT_MIN,
    // which is also what a NaN or an out-of-range value converts to).
    const __m128 h6 = _mm_mul_ps(_mm_set1_ps(6), h);
    __m128i index = _mm_cvttps_epi32(h6);
    const __m128i int_min = _mm_set1_epi32(INT_MIN);
    const __m128i below = _mm_andnot_si128(_mm_cmpeq_epi32(index, int_min),
                                           _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(index), h6)));
    index = _mm_add_epi32(index, below);  // the mask is -1 where one less is due
    const __m128 f = _mm_sub_ps(h6, _mm_cvtepi32_ps(index));
    const __m128 p = _mm_mul_ps(v, _mm_sub_ps(one, s));
    const __m128 q = _mm_mul_ps(v, _mm_sub_ps(one, _mm_mul_ps(s, f)));
    const __m128 t = _mm_mul_ps(v, _mm_sub_ps(one, _mm_mul_ps(s, _mm_sub_ps(one, f))));
    // ((index % 6) + 6) % 6: for the indexes 0 .. 6 of hues in 0 .. 1, 6 wraps to 0; others lane by lane.
    __m128i sector;
    const __m128i six = _mm_set1_epi32(6);
    const __m128i usual = _mm_and_si128(_mm_cmpgt_epi32(index, _mm_set1_epi32(-1)),
                                        _mm_cmplt_epi32(index, _mm_set1_epi32(7)));
    if (_mm_movemask_ps(_mm_castsi128_ps(usual)) == 0xF) {
        sector = _mm_sub_epi32(index, _mm_and_si128(_mm_cmpeq_epi32(index, six), six));
    } else {
        alignas(16) int idx[4], sec[4];
        _mm_store_si128(reinterpret_cast<__m128i *>(idx), index);
        for (int j = 0; j < 4; ++j) sec[j] = ((idx[j] % 6) + 6) % 6;
        sector = _mm_load_si128(reinterpret_cast<const __m128i *>(sec));
    }
    auto is = [&](int k) { return _mm_castsi128_ps(_mm_cmpeq_epi32(sector, _mm_set1_epi32(k))); };
    const __m128 s0 = is(0), s1 = is(1), s2 = is(2), s3 = is(3), s4 = is(4);
    // Sectors 0 .. 5: r = v q p p t v, g = t v v q p p, b = p p t v v q.
    __m128 ro = pick(s0, v, pick(s1, q, pick(s2, p, pick(s3, p, pick(s4, t, v)))));
    __m128 go = pick(s0, t, pick(s1, v, pick(s2, v, pick(s3, q, pick(s4, p, p)))));
    __m128 bo = pick(s0, p, pick(s1, p, pick(s2, t, pick(s3, v, pick(s4, v, q)))));
    const __m128 grey = _mm_cmpeq_ps(s, zero);
    ro = pick(grey, v, ro);
    go = pick(grey, v, go);
    bo = pick(grey, v, bo);
    _mm_storeu_ps(R, clamp_unit4(ro));
    _mm_storeu_ps(G, clamp_unit4(go));
    _mm_storeu_ps(B, clamp_unit4(bo));
}
}  // namespace

void distort_image(image im, float hue, float sat, float val) {
    if (im.c >= 3) {
        // One pass per pixel instead of one per step (to HSV, scale saturation and value, shift the hue, back to
        // RGB, clamp): the same operations in the same order on each value, with the picture read once.
        image rgb = colour_planes(im);
        std::size_t plane = static_cast<std::size_t>(rgb.w) * rgb.h;
        float *R = rgb.data, *G = rgb.data + plane, *B = rgb.data + 2 * plane;
        std::size_t i = 0;
        const __m128 hue4 = _mm_set1_ps(hue), sat4 = _mm_set1_ps(sat), val4 = _mm_set1_ps(val);
        for (; i + 4 <= plane; i += 4) distort_four(R + i, G + i, B + i, hue4, sat4, val4);
        for (; i < plane; ++i) {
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
