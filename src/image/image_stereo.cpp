// The image-operation test and the stereo compositor: a picture shown with its grey and distorted versions, and a
// stereo pair lined up by a vertical shift search and merged into one red/cyan picture.
#include "image/image_stereo.h"

#include <cfloat>
#include <cmath>
#include <cstdio>

#include "core/random.h"
#include "core/utils.h"
#include "image/image.h"
#include "image/image_checked.h"

namespace {

// The shift searches compare crops of b with a value by value: a picture of another size would be read past
// its end, so both must have one size.
void require_same_size(image a, image b, const char *what) {
    if (a.w != b.w || a.h != b.h || a.c != b.c)
        QX_FATAL_AT("%s needs two pictures of one size, not %d x %d x %d and %d x %d x %d", what, a.w, a.h, a.c, b.w,
                    b.h, b.c);
}

float shifted_distance(image a, image b, int shift, int stride) {
    image crop = crop_image(b, 0, shift, b.w, b.h);
    float distance = strided_distance(crop.data, a.data, a.w * a.h * a.c, stride);
    free_image(crop);
    return distance;
}

}  // namespace

int find_best_shift_scan(image a, image b, int min, int max) {
    require_same_size(a, b, "the shift scan");
    int best = 0;
    float best_distance = FLT_MAX;
    for (int shift = min; shift <= max; shift += 2) {
        float distance = shifted_distance(a, b, shift, 100);
        std::printf("%d %f\n", shift, static_cast<double>(distance));
        if (distance < best_distance) {
            best_distance = distance;
            best = shift;
        }
    }
    return best;
}

int find_best_shift_bisect(image a, image b, int min, int max) {
    if (min < max) require_same_size(a, b, "the shift bisection");
    while (min < max) {
        int mid = static_cast<int>(std::floor((static_cast<double>(min) + max) / 2));
        float d1 = shifted_distance(a, b, mid, 10);
        float d2 = shifted_distance(a, b, mid + 1, 10);
        if (d2 > d1) max = mid;
        else min = mid + 1;
    }
    return min;
}

void composite_stereo(const char *file1, const char *file2, const char *out, int delta) {
    image a = load_image_or_exit(file1, 0);
    image b = load_image_or_exit(file2, 0);
    require_same_size(a, b, "the stereo compositor");
    int shift = find_best_shift_bisect(a, b, -a.h / 100, a.h / 100);
    std::printf("%d\n", shift);
    image c = crop_image(b, delta, shift, a.w, a.h);
    for (int i = 0; i < a.w * a.h; ++i) c.data[i] = a.data[i];
    save_image_or_exit(c, out ? out : "out");
    free_image(a);
    free_image(b);
    free_image(c);
}

void test_image_ops(const char *filename) {
    image im = load_image_or_exit(filename, 3);
    std::printf("L2 Norm: %f\n", static_cast<double>(array_magnitude(im.data, im.w * im.h * im.c)));
    image gray = grayscale_image(im);
    const float settings[4][3] = {{.1f, 1.5f, 1.5f}, {-.1f, .66666f, .66666f}, {.1f, 1.5f, .66666f},
                                  {.1f, .66666f, 1.5f}};
    const char *names[4] = {"C1", "C2", "C3", "C4"};
    show_image_or_exit(im, "Original");
    show_image_or_exit(gray, "Gray");
    for (int k = 0; k < 4; ++k) {
        image copy = copy_image(im);
        distort_image(copy, settings[k][0], settings[k][1], settings[k][2]);
        show_image_or_exit(copy, names[k]);
        free_image(copy);
    }
    free_image(im);
    free_image(gray);
}
