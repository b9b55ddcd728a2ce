// Inspection views: channel and picture mosaics, the "show" family (pictures written to files) and the
// attention image built from input gradients.
#include <algorithm>
#include <cmath>
#include <string>

#include "image/image.h"
#include "image/image_checked.h"

image stack_image_channels(image m, int border) {
    // A picture without channels stacks to nothing (not to a negative height).
    image out = make_image(m.w, std::max(0, (m.h + border) * m.c - border), 1);
    for (int i = 0; i < m.c; ++i) {
        image layer = get_image_layer(m, i);
        embed_image(layer, out, 0, i * (m.h + border));
        free_image(layer);
    }
    return out;
}

namespace {
// Embeds every channel of src as a 1-channel tile, the tiles stepping by (step_x, step_y) from (x, y).
void embed_channels(image src, image dest, int x, int y, int step_x, int step_y) {
    for (int j = 0; j < src.c; ++j) {
        image layer = get_image_layer(src, j);
        embed_image(layer, dest, x + j * step_x, y + j * step_y);
        free_image(layer);
    }
}
}  // namespace

image join_images_vertical(image *ims, int n) {
    int w0 = ims[0].w, h0 = ims[0].h, c0 = ims[0].c;
    if (c0 == 3) {
        image out = make_image(w0, (h0 + 1) * n - 1, 3);
        for (int i = 0; i < n; ++i) embed_image(ims[i], out, 0, i * (h0 + 1));
        return out;
    }
    image out = make_image((w0 + 1) * c0 - 1, (h0 + 1) * n - 1, 1);
    for (int i = 0; i < n; ++i) embed_channels(ims[i], out, 0, i * (h0 + 1), w0 + 1, 0);
    return out;
}

image join_images_horizontal(image *ims, int n) {
    int w0 = ims[0].w, h0 = ims[0].h, c0 = ims[0].c;
    if (c0 == 3) {
        image out = make_image((w0 + 1) * n - 1, h0, 3);
        for (int i = 0; i < n; ++i) embed_image(ims[i], out, i * (w0 + 1), 0);
        return out;
    }
    image out = make_image((w0 + 1) * n - 1, (h0 + 1) * c0 - 1, 1);
    for (int i = 0; i < n; ++i) embed_channels(ims[i], out, i * (w0 + 1), 0, 0, h0 + 1);
    return out;
}

void show_image_stacked(image im, const char *name) {
    image stacked = stack_image_channels(im, 1);
    show_image(stacked, name);
    free_image(stacked);
}

void show_image_layers(image p, const char *name) {
    for (int i = 0; i < p.c; ++i) {
        std::string layer_name = std::string(name) + " - Layer " + std::to_string(i);
        image layer = get_image_layer(p, i);
        show_image(layer, layer_name.c_str());
        free_image(layer);
    }
}

void show_image_normalized(image im, const char *name) {
    image c = copy_image(im);
    normalize_image(c);
    show_image(c, name);
    free_image(c);
}

void show_images(image *ims, int n, const char *window) {
    image m = join_images_vertical(ims, n);
    normalize_image(m);
    save_image_or_exit(m, window);
    show_image_or_exit(m, window);
    free_image(m);
}

extern "C" void make_image_red(image im) {
    std::size_t plane = static_cast<std::size_t>(im.w) * im.h;
    for (std::size_t i = 0; i < plane; ++i) {
        float sum = 0;
        for (int k = 0; k < im.c; ++k) {
            sum += im.data[i + k * plane];
            im.data[i + k * plane] = 0;
        }
        if (im.c > 0) im.data[i] = sum;
    }
}

extern "C" image make_attention_image(int img_size, float *original_delta_cpu, float *original_input_cpu, int w, int h,
                                      int c, float alpha) {
    image attention = float_to_image(w, h, c, original_delta_cpu);
    make_image_red(attention);
    // The count must describe the w x h x c view exactly: fewer values leave part of the view unscaled, more would
    // be read past both arrays.
    long long values = static_cast<long long>(w) * h * c;
    if (img_size != values)
        QX_FATAL_AT("make_attention_image: %d values for a %d x %d x %d picture (%lld values)", img_size, w, h, c,
                    values);
    int count = img_size;

    float min = 999999, max = -999999;
    double sum = 0;
    for (int i = 0; i < count; ++i) {
        float v = original_delta_cpu[i];
        if (v < min) min = v;
        if (v > max) max = v;
        sum += v;
    }
    float mean = count ? static_cast<float>(sum / count) : 0;
    float range = max - min;
    // Equal gradients carry no attention: zeros rather than a division by a zero range.
    for (int i = 0; i < count; ++i)
        original_delta_cpu[i] = range != 0 ? 4 * std::fabs(mean - original_delta_cpu[i]) / range : 0;

    image shrunk = resize_image(attention, w / 4, h / 4);
    image blurred = resize_image(shrunk, w, h);
    free_image(shrunk);
    for (int i = 0; i < count; ++i)
        blurred.data[i] = blurred.data[i] * alpha + (1 - alpha) * original_input_cpu[i];
    return blurred;
}
