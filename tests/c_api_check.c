/* A C program over the public header and the shared library: the header is valid C, the exported functions
   link from C, and a few of them behave as documented when called through the C ABI. */
#include <stdio.h>
#include <stddef.h>
#include <string.h>

#include "quillax.h"

static int failures = 0;
#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

int main(void) {
    image im = make_image(4, 3, 2);
    CHECK(im.w == 4 && im.h == 3 && im.c == 2 && im.data != NULL);
    CHECK(im.data[4 * 3 * 2 - 1] == 0.0f);
    image r = resize_image(im, 8, 6);
    CHECK(r.w == 8 && r.h == 6 && r.c == 2);
    free_image(r);
    free_image(im);

    float values[4] = {1.0f, 3.0f, 3.0f, 2.0f};
    int index[3] = {0, 0, 0};
    top_k(values, 4, 3, index);
    CHECK(index[0] == 1 && index[1] == 2 && index[2] == 3);

    char out[4096];
    find_replace("data/images/a.jpg", "images", "labels", out);
    CHECK(strcmp(out, "data/labels/a.jpg") == 0);

    CHECK(sizeof(box) == 16);
    CHECK(get_time_point() > 0.0);
    if (failures == 0) printf("1 passed, 0 failed\n");
    /* The detector records and the plain entry points, from C. */
    CHECK(sizeof(bbox_t) == 44 && sizeof(image_t) == 24);
    CHECK(offsetof(image_t, h) == 0 && offsetof(image_t, w) == 4 && offsetof(image_t, data) == 16);
    CHECK(dispose() == 1 && dispose() == 1);
    CHECK(detect_mat(NULL, 0, NULL) == -1);
    CHECK(built_with_cuda() && !built_with_cudnn() && !built_with_opencv());
    return failures == 0 ? 0 : 1;
}
