// Drawing: frames, class colours, glyph labels and detections (printed and drawn).
#include "image/image_draw.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/random.h"

void draw_box(image a, int x1, int y1, int x2, int y2, float r, float g, float b) {
    // Raised to 0 first, then lowered to the last pixel: a box wholly outside becomes a line on the edge.
    auto onto_picture = [](int &v, int size) {
        if (v < 0) v = 0;
        if (v >= size) v = size - 1;
    };
    onto_picture(x1, a.w);
    onto_picture(x2, a.w);
    onto_picture(y1, a.h);
    onto_picture(y2, a.h);
    const float colour[3] = {r, g, b};
    // set_pixel leaves out the channels the picture lacks.
    for (int k = 0; k < 3; ++k) {
        for (int i = x1; i <= x2; ++i) {
            set_pixel(a, i, y1, k, colour[k]);
            set_pixel(a, i, y2, k, colour[k]);
        }
        for (int i = y1; i <= y2; ++i) {
            set_pixel(a, x1, i, k, colour[k]);
            set_pixel(a, x2, i, k, colour[k]);
        }
    }
}

void draw_box_bw(image a, int x1, int y1, int x2, int y2, float brightness) {
    image channel0 = a;
    channel0.c = a.c > 0 ? 1 : 0;
    draw_box(channel0, x1, y1, x2, y2, brightness, brightness, brightness);
}

void draw_box_width(image a, int x1, int y1, int x2, int y2, int w, float r, float g, float b) {
    for (int i = 0; i < w; ++i) draw_box(a, x1 + i, y1 + i, x2 - i, y2 - i, r, g, b);
}

void draw_box_width_bw(image a, int x1, int y1, int x2, int y2, int w, float brightness) {
    // An even width draws every ring in the opposite brightness.
    float ring = (w % 2) ? brightness : 1.0f - brightness;
    for (int i = 0; i < w; ++i) draw_box_bw(a, x1 + i, y1 + i, x2 - i, y2 - i, ring);
}

void draw_bbox(image a, box bbox, int w, float r, float g, float b) {
    int left = static_cast<int>((bbox.x - bbox.w / 2) * a.w);
    int right = static_cast<int>((bbox.x + bbox.w / 2) * a.w);
    int top = static_cast<int>((bbox.y - bbox.h / 2) * a.h);
    int bot = static_cast<int>((bbox.y + bbox.h / 2) * a.h);
    draw_box_width(a, left, top, right, bot, w, r, g, b);
}

namespace {
const float kRamp[6][3] = {{1, 0, 1}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}};
}  // namespace

float get_color(int c, int x, int max) {
    float ratio = (static_cast<float>(x) / max) * 5;
    int i = std::clamp(static_cast<int>(std::floor(ratio)), 0, 5);
    int j = std::clamp(static_cast<int>(std::ceil(ratio)), 0, 5);
    ratio -= i;
    return (1 - ratio) * kRamp[i][c] + ratio * kRamp[j][c];
}

void class_color(int class_id, int classes, float rgb[3]) {
    // The product is formed in 64 bits: large class ids must not wrap to a negative offset.
    int offset = classes > 0 ? static_cast<int>((static_cast<int64_t>(class_id) * 123457) % classes) : 0;
    if (offset < 0) offset += classes;
    int max = classes > 0 ? classes : 1;
    rgb[0] = get_color(2, offset, max);
    rgb[1] = get_color(1, offset, max);
    rgb[2] = get_color(0, offset, max);
}

image **load_alphabet() {
    const int nsize = 8;
    image **alphabets = xcalloc_t(image *, nsize);
    // Without any glyph folder the labels are drawn without text, said once: a working folder without a glyph set
    // is common, and 760 failed loads would fill the bad-picture list. A folder that lacks some glyphs is a broken
    // set, reported glyph by glyph as any picture that cannot be read.
    const bool have_glyphs = std::filesystem::is_directory("data/labels");
    if (!have_glyphs) std::fprintf(stderr, " No glyph pictures in data/labels: labels are drawn without text \n");
    for (int j = 0; j < nsize; ++j) {
        alphabets[j] = xcalloc_t(image, 128);
        if (!have_glyphs) continue;
        for (int i = 32; i < 127; ++i) {
            std::string name = "data/labels/" + std::to_string(i) + "_" + std::to_string(j) + ".png";
            alphabets[j][i] = load_image_color(name.c_str(), 0, 0);
        }
    }
    return alphabets;
}

void free_alphabet(image **alphabet) {
    if (!alphabet) return;
    for (int j = 0; j < 8; ++j) {
        for (int i = 0; i < 128; ++i) free_image(alphabet[j][i]);
        std::free(alphabet[j]);
    }
    std::free(alphabet);
}

image tile_images(image a, image b, int dx) {
    if (a.w == 0) return copy_image(b);
    // Overlapping empty glyphs can pull the width below zero: the label then has no columns.
    int w = std::max(0, a.w + b.w + dx);
    image c = make_image(w, std::max(a.h, b.h), std::max(a.c, b.c));
    fill_image(c, 1);
    embed_image(a, c, 0, 0);
    composite_image(b, c, a.w + dx, 0);
    return c;
}

image border_image(image a, int border) {
    image b = make_image(a.w + 2 * border, a.h + 2 * border, a.c);
    for (int k = 0; k < b.c; ++k)
        for (int y = 0; y < b.h; ++y)
            for (int x = 0; x < b.w; ++x) {
                float val = get_pixel_extend(a, x - border, y - border, k);
                if (x - border < 0 || x - border >= a.w || y - border < 0 || y - border >= a.h) val = 1;
                set_pixel(b, x, y, k, val);
            }
    return b;
}

namespace {
image render_label(image **characters, const char *string, int size, float border_fraction) {
    size = std::clamp(size, 0, 7);
    image label = make_empty_image(0, 0, 0);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(string); *p; ++p) {
        // Codes outside the table (UTF-8 bytes of class names, for instance) take an empty glyph.
        image glyph = *p < 128 ? characters[size][*p] : make_empty_image(0, 0, 0);
        image n = tile_images(label, glyph, -size - 1 + (size + 1) / 2);
        free_image(label);
        label = n;
    }
    image b = border_image(label, static_cast<int>(label.h * border_fraction));
    free_image(label);
    return b;
}
}  // namespace

image get_label(image **characters, const char *string, int size) {
    return render_label(characters, string, std::min(size, 7), .25f);
}

image get_label_scaled(image **characters, const char *string, int size) {
    return render_label(characters, string, std::min(size / 10, 7), .05f);
}

void draw_weighted_label(image a, int r, int c, image label, const float *rgb, float alpha) {
    int w = label.w;
    int h = label.h;
    if (r - h >= 0) r = r - h;
    for (int j = 0; j < h && j + r < a.h; ++j)
        for (int i = 0; i < w && i + c < a.w; ++i)
            for (int k = 0; k < label.c && k < a.c && k < 3; ++k) {
                float val = get_pixel(label, i, j, k) * rgb[k];
                if (alpha < 1) val = val * alpha + get_pixel_extend(a, i + c, j + r, k) * (1 - alpha);
                set_pixel(a, i + c, j + r, k, val);
            }
}

void draw_label(image a, int r, int c, image label, const float *rgb) { draw_weighted_label(a, r, c, label, rgb, 1); }

namespace {
// The name of class j, or its number when the names file has fewer lines.
std::string class_name(char **names, int names_count, int j) {
    if (names && j >= 0 && j < names_count && names[j]) return names[j];
    return std::to_string(j);
}

bool is_hidden_class(char **names, int names_count, int j) {
    return names && j >= 0 && j < names_count && names[j] && std::strncmp(names[j], "dont_show", 9) == 0;
}

// Longest label text that is drawn; longer texts are cut.
constexpr std::size_t kMaxLabelText = 4095;

float rounded(float v) { return std::round(v); }

void print_detection_line(const std::string &name, float prob, const box &b, image im, int ext_output) {
    std::printf("%s: %.0f%%", name.c_str(), static_cast<double>(prob * 100));
    if (ext_output) {
        std::printf("\t(left_x: %4.0f   top_y: %4.0f   width: %4.0f   height: %4.0f)\n",
                    static_cast<double>(rounded((b.x - b.w / 2) * im.w)),
                    static_cast<double>(rounded((b.y - b.h / 2) * im.h)), static_cast<double>(rounded(b.w * im.w)),
                    static_cast<double>(rounded(b.h * im.h)));
    } else {
        std::printf("\n");
    }
}

struct Corners {
    int left, right, top, bot;
};
// A pixel coordinate truncated toward zero; NaN and values far outside any picture are pulled in first, so the
// conversion stays defined for whatever a diverging network puts into a box.
int to_pixel(double v) {
    if (!(v > -1e9)) return -1000000000;
    if (v > 1e9) return 1000000000;
    return static_cast<int>(v);
}

// Pixel corners of a relative box, computed in double precision, truncated and clamped into the picture.
Corners pixel_corners(const box &b, image im) {
    Corners k{to_pixel((b.x - b.w / 2.) * im.w), to_pixel((b.x + b.w / 2.) * im.w),
              to_pixel((b.y - b.h / 2.) * im.h), to_pixel((b.y + b.h / 2.) * im.h)};
    if (k.left < 0) k.left = 0;
    if (k.right > im.w - 1) k.right = im.w - 1;
    if (k.top < 0) k.top = 0;
    if (k.bot > im.h - 1) k.bot = im.h - 1;
    return k;
}

// The pixel size of a box side for its mask, or 0 when it is below one pixel or beyond 16 pictures.
int mask_side(float pixels, int picture) {
    return pixels >= 1 && pixels <= 16.0f * picture ? static_cast<int>(pixels) : 0;
}
}  // namespace

selected_detection *get_actual_detections(detection *dets, int dets_num, float thresh, int *selected_detections_num,
                                          char **names, int names_count) {
    auto *result = xcalloc_t(selected_detection, dets_num > 0 ? dets_num : 1);
    int selected = 0;
    for (int i = 0; i < dets_num; ++i) {
        int best = -1;
        float best_prob = thresh;
        for (int j = 0; j < dets[i].classes; ++j) {
            if (dets[i].prob[j] > best_prob && !is_hidden_class(names, names_count, j)) {
                best = j;
                best_prob = dets[i].prob[j];
            }
        }
        if (best >= 0) {
            result[selected].det = dets[i];
            result[selected].best_class = best;
            ++selected;
        }
    }
    if (selected_detections_num) *selected_detections_num = selected;
    return result;
}

int compare_by_left_edge(const void *a_ptr, const void *b_ptr) {
    const auto *a = static_cast<const selected_detection *>(a_ptr);
    const auto *b = static_cast<const selected_detection *>(b_ptr);
    float delta = (a->det.bbox.x - a->det.bbox.w / 2) - (b->det.bbox.x - b->det.bbox.w / 2);
    return delta < 0 ? -1 : delta > 0 ? 1 : 0;
}

int compare_by_best_prob(const void *a_ptr, const void *b_ptr) {
    const auto *a = static_cast<const selected_detection *>(a_ptr);
    const auto *b = static_cast<const selected_detection *>(b_ptr);
    float delta = a->det.prob[a->best_class] - b->det.prob[b->best_class];
    return delta < 0 ? -1 : delta > 0 ? 1 : 0;
}

void draw_selected_detections(image im, detection *dets, int num, float thresh, char **names, int names_count,
                              image **alphabet, int classes, int ext_output, int mask_size) {
    int selected_num = 0;
    selected_detection *selected = get_actual_detections(dets, num, thresh, &selected_num, names, names_count);

    std::qsort(selected, selected_num, sizeof(*selected), compare_by_left_edge);
    for (int i = 0; i < selected_num; ++i) {
        const detection &d = selected[i].det;
        int best = selected[i].best_class;
        print_detection_line(class_name(names, names_count, best), d.prob[best], d.bbox, im, ext_output);
        for (int j = 0; j < d.classes; ++j)
            if (d.prob[j] > thresh && j != best)
                print_detection_line(class_name(names, names_count, j), d.prob[j], d.bbox, im, ext_output);
    }

    // The most probable objects are drawn last, on top.
    std::qsort(selected, selected_num, sizeof(*selected), compare_by_best_prob);
    for (int i = 0; i < selected_num; ++i) {
        const detection &d = selected[i].det;
        int best = selected[i].best_class;
        int width = std::max(1, static_cast<int>(im.h * .002));
        float rgb[3];
        class_color(best, classes > 0 ? classes : d.classes, rgb);
        Corners k = pixel_corners(d.bbox, im);
        if (im.c == 1) draw_box_width_bw(im, k.left, k.top, k.right, k.bot, width, .8f);
        else draw_box_width(im, k.left, k.top, k.right, k.bot, width, rgb[0], rgb[1], rgb[2]);

        if (alphabet) {
            char prob_text[32];
            std::snprintf(prob_text, sizeof prob_text, ": %.2f", static_cast<double>(d.prob[best]));
            std::string text = class_name(names, names_count, best) + prob_text;
            for (int j = 0; j < d.classes && text.size() < kMaxLabelText; ++j)
                if (d.prob[j] > thresh && j != best) text += ", " + class_name(names, names_count, j);
            if (text.size() > kMaxLabelText) text.resize(kMaxLabelText);
            image label = get_label_scaled(alphabet, text.c_str(), static_cast<int>(im.h * .02));
            draw_weighted_label(im, k.top + width, k.left, label, rgb, .7f);
            free_image(label);
        }
        // The drawing reads a 14 x 14 mask; shorter masks (heads with fewer mask values) are not drawn, nor are
        // masks of boxes less than a pixel or absurdly large (a negative or non-finite size is no picture size).
        int mask_w = mask_side(d.bbox.w * im.w, im.w);
        int mask_h = mask_side(d.bbox.h * im.h, im.h);
        if (d.mask && mask_size >= 14 * 14 && mask_w > 0 && mask_h > 0) {
            image mask = float_to_image(14, 14, 1, d.mask);
            image resized = resize_image(mask, mask_w, mask_h);
            image tmask = threshold_image(resized, .5f);
            embed_image(tmask, im, k.left, k.top);
            free_image(resized);
            free_image(tmask);
        }
    }
    std::free(selected);
}

void draw_detections(image im, int num, float thresh, box *boxes, float **probs, char **names, int names_count,
                     image **alphabet, int classes) {
    for (int i = 0; i < num; ++i) {
        int cls = array_argmax(probs[i], classes);
        if (cls < 0) continue;
        float prob = probs[i][cls];
        if (!(prob > thresh)) continue;
        int width = static_cast<int>(im.h * .012);
        float rgb[3];
        class_color(cls, classes, rgb);
        Corners k = pixel_corners(boxes[i], im);
        std::string name = class_name(names, names_count, cls);
        std::printf("%s: %.0f%%\n", name.c_str(), static_cast<double>(prob * 100));
        draw_box_width(im, k.left, k.top, k.right, k.bot, width, rgb[0], rgb[1], rgb[2]);
        if (alphabet) {
            image label = get_label(alphabet, name.c_str(), static_cast<int>(im.h * .03 / 10));
            draw_label(im, k.top + width, k.left, label, rgb);
            free_image(label);
        }
    }
}
