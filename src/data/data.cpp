// Training data: path lists, names files and the training loaders' pictures.
#include "data/data.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/utils.h"
#include "image/image.h"
#include "image/image_decode.h"

namespace {
std::atomic<long> replaced_images{0};
}  // namespace

// A blank line names no picture (the empty line after a list's last path, a gap left by an editor): no road takes
// it for one.
list *read_path_list(const char *filename) { return read_file_lines(filename, "list file", true); }

// Names are indexed by class id: every line counts, a blank one too.
char **get_label_names_counted(const char *filename, int *count) {
    list *lines = read_file_lines(filename, "names file");
    char **names = reinterpret_cast<char **>(list_to_array(lines));
    if (count) *count = lines->size;
    free_list(lines);
    return names;
}

char **get_label_names(const char *filename) { return get_label_names_counted(filename, nullptr); }

image load_training_image(const char *path, int w, int h, int c) {
    decoded_picture picture;
    std::string reason;
    if (!decode_picture_file(path, c, picture, reason)) {
        replaced_images.fetch_add(1, std::memory_order_relaxed);
        // Read once more through load_image, which reports the picture and makes its stand-in.
        return load_image(path, w, h, c);
    }
    image im = make_image(picture.w, picture.h, picture.c);
    copy_image_from_bytes(im, picture.samples.get());
    if (w && h && (w != im.w || h != im.h)) {
        image resized = resize_image(im, w, h);
        free_image(im);
        im = resized;
    }
    return im;
}

long replaced_training_images() { return replaced_images.load(std::memory_order_relaxed); }
