// A tiny synthetic detection set made on the fly: PNG pictures (lossless, so edges are exact) of bright
// rectangles on dark plain backgrounds, each with its label file beside it. Deterministic from a seed.
#pragma once

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "image/image.h"

namespace qx_test {

struct synthetic_rect {
    int cls, x0, y0, w, h;  // pixels: columns x0 .. x0+w-1, rows y0 .. y0+h-1
};

struct synthetic_picture {
    std::string path;
    int w, h;
    float background[3];
    std::vector<synthetic_rect> rects;
};

// The brightest rectangles of the class colours keep a clear contrast to the dark backgrounds under any colour
// distortion the tests draw.
inline void class_rgb(int cls, float rgb[3]) {
    static const float colours[4][3] = {{1, .9f, .2f}, {.3f, 1, .9f}, {1, .4f, 1}, {.95f, .95f, .95f}};
    for (int k = 0; k < 3; ++k) rgb[k] = colours[cls % 4][k];
}

// Picture sizes and file kind of a set (PNG keeps edges exact; JPEG is what training sets usually hold).
struct synthetic_options {
    int min_w = 96, max_w = 256, min_h = 80, max_h = 200;
    bool jpeg = false;
};

// Writes `count` pictures into dir (which must exist): dir/<i>.png (or .jpg) and dir/<i>.txt. Rectangles keep
// `margin` pixels from the borders and from each other.
inline std::vector<synthetic_picture> make_synthetic_set(const std::string &dir, int count, unsigned seed,
                                                         int classes = 3, int margin = 4,
                                                         synthetic_options options = {}) {
    std::mt19937 gen(seed);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
    std::vector<synthetic_picture> set;
    for (int i = 0; i < count; ++i) {
        synthetic_picture p;
        p.path = dir + "/" + std::to_string(i) + (options.jpeg ? ".jpg" : ".png");
        p.w = uniform(options.min_w, options.max_w);
        p.h = uniform(options.min_h, options.max_h);
        for (float &v : p.background) v = uniform(5, 35) / 100.f;
        image im = make_image(p.w, p.h, 3);
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < p.w * p.h; ++j) im.data[k * p.w * p.h + j] = p.background[k];
        int wanted = uniform(1, 3);
        for (int attempt = 0; attempt < 50 && static_cast<int>(p.rects.size()) < wanted; ++attempt) {
            synthetic_rect r{uniform(0, classes - 1), 0, 0, uniform(8, p.w / 2), uniform(8, p.h / 2)};
            r.x0 = uniform(margin, p.w - margin - r.w);
            r.y0 = uniform(margin, p.h - margin - r.h);
            bool clear = true;
            for (const auto &o : p.rects)
                if (r.x0 < o.x0 + o.w + margin && o.x0 < r.x0 + r.w + margin && r.y0 < o.y0 + o.h + margin &&
                    o.y0 < r.y0 + r.h + margin)
                    clear = false;
            if (clear) p.rects.push_back(r);
        }
        std::string label;
        for (const auto &r : p.rects) {
            float rgb[3];
            class_rgb(r.cls, rgb);
            for (int k = 0; k < 3; ++k)
                for (int y = r.y0; y < r.y0 + r.h; ++y)
                    for (int x = r.x0; x < r.x0 + r.w; ++x) im.data[x + p.w * (y + p.h * k)] = rgb[k];
            char line[128];
            std::snprintf(line, sizeof line, "%d %.6f %.6f %.6f %.6f\n", r.cls, (r.x0 + r.w / 2.) / p.w,
                          (r.y0 + r.h / 2.) / p.h, static_cast<double>(r.w) / p.w, static_cast<double>(r.h) / p.h);
            label += line;
        }
        std::string stem = dir + "/" + std::to_string(i);
        if (options.jpeg) save_image(im, stem.c_str());
        else save_image_png(im, stem.c_str());
        free_image(im);
        if (FILE *f = std::fopen((stem + ".txt").c_str(), "w")) {
            std::fputs(label.c_str(), f);
            std::fclose(f);
        }
        set.push_back(p);
    }
    return set;
}

}  // namespace qx_test
