// Image files: decoding (image_decode: libjpeg-turbo, libpng, stb_image) with the bad-picture fallback, saving
// through stb_image_write.
#include <fcntl.h>
#include <unistd.h>

#include <stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image/display_stubs.h"
#include "image/image.h"
#include "image/image_decode.h"

int check_mistakes_flag = 0;

// A path as messages and bad.list show it: an absurdly long one is named, not printed.
static const char *shown_name(const char *filename) {
    return std::strlen(filename) < 1024 ? filename : "name is too long";
}

void append_line_to_file(const char *file, const std::string &text) {
    // One write on an append-mode descriptor keeps concurrent notes whole; a list that cannot be opened is skipped.
    int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string line = text + "\n";
    ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
}

namespace {
// The decoded picture, or false after the "Cannot load image" message.
bool decode_or_report(const char *filename, int channels, image &out) {
    if (channels < 0 || channels > 4) QX_FATAL("a picture is decoded with 0 (its own) to 4 channels");
    decoded_picture picture;
    std::string reason;
    if (!decode_picture_file(filename, channels, picture, reason)) {
        std::fprintf(stderr, "Cannot load image \"%s\"\nSTB Reason: %s\n", shown_name(filename), reason.c_str());
        return false;
    }
    out = make_image(picture.w, picture.h, picture.c);
    copy_image_from_bytes(out, picture.samples.get());
    return true;
}
}  // namespace

image load_image_stb(const char *filename, int channels) {
    image im;
    if (decode_or_report(filename, channels, im)) return im;
    append_line_to_file("bad.list", shown_name(filename));
    if (check_mistakes_flag) {
        std::printf("\n Error in load_image_stb() \n");
        wait_for_operator();
    }
    // The stand-in has the requested channel count, so that a batch row of that many channels is filled whole.
    return make_image(10, 10, channels ? channels : 3);
}

bool load_named_image(const char *filename, int channels, image &out) {
    return decode_or_report(filename, channels, out);
}

image load_image(const char *filename, int w, int h, int c) {
    image out = load_image_stb(filename, c);
    if (h && w && (h != out.h || w != out.w)) {
        image resized = resize_image(out, w, h);
        free_image(out);
        out = resized;
    }
    return out;
}

image load_image_resized(const char *filename, int w, int h, int c) { return load_image(filename, w, h, c); }

extern "C" image load_image_color(const char *filename, int w, int h) { return load_image(filename, w, h, 3); }

void image_to_bytes(image im, unsigned char *bytes) {
    int plane = im.w * im.h;
    for (int k = 0; k < im.c; ++k)
        for (int i = 0; i < plane; ++i) {
            float t = 255 * im.data[i + k * plane];
            // Compared before the conversion, so that NaN and huge values cannot overflow the integer.
            int b = !(t > 0) ? 0 : t >= 255 ? 255 : static_cast<int>(t);
            bytes[k + im.c * i] = static_cast<unsigned char>(b);
        }
}

namespace {
const char *extension_of(image_file_type type) {
    switch (type) {
        case BMP: return ".bmp";
        case TGA: return ".tga";
        case JPG: return ".jpg";
        case PNG: return ".png";
        default: return ".png";
    }
}

// Encodes with the writer for the type; an unknown type writes nothing and counts as a failure.
int write_with(image_file_type type, const char *path, image im, const unsigned char *bytes, int quality) {
    switch (type) {
        case PNG: return stbi_write_png(path, im.w, im.h, im.c, bytes, im.w * im.c);
        case BMP: return stbi_write_bmp(path, im.w, im.h, im.c, bytes);
        case TGA: return stbi_write_tga(path, im.w, im.h, im.c, bytes);
        case JPG: return stbi_write_jpg(path, im.w, im.h, im.c, bytes, quality);
        default: return 0;
    }
}
}  // namespace

bool save_image_options(image im, const char *name, image_file_type type, int quality) {
    std::string path = std::string(name) + extension_of(type);
    // The encoders know 1 to 4 interleaved channels (grey, grey + alpha, RGB, RGBA) and at least one pixel; a
    // feature map of more channels would index past their colour-type tables.
    if (im.c < 1 || im.c > 4 || im.w < 1 || im.h < 1) {
        std::fprintf(stderr, "Failed to write image %s\n", path.c_str());
        return false;
    }
    auto *bytes = xcalloc_t(unsigned char, static_cast<std::size_t>(im.w) * im.h * im.c + 1);
    image_to_bytes(im, bytes);
    int success = write_with(type, path.c_str(), im, bytes, quality);
    std::free(bytes);
    if (!success) std::fprintf(stderr, "Failed to write image %s\n", path.c_str());
    return success != 0;
}

bool save_image_png(image im, const char *name) { return save_image_options(im, name, PNG, 0); }

bool save_image(image im, const char *name) { return save_image_options(im, name, JPG, 80); }

bool save_image_jpg(image p, const char *name) { return save_image(p, name); }

bool show_image(image p, const char *name) {
    std::fprintf(stderr, "Not compiled with OpenCV, saving to %s.png instead\n", name);
    return save_image_png(p, name);
}
