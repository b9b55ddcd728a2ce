// Loading and saving for the commands: a picture that cannot be read or written fails the command.
#include "image/image_checked.h"

#include "core/fatal.h"

image load_image_or_exit(const char *filename, int channels) {
    image im;
    if (!load_named_image(filename, channels, im)) fatal_exit("Cannot load image");
    return im;
}

namespace {
void exit_unless_written(bool written) {
    if (!written) fatal_exit("Failed to write image");
}
}  // namespace

void save_image_or_exit(image im, const char *name) { exit_unless_written(save_image(im, name)); }

void save_image_png_or_exit(image im, const char *name) { exit_unless_written(save_image_png(im, name)); }

void show_image_or_exit(image im, const char *name) { exit_unless_written(show_image(im, name)); }
