// Loading the pictures of the test commands; unlike the training loaders, no stand-in picture is ever predicted.
#include "apps/app_pictures.h"

#include "image/image.h"
#include "image/image_checked.h"

bool load_test_picture(const std::string &path, bool given, int w, int h, int channels, image &out) {
    if (given) out = load_image_or_exit(path.c_str(), channels);
    else if (!load_named_image(path.c_str(), channels, out)) return false;
    if (w && h && (w != out.w || h != out.h)) {
        image resized = resize_image(out, w, h);
        free_image(out);
        out = resized;
    }
    return true;
}
