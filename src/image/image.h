// The image module: the planar float picture and its operations (pixels, files, transforms, colour, drawing).
#pragma once

#include <string>

#include "quillax/image.h"
#include "core/utils.h"

// Programming-error checks of the image module; they stay on in every build, name the violated condition and end
// through the fatal path (exit status 1).
[[noreturn]] void image_check_failed(const char *text, const char *file, int line);
#define IMAGE_CHECK(cond) \
    do { \
        if (!(cond)) image_check_failed(#cond, QX_FILE, __LINE__); \
    } while (0)

// ---- record, pixels and whole-image operations ----
image make_empty_image(int w, int h, int c);
image make_random_image(int w, int h, int c);
image copy_image(image p);
void copy_image_into(image src, image dest);
image float_to_image(int w, int h, int c, float *data);
image float_to_image_scaled(int w, int h, int c, float *data);

float get_pixel(image m, int x, int y, int c);
float get_pixel_extend(image m, int x, int y, int c);
void set_pixel(image m, int x, int y, int c, float val);
void add_pixel(image m, int x, int y, int c, float val);
float bilinear_interpolate(image im, float x, float y, int c);

void fill_image(image m, float s);
void scale_image(image m, float s);
void translate_image(image m, float s);
void scale_image_channel(image im, int c, float v);
void translate_image_channel(image im, int c, float v);
void constrain_image(image im);
void normalize_image(image p);
void normalize_image2(image p);
image threshold_image(image im, float thresh);
image binarize_image(image im);
image blend_image(image fore, image back, float alpha);
void embed_image(image source, image dest, int dx, int dy);
void composite_image(image source, image dest, int dx, int dy);
image get_image_layer(image m, int l);
image image_distance(image a, image b);
void print_image(image m);

// ---- files ----
// Saving type codes; any other value writes nothing and reports the failure.
enum image_file_type : int { PNG = 0, BMP = 1, TGA = 2, JPG = 3 };

// Process-wide: when set, every reported bad picture or annotation waits for the operator (Enter).
extern int check_mistakes_flag;

image load_image_stb(const char *filename, int channels);
// A picture the caller named (on the command line, in a call): decoded with `channels` (0: its own) into out, or
// false after the "Cannot load image" message, with no stand-in picture and no bad.list line: the caller must
// see the failure.
bool load_named_image(const char *filename, int channels, image &out);
image load_image(const char *filename, int w, int h, int c);
image load_image_resized(const char *filename, int w, int h, int c);
// The savers print "Failed to write image <path>" when the file cannot be written and return false; training
// loaders go on after that, commands end through image_checked.h.
bool save_image_options(image im, const char *name, image_file_type type, int quality);
bool save_image_png(image im, const char *name);
bool save_image(image im, const char *name);
bool save_image_jpg(image p, const char *name);
bool show_image(image p, const char *name);
// byte[k + c*(x + w*y)] = value truncated onto 0..255; the buffer holds w*h*c bytes.
void image_to_bytes(image im, unsigned char *bytes);
// Appends one whole line (text + "\n") to a note file in the working directory with a single write.
void append_line_to_file(const char *file, const std::string &text);

// ---- resizing, cropping, geometric transforms ----
void letterbox_image_into(image im, int w, int h, image boxed);
image resize_max(image im, int max);
image random_crop_image(image im, int w, int h);
image rotate_crop_image(image im, float rad, float s, int w, int h, float dx, float dy, float aspect);
image random_augment_image(image im, float angle, float aspect, int low, int high, int size);
image rotate_image(image im, float rad);
void rotate_image_quarter_turns(image im, int times);
void transpose_image(image im);
void flip_image(image a);

// ---- colour ----
float three_way_max(float a, float b, float c);
float three_way_min(float a, float b, float c);
void rgb_to_hsv(image im);
void hsv_to_rgb(image im);
void distort_image(image im, float hue, float sat, float val);
void random_distort_image(image im, float hue, float saturation, float exposure);
void hue_image(image im, float hue);
void saturate_image(image im, float sat);
void exposure_image(image im, float sat);
void saturate_exposure_image(image im, float sat, float exposure);
image grayscale_image(image im);

// ---- mosaics and views ----
image stack_image_channels(image m, int border);
image join_images_vertical(image *ims, int n);
image join_images_horizontal(image *ims, int n);
void show_image_stacked(image im, const char *name);
void show_image_layers(image p, const char *name);
void show_image_normalized(image im, const char *name);
// The pictures one under another, normalized, saved as window.jpg and shown; the network visualisers' view, whose
// failed write ends the process.
void show_images(image *ims, int n, const char *window);
