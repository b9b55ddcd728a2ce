// The image record: construction, copying, release, pixel access and whole-image arithmetic.
#include "image/image.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Builds, copies, frees and edits float pictures whose samples lie channel after channel, each
// channel row by row. Pictures are passed by value, but the copies share one data block, so the
// editing functions change the caller's samples while functions returning a new picture allocate a
// block that the caller must free. Allocation goes through one size check, and whole-picture loops
// take their length from one count helper. Pixel access either checks its coordinates, ending in
// the fatal path when they are too large, or treats outside positions as zero on reading and
// ignores them on writing.
void image_check_failed(const char *text, const char *file, int line) {
    std::fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, text);
    // Through the fatal path rather than abort: an embedding interface's hook sees it like any other fatal error.
    std::string message = std::string("Assertion `") + text + "' failed.";
    fatal_exit(message.c_str());
}

namespace {
// w*h*c as an allocation count; a picture must hold fewer than 2^31 values and have no negative size.
std::size_t value_count(int w, int h, int c) {
    // The product is widened before multiplying, so 50000 x 50000 x 1 gives 2500000000 and is
    // refused rather than wrapping. The INT_MAX limit also keeps the int offsets computed in
    // get_pixel and set_pixel representable.
    long long n = static_cast<long long>(w) * h * c;
    if (w < 0 || h < 0 || c < 0 || n > INT_MAX) {
        std::string msg = "image size " + std::to_string(w) + " x " + std::to_string(h) + " x " + std::to_string(c) +
                          " is negative or holds 2^31 or more values";
        errno = EINVAL;
        QX_FATAL(msg.c_str());
    }
    // A picture without values still gets a (harmless) one-float block, so that its data is never null.
    return n ? static_cast<std::size_t>(n) : 1;
}
// Gives 0 for an empty picture even though its block holds one float, so loops and copies bounded
// by it leave that spare float alone.
inline std::size_t count_of(image m) { return static_cast<std::size_t>(m.w) * m.h * m.c; }
}  // namespace

image make_empty_image(int w, int h, int c) { return image{w, h, c, nullptr}; }

extern "C" image make_image(int w, int h, int c) {
    image out = make_empty_image(w, h, c);
    out.data = xcalloc_t(float, value_count(w, h, c));
    return out;
}

// The record arrives by value, so the caller's own data pointer still holds the old address
// afterwards and must not be used or freed again.
extern "C" void free_image(image m) {
    if (m.data) std::free(m.data);
}

// The record copy brings the sizes along; its data pointer is then replaced, so the two pictures
// share no samples.
image copy_image(image p) {
    image copy = p;
    copy.data = xcalloc_t(float, value_count(p.w, p.h, p.c));
    if (count_of(p)) std::memcpy(copy.data, p.data, count_of(p) * sizeof(float));
    return copy;
}

// The length comes from src alone: dest must already have room for that many values, must not
// overlap src, and keeps its own w, h and c.
void copy_image_into(image src, image dest) {
    if (count_of(src)) std::memcpy(dest.data, src.data, count_of(src) * sizeof(float));
}

// Wraps the caller's array without copying, so writes through the picture reach that array and it
// must outlive the picture.
image float_to_image(int w, int h, int c, float *data) { return image{w, h, c, data}; }

// Divides by the largest magnitude, which keeps signs: {-4, 2} becomes {-1, 0.5}. The input array
// is left unchanged.
image float_to_image_scaled(int w, int h, int c, float *data) {
    image out = make_image(w, h, c);
    std::size_t n = count_of(out);
    float max_abs = 0;
    for (std::size_t i = 0; i < n; ++i) max_abs = std::fmax(max_abs, std::fabs(data[i]));
    // An all-zero array stays all zero instead of becoming NaN.
    if (max_abs == 0) return out;
    for (std::size_t i = 0; i < n; ++i) out.data[i] = data[i] / max_abs;
    return out;
}

extern "C" void copy_image_from_bytes(image im, const unsigned char *pdata) {
    // The 256 sample values, each as the division gives it: a lookup per sample instead of a division.
    static const std::array<float, 256> scaled = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = static_cast<float>(i / 255.0);
        return t;
    }();
    // The bytes are read in order, each pixel's samples going to their planes.
    const std::size_t plane = static_cast<std::size_t>(im.w) * im.h;
    // Three-channel pictures get their own loop with one pointer per plane; the general loop below
    // gives the same layout for other channel counts.
    if (im.c == 3) {
        float *r = im.data, *g = im.data + plane, *b = im.data + 2 * plane;
        for (std::size_t i = 0; i < plane; ++i, pdata += 3) {
            r[i] = scaled[pdata[0]];
            g[i] = scaled[pdata[1]];
            b[i] = scaled[pdata[2]];
        }
        return;
    }
    for (std::size_t i = 0; i < plane; ++i)
        for (int k = 0; k < im.c; ++k) im.data[plane * k + i] = scaled[pdata[i * im.c + k]];
}

float get_pixel(image m, int x, int y, int c) {
    IMAGE_CHECK(x < m.w && y < m.h && c < m.c);
    // Channel first, then row, then column: with w=4 and h=3, x=1, y=2, c=1 gives 12 + 8 + 1 = 21.
    // Coordinates must not be negative, as the check above covers upper bounds only.
    return m.data[c * m.h * m.w + y * m.w + x];
}

float get_pixel_extend(image m, int x, int y, int c) {
    if (x < 0 || x >= m.w || y < 0 || y >= m.h || c < 0 || c >= m.c) return 0;
    return get_pixel(m, x, y, c);
}

// Positions outside the picture are dropped silently, which lets embed_image and composite_image
// place a source partly over the edge.
void set_pixel(image m, int x, int y, int c, float val) {
    if (x < 0 || y < 0 || c < 0 || x >= m.w || y >= m.h || c >= m.c) return;
    m.data[c * m.h * m.w + y * m.w + x] = val;
}

void add_pixel(image m, int x, int y, int c, float val) {
    IMAGE_CHECK(x < m.w && y < m.h && c < m.c);
    m.data[c * m.h * m.w + y * m.w + x] += val;
}

float bilinear_interpolate(image im, float x, float y, int c) {
    // Floor rather than truncation keeps dx and dy in the 0 to 1 range for negative positions: x =
    // -0.25 gives ix = -1 and dx = 0.75. Neighbours outside the picture count as 0, so results
    // fade towards 0 at the border.
    int ix = static_cast<int>(std::floor(x));
    int iy = static_cast<int>(std::floor(y));
    float dx = x - ix;
    float dy = y - iy;
    float val = (1 - dy) * (1 - dx) * get_pixel_extend(im, ix, iy, c) +
                dy * (1 - dx) * get_pixel_extend(im, ix, iy + 1, c) +
                (1 - dy) * dx * get_pixel_extend(im, ix + 1, iy, c) +
                dy * dx * get_pixel_extend(im, ix + 1, iy + 1, c);
    return val;
}

void fill_image(image m, float s) {
    for (std::size_t i = 0, n = count_of(m); i < n; ++i) m.data[i] = s;
}

void scale_image(image m, float s) {
    for (std::size_t i = 0, n = count_of(m); i < n; ++i) m.data[i] *= s;
}

void translate_image(image m, float s) {
    for (std::size_t i = 0, n = count_of(m); i < n; ++i) m.data[i] += s;
}

void scale_image_channel(image im, int c, float v) {
    for (int j = 0; j < im.h; ++j)
        for (int i = 0; i < im.w; ++i) im.data[i + im.w * (j + im.h * c)] *= v;
}

void translate_image_channel(image im, int c, float v) {
    for (int j = 0; j < im.h; ++j)
        for (int i = 0; i < im.w; ++i) im.data[i + im.w * (j + im.h * c)] += v;
}

// NaN fails both comparisons and therefore stays in the picture.
void constrain_image(image im) {
    for (std::size_t i = 0, n = count_of(im); i < n; ++i) {
        if (im.data[i] < 0) im.data[i] = 0;
        if (im.data[i] > 1) im.data[i] = 1;
    }
}

namespace {
// (v - min) / (max - min) over [begin, end); a range below 1e-9 (a constant picture) counts as 0..1.
void normalize_range(float *begin, float *end, float min, float max) {
    // Substituting 0 and 1 turns the formula below into v itself, so a constant picture keeps its
    // values instead of dividing by zero.
    if (static_cast<double>(max - min) < 1e-9) {
        min = 0;
        max = 1;
    }
    for (float *v = begin; v != end; ++v) *v = (*v - min) / (max - min);
}
}  // namespace

// One range serves all channels, so their relative levels survive: samples 2, 4 and 6 become 0,
// 0.5 and 1.
void normalize_image(image p) {
    float min = 9999999;
    float max = -999999;
    std::size_t n = count_of(p);
    for (std::size_t i = 0; i < n; ++i) {
        float v = p.data[i];
        if (v < min) min = v;
        if (v > max) max = v;
    }
    normalize_range(p.data, p.data + n, min, max);
}

// Each channel is stretched by its own range, so differences in level between channels are lost,
// unlike in normalize_image.
void normalize_image2(image p) {
    std::size_t plane = static_cast<std::size_t>(p.w) * p.h;
    // Must come before the scan, which starts from ch[0] of each channel.
    if (plane == 0) return;
    float *min = xcalloc_t(float, p.c ? p.c : 1);
    float *max = xcalloc_t(float, p.c ? p.c : 1);
    for (int k = 0; k < p.c; ++k) {
        const float *ch = p.data + k * plane;
        min[k] = max[k] = ch[0];
        for (std::size_t i = 0; i < plane; ++i) {
            if (ch[i] < min[k]) min[k] = ch[i];
            if (ch[i] > max[k]) max[k] = ch[i];
        }
    }
    for (int k = 0; k < p.c; ++k) normalize_range(p.data + k * plane, p.data + (k + 1) * plane, min[k], max[k]);
    std::free(min);
    std::free(max);
}

image threshold_image(image im, float thresh) {
    image t = make_image(im.w, im.h, im.c);
    // The comparison is strict, so a sample equal to thresh becomes 0.
    for (std::size_t i = 0, n = count_of(im); i < n; ++i) t.data[i] = im.data[i] > thresh ? 1 : 0;
    return t;
}

image binarize_image(image im) {
    image c = copy_image(im);
    for (std::size_t i = 0, n = count_of(im); i < n; ++i) c.data[i] = c.data[i] > 0.5f ? 1 : 0;
    return c;
}

// alpha is the weight of fore: with alpha 0.25, samples 0.8 and 0.4 give 0.2 + 0.3 = 0.5.
image blend_image(image fore, image back, float alpha) {
    IMAGE_CHECK(fore.w == back.w && fore.h == back.h && fore.c == back.c);
    image blend = make_image(fore.w, fore.h, fore.c);
    for (std::size_t i = 0, n = count_of(fore); i < n; ++i)
        blend.data[i] = alpha * fore.data[i] + (1 - alpha) * back.data[i];
    return blend;
}

void embed_image(image source, image dest, int dx, int dy) {
    for (int k = 0; k < source.c; ++k)
        for (int y = 0; y < source.h; ++y)
            for (int x = 0; x < source.w; ++x) set_pixel(dest, dx + x, dy + y, k, get_pixel(source, x, y, k));
}

void composite_image(image source, image dest, int dx, int dy) {
    for (int k = 0; k < source.c; ++k)
        for (int y = 0; y < source.h; ++y)
            for (int x = 0; x < source.w; ++x) {
                float val = get_pixel(source, x, y, k);
                // Off the edge this reads 0 and the write below is ignored, so only the
                // overlapping part of dest is multiplied.
                float val2 = get_pixel_extend(dest, dx + x, dy + y, k);
                set_pixel(dest, dx + x, dy + y, k, val * val2);
            }
}

// The result is an independent copy; l must be a channel index of m, since it is not checked.
image get_image_layer(image m, int l) {
    image out = make_image(m.w, m.h, 1);
    std::size_t plane = static_cast<std::size_t>(m.w) * m.h;
    if (plane) std::memcpy(out.data, m.data + l * plane, plane * sizeof(float));
    return out;
}

image image_distance(image a, image b) {
    image dist = make_image(a.w, a.h, 1);
    std::size_t plane = static_cast<std::size_t>(a.w) * a.h;
    for (int i = 0; i < a.c; ++i)
        for (std::size_t j = 0; j < plane; ++j) {
            double d = a.data[i * plane + j] - b.data[i * plane + j];
            // Accumulates squares across channels, relying on the new picture starting at zero.
            // Channel differences of 3 and 4 sum to 25, and the final root gives 5. b needs at
            // least a's channels and the same plane size.
            dist.data[j] = static_cast<float>(dist.data[j] + d * d);
        }
    for (std::size_t j = 0; j < plane; ++j) dist.data[j] = std::sqrt(dist.data[j]);
    return dist;
}

void print_image(image m) {
    for (int k = 0; k < m.c; ++k) {
        // Prints at most the top left 32 x 32 samples of each channel.
        for (int i = 0; i < m.h && i < 32; ++i) {
            for (int j = 0; j < m.w && j < 32; ++j)
                std::printf("%.2lf, ", static_cast<double>(m.data[k * m.w * m.h + i * m.w + j]));
            std::printf("\n");
        }
        std::printf("\n");
    }
    std::printf("\n");
}
