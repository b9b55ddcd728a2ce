// Resizing, letterboxing, cropping and the exact geometric transforms (rotations, transpose, mirror).
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/parallel.h"
#include "image/image.h"

namespace {
// Where output position i of n samples the input of m positions: index and weight of the next neighbour.
// The last output position (and a single one) takes the last input position with weight 0; the index is kept
// below m - 1 whenever a next neighbour is read.
struct Tap {
    int index;
    float frac;
};
std::vector<Tap> sample_taps(int n, int m) {
    std::vector<Tap> taps(static_cast<std::size_t>(n));
    float scale = n > 1 ? static_cast<float>(m - 1) / static_cast<float>(n - 1) : 0;
    for (int i = 0; i < n; ++i) {
        if (i == n - 1 || m == 1) {
            taps[i] = {m - 1, 0};
            continue;
        }
        float s = i * scale;
        int ix = static_cast<int>(s);
        float d = s - ix;
        if (ix >= m - 1) taps[i] = {m - 1, 0};
        else taps[i] = {ix, d};
    }
    return taps;
}
}  // namespace

namespace {
// One source row sampled at the output columns.
void sample_row(const float *src, int src_w, const std::vector<Tap> &cols, float *dst) {
    const int w = static_cast<int>(cols.size());
    for (int x = 0; x < w; ++x) {
        const Tap &t = cols[x];
        if (t.frac == 0 && t.index == src_w - 1) dst[x] = src[src_w - 1];
        else dst[x] = (1 - t.frac) * src[t.index] + t.frac * src[t.index + 1];
    }
}
}  // namespace

extern "C" image resize_image(image im, int w, int h) {
    if (im.w == w && im.h == h) return copy_image(im);
    image resized = make_image(w, h, im.c);
    // An empty source has nothing to sample: the result stays black.
    if (im.w <= 0 || im.h <= 0 || w <= 0 || h <= 0) return resized;
    const std::vector<Tap> cols = sample_taps(w, im.w);
    const std::vector<Tap> rows = sample_taps(h, im.h);
    // Both passes run per band of output rows, the source rows a band needs sampled into two small buffers and
    // reused while neighbouring output rows read the same ones: no picture-sized intermediate to allocate and
    // fault in, and only the source rows that are read get sampled. Each output value comes from the same
    // operations in the same order whatever the band or thread.
    constexpr int kBand = 8;
    const long bands_per_channel = (h + kBand - 1) / kBand;
    const long min_bands = static_cast<long>(w) * h * im.c >= (1L << 16) ? 2 : (1L << 30);
    parallel_for(
        im.c * bands_per_channel,
        [&](long kb) {
            const int k = static_cast<int>(kb / bands_per_channel);
            const int y0 = static_cast<int>(kb % bands_per_channel) * kBand;
            const int y1 = std::min(h, y0 + kBand);
            std::vector<float> buffer(2 * static_cast<std::size_t>(w));
            float *sampled[2] = {buffer.data(), buffer.data() + w};
            int held[2] = {-1, -1};  // the source row each buffer holds
            // Source row r sampled, without overwriting the buffer that holds row `keep`.
            auto source_row = [&](int r, int keep) -> const float * {
                for (int i = 0; i < 2; ++i)
                    if (held[i] == r) return sampled[i];
                const int slot = held[0] == keep ? 1 : 0;
                sample_row(im.data + static_cast<std::size_t>(im.w) * (r + static_cast<std::size_t>(im.h) * k), im.w,
                           cols, sampled[slot]);
                held[slot] = r;
                return sampled[slot];
            };
            for (int y = y0; y < y1; ++y) {
                const Tap &t = rows[y];
                const float *upper = source_row(t.index, -2);
                float *dst = resized.data + static_cast<std::size_t>(w) * (y + static_cast<std::size_t>(h) * k);
                for (int x = 0; x < w; ++x) dst[x] = (1 - t.frac) * upper[x];
                if (y == h - 1 || im.h == 1 || t.index == im.h - 1) continue;
                const float *lower = source_row(t.index + 1, t.index);
                for (int x = 0; x < w; ++x) dst[x] += t.frac * lower[x];
            }
        },
        min_bands);
    return resized;
}

namespace {
// The size of the picture scaled to fit w x h with its aspect ratio kept.
std::pair<int, int> letterbox_size(image im, int w, int h) {
    if (static_cast<float>(w) / im.w < static_cast<float>(h) / im.h)
        return {w, static_cast<int>(static_cast<long long>(im.h) * w / im.w)};
    return {static_cast<int>(static_cast<long long>(im.w) * h / im.h), h};
}
}  // namespace

void letterbox_image_into(image im, int w, int h, image boxed) {
    if (im.w <= 0 || im.h <= 0) return;
    auto [new_w, new_h] = letterbox_size(im, w, h);
    image resized = resize_image(im, new_w, new_h);
    embed_image(resized, boxed, (w - new_w) / 2, (h - new_h) / 2);
    free_image(resized);
}

extern "C" image letterbox_image(image im, int w, int h) {
    image boxed = make_image(w, h, im.c);
    fill_image(boxed, .5f);
    letterbox_image_into(im, w, h, boxed);
    return boxed;
}

namespace {
// Scales the picture so that its longer (or shorter) side becomes `size`; the input itself when that is its size.
image resize_side(image im, int size, bool longer) {
    if (im.w <= 0 || im.h <= 0) return im;
    bool width_is_the_side = longer ? im.h < im.w : im.w < im.h;
    int w = size, h = size;
    if (width_is_the_side) h = static_cast<int>(static_cast<long long>(size) * im.h / im.w);
    else w = static_cast<int>(static_cast<long long>(size) * im.w / im.h);
    if (w == im.w && h == im.h) return im;
    return resize_image(im, w, h);
}
}  // namespace

image resize_max(image im, int max) { return resize_side(im, max, true); }

extern "C" image resize_min(image im, int min) { return resize_side(im, min, false); }

extern "C" image crop_image(image im, int dx, int dy, int w, int h) {
    image cropped = make_image(w, h, im.c);
    if (im.w <= 0 || im.h <= 0) return cropped;
    for (int k = 0; k < im.c; ++k)
        for (int j = 0; j < h; ++j) {
            int r = std::clamp(j + dy, 0, im.h - 1);
            for (int i = 0; i < w; ++i) {
                int c = std::clamp(i + dx, 0, im.w - 1);
                cropped.data[i + w * (j + h * k)] = im.data[c + im.w * (r + im.h * k)];
            }
        }
    return cropped;
}

namespace {
// One output row of rotate_crop_image: rx and ry per column, as the full per-pixel expression gives them.
// A tap outside the picture reads 0; rows whose four taps all lie inside skip the checks.
void sample_rotated_row(image im, const float *rx, const float *ry, int w, std::size_t plane_out, float *out) {
    const std::size_t plane_in = static_cast<std::size_t>(im.w) * im.h;
    for (int x = 0; x < w; ++x) {
        // floor for the finite coordinates met here: truncation, one less below a negative fraction.
        int ix = static_cast<int>(rx[x]);
        if (static_cast<float>(ix) > rx[x]) --ix;
        int iy = static_cast<int>(ry[x]);
        if (static_cast<float>(iy) > ry[x]) --iy;
        const float fx = rx[x] - ix;
        const float fy = ry[x] - iy;
        const float w00 = (1 - fy) * (1 - fx), w01 = fy * (1 - fx), w10 = (1 - fy) * fx, w11 = fy * fx;
        const long row0 = static_cast<long>(iy) * im.w, row1 = row0 + im.w;
        if (ix >= 0 && ix + 1 < im.w && iy >= 0 && iy + 1 < im.h) {
            for (int k = 0; k < im.c; ++k) {
                const float *p = im.data + plane_in * k;
                out[plane_out * k + x] =
                    w00 * p[row0 + ix] + w01 * p[row1 + ix] + w10 * p[row0 + ix + 1] + w11 * p[row1 + ix + 1];
            }
            continue;
        }
        const bool x0 = ix >= 0 && ix < im.w, x1 = ix + 1 >= 0 && ix + 1 < im.w;
        const bool y0 = iy >= 0 && iy < im.h, y1 = iy + 1 >= 0 && iy + 1 < im.h;
        for (int k = 0; k < im.c; ++k) {
            const float *p = im.data + plane_in * k;
            const float p00 = x0 && y0 ? p[row0 + ix] : 0.f, p01 = x0 && y1 ? p[row1 + ix] : 0.f;
            const float p10 = x1 && y0 ? p[row0 + ix + 1] : 0.f, p11 = x1 && y1 ? p[row1 + ix + 1] : 0.f;
            out[plane_out * k + x] = w00 * p00 + w01 * p01 + w10 * p10 + w11 * p11;
        }
    }
}

// Where a coordinate falls: the tap at its floor, the weight of the next one, and whether both lie in 0 .. n - 1.
struct axis_tap {
    int index;
    float frac;
    bool inside;
};
axis_tap tap_at(float v, int n) {
    int i = static_cast<int>(v);
    if (static_cast<float>(i) > v) --i;
    return {i, v - i, i >= 0 && i + 1 < n};
}

// rotate_crop_image without rotation: the column taps rx and the row taps ry are found once; each value is still
// w00 * p00 + w01 * p01 + w10 * p10 + w11 * p11 with the weights formed as for a rotated pixel.
void sample_unrotated(image im, const float *rx, const float *ry, int w, int h, float *out) {
    std::vector<axis_tap> cols(static_cast<std::size_t>(w));
    bool all_inside = true;
    for (int x = 0; x < w; ++x) {
        cols[x] = tap_at(rx[x], im.w);
        all_inside = all_inside && cols[x].inside;
    }
    const std::size_t plane_in = static_cast<std::size_t>(im.w) * im.h, plane_out = static_cast<std::size_t>(w) * h;
    std::vector<float> rx_row(static_cast<std::size_t>(w)), ry_row(static_cast<std::size_t>(w));
    for (int y = 0; y < h; ++y) {
        const axis_tap row = tap_at(ry[y], im.h);
        float *dst = out + static_cast<std::size_t>(y) * w;
        if (!row.inside || !all_inside) {
            // A row or column reaches past the picture: the checked sampler, from the same coordinates.
            for (int x = 0; x < w; ++x) {
                rx_row[x] = rx[x];
                ry_row[x] = ry[y];
            }
            sample_rotated_row(im, rx_row.data(), ry_row.data(), w, plane_out, dst);
            continue;
        }
        const float fy = row.frac;
        const long row0 = static_cast<long>(row.index) * im.w, row1 = row0 + im.w;
        for (int k = 0; k < im.c; ++k) {
            const float *p0 = im.data + plane_in * k + row0, *p1 = im.data + plane_in * k + row1;
            float *o = dst + plane_out * k;
            for (int x = 0; x < w; ++x) {
                const int ix = cols[x].index;
                const float fx = cols[x].frac;
                const float w00 = (1 - fy) * (1 - fx), w01 = fy * (1 - fx), w10 = (1 - fy) * fx, w11 = fy * fx;
                o[x] = w00 * p0[ix] + w01 * p1[ix] + w10 * p0[ix + 1] + w11 * p1[ix + 1];
            }
        }
    }
}

// Whether a coordinate can be floored by truncation (finite and well inside the int range).
bool floorable(float v) { return v > -1e9f && v < 1e9f; }
}  // namespace

image rotate_crop_image(image im, float rad, float s, int w, int h, float dx, float dy, float aspect) {
    float cx = static_cast<float>(im.w / 2.);
    float cy = static_cast<float>(im.h / 2.);
    image rot = make_image(w, h, im.c);
    if (w <= 0 || h <= 0) return rot;
    double c = std::cos(static_cast<double>(rad));
    double sn = std::sin(static_cast<double>(rad));
    float shift_x = dx / s * aspect;
    float shift_y = dy / s;
    const std::size_t plane_out = static_cast<std::size_t>(w) * h;
    // Every channel samples the same position: its taps and weights are found once per output pixel, and each
    // channel's value is bilinear_interpolate's, term by term (outside the picture a tap reads 0). The products
    // of the rotation are found once per column and per row; each coordinate is still c * a - sn * b + cx (and
    // sn * a + c * b + cy) evaluated in that order, so the values are those of the per-pixel formula.
    std::vector<double> ca(static_cast<std::size_t>(w)), sa(static_cast<std::size_t>(w));
    for (int x = 0; x < w; ++x) {
        double a = (x - w / 2.) / s * aspect + shift_x;
        ca[x] = c * a;
        sa[x] = sn * a;
    }
    std::vector<float> rx(static_cast<std::size_t>(w)), ry(static_cast<std::size_t>(w));
    if (sn == 0 && c == 1 && im.w > 0 && im.h > 0) {
        // No rotation (the loaders' usual case): sn * b and sn * a are zeros, so rx = c * a + cx depends on the
        // column only and ry = c * b + cy on the row only, whatever the sign of those zeros (cx and cy are at
        // least 0.5, which erases it). The rows are then sampled from taps found once per column and per row.
        std::vector<float> row_y(static_cast<std::size_t>(h));
        for (int x = 0; x < w; ++x) rx[x] = static_cast<float>(ca[x] + cx);
        bool finite = true;
        for (int x = 0; x < w; ++x) finite = finite && floorable(rx[x]);
        for (int y = 0; y < h; ++y) {
            double b = (y - h / 2.) / s + shift_y;
            row_y[y] = static_cast<float>(c * b + cy);
            finite = finite && floorable(row_y[y]);
        }
        if (finite) {
            sample_unrotated(im, rx.data(), row_y.data(), w, h, rot.data);
            return rot;
        }
    }
    for (int y = 0; y < h; ++y) {
        double b = (y - h / 2.) / s + shift_y;
        const double sb = sn * b, cb = c * b;
        bool finite = true;
        for (int x = 0; x < w; ++x) {
            rx[x] = static_cast<float>(ca[x] - sb + cx);
            ry[x] = static_cast<float>(sa[x] + cb + cy);
            finite = finite && floorable(rx[x]) && floorable(ry[x]);
        }
        float *out = rot.data + static_cast<std::size_t>(y) * w;
        if (finite) {
            sample_rotated_row(im, rx.data(), ry.data(), w, plane_out, out);
            continue;
        }
        // Coordinates beyond the int range (a scale near 0): every tap reads 0 or NaN, as the naive loop gives.
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < im.c; ++k) out[plane_out * k + x] = bilinear_interpolate(im, rx[x], ry[x], k);
    }
    return rot;
}

image rotate_image(image im, float rad) {
    float cx = static_cast<float>(im.w / 2.);
    float cy = static_cast<float>(im.h / 2.);
    image rot = make_image(im.w, im.h, im.c);
    double c = std::cos(static_cast<double>(rad));
    double sn = std::sin(static_cast<double>(rad));
    for (int k = 0; k < im.c; ++k)
        for (int y = 0; y < im.h; ++y)
            for (int x = 0; x < im.w; ++x) {
                float rx = static_cast<float>(c * (x - cx) - sn * (y - cy) + cx);
                float ry = static_cast<float>(sn * (x - cx) + c * (y - cy) + cy);
                set_pixel(rot, x, y, k, bilinear_interpolate(im, rx, ry, k));
            }
    return rot;
}

void rotate_image_quarter_turns(image im, int times) {
    IMAGE_CHECK(im.w == im.h);
    // A truncating remainder: a count below -400 leaves a negative remainder, which turns nothing.
    int turns = static_cast<int>((static_cast<long long>(times) + 400) % 4);
    int n = im.w;
    for (int t = 0; t < turns; ++t)
        for (int k = 0; k < im.c; ++k) {
            float *p = im.data + static_cast<std::size_t>(n) * n * k;
            auto at = [&](int x, int y) -> float & { return p[x + n * y]; };
            for (int x = 0; x < n / 2; ++x)
                for (int y = 0; y < (n + 1) / 2; ++y) {
                    // new(x, y) = old(n-1-y, x), four positions at a time.
                    float temp = at(x, y);
                    at(x, y) = at(n - 1 - y, x);
                    at(n - 1 - y, x) = at(n - 1 - x, n - 1 - y);
                    at(n - 1 - x, n - 1 - y) = at(y, n - 1 - x);
                    at(y, n - 1 - x) = temp;
                }
        }
}

void transpose_image(image im) {
    IMAGE_CHECK(im.w == im.h);
    int n = im.w;
    for (int k = 0; k < im.c; ++k) {
        float *p = im.data + static_cast<std::size_t>(n) * n * k;
        for (int y = 0; y < n; ++y)
            for (int x = y + 1; x < n; ++x) std::swap(p[x + n * y], p[y + n * x]);
    }
}

void flip_image(image a) {
    for (int k = 0; k < a.c; ++k)
        for (int i = 0; i < a.h; ++i) {
            float *row = a.data + a.w * (i + a.h * k);
            for (int j = 0; j < a.w / 2; ++j) std::swap(row[j], row[a.w - 1 - j]);
        }
}
