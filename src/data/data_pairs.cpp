// Paired batches: comparison pairs, super-resolution crops, writing pictures with their grey truth, and pictures
// whose truth is the characters of their file name.
#include "data/data_pairs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/matrix.h"
#include "core/random.h"
#include "core/utils.h"
#include "data/data.h"
#include "data/data_classification.h"
#include "data/labels.h"
#include "image/image.h"

namespace {

// Raises entry 2j + side of the row to the score of every readable "class score" line of the picture's
// comparison label file (imgs -> labels, jpg -> txt) whose class lies in 0 .. k - 1. A missing file reads nothing.
void read_compare_labels(const char *path, int side, int k, float *row) {
    // The slack covers the growth from "imgs" to "labels", two characters per replacement.
    std::size_t capacity = std::strlen(path) + 16;
    std::vector<char> label(capacity);
    find_replace(path, "imgs", "labels", label.data(), capacity);
    find_replace(label.data(), "jpg", "txt", label.data(), capacity);
    FILE *file = std::fopen(label.data(), "r");
    if (!file) return;
    while (char *line = fgetl(file)) {
        int id = 0;
        float score = 0;
        if (std::sscanf(line, "%d %f", &id, &score) == 2 && id >= 0 && id < k) {
            float &entry = row[2 * id + side];
            // Keeps the highest score when a class appears on several lines. The row must start at
            // zero, which also serves as the score of a class that is never listed.
            if (score > entry) entry = score;
        }
        std::free(line);
    }
    std::fclose(file);
}

void decide_comparisons(float *row, int k) {
    for (int j = 0; j < k; ++j) {
        float a = row[2 * j], b = row[2 * j + 1];
        if (a > .5f && b < .5f) row[2 * j] = 1, row[2 * j + 1] = 0;
        else if (a < .5f && b > .5f) row[2 * j] = 0, row[2 * j + 1] = 1;
        else row[2 * j] = row[2 * j + 1] = -1234;
    }
}

}  // namespace

data load_data_compare(int n, char **paths, int m, int k, int w, int h) {
    if (w < 1 || h < 1) QX_FATAL_AT("comparison pairs need a picture size, not %d x %d", w, h);
    loader_paths use(paths, 2 * n, m);
    data d{};
    d.X = make_matrix(n, w * h * 6);
    d.y = make_matrix(n, 2 * k);
    // One picture's share of a row. For 2 x 2 pictures it is 12 values, so side 0 fills 0 .. 11
    // and side 1 fills 12 .. 23.
    std::size_t half = static_cast<std::size_t>(w) * h * 3;
    for (int i = 0; i < n; ++i) {
        for (int side = 0; side < 2; ++side) {
            const char *path = use.get()[2 * i + side];
            image im = load_training_image(path, w, h, 3);
            std::copy(im.data, im.data + half, d.X.vals[i] + side * half);
            free_image(im);
            read_compare_labels(path, side, k, d.y.vals[i]);
        }
        decide_comparisons(d.y.vals[i], k);
    }
    return d;
}

data load_data_super(char **paths, int n, int m, int w, int h, int scale) {
    if (w < 1 || h < 1 || scale < 1)
        QX_FATAL_AT("super-resolution pairs need a size and a scale of at least 1, not %d x %d scale %d", w, h,
                    scale);
    loader_paths use(paths, n, m);
    data d{};
    d.X = {n, w * h * 3, xcalloc_t(float *, n > 0 ? n : 1)};
    d.y = {n, w * scale * h * scale * 3, xcalloc_t(float *, n > 0 ? n : 1)};
    for (int i = 0; i < n; ++i) {
        image orig = load_training_image(use.get()[i], 0, 0, 3);
        image crop = random_crop_image(orig, w * scale, h * scale);
        // Flipped before the small copy is made, so that input and truth stay mirrored alike.
        if (random_u32_strong() % 2) flip_image(crop);
        image small = resize_image(crop, w, h);
        // Both buffers pass to the batch, which is why only orig is freed. With w = h = 32 and
        // scale 4, the input row has 3072 values and the truth row 128 * 128 * 3 = 49152.
        d.X.vals[i] = small.data;
        d.y.vals[i] = crop.data;
        free_image(orig);
    }
    return d;
}

data load_writing_data(char **paths, int n, int m, int w, int h, int out_w, int out_h) {
    loader_paths use(paths, n, m);
    // "a/b.png" gives "a/b-label.png". The list keeps the order of the drawn paths, so row i of X
    // and y belong to the same picture.
    char **label_paths = find_replace_paths(use.get(), n, ".png", "-label.png");
    data d{};
    d.X = load_image_paths(use.get(), n, w, h);
    d.y = load_image_paths_gray(label_paths, n, out_w, out_h);
    free_ptrs(reinterpret_cast<void **>(label_paths), n);
    return d;
}

// Only ones are written, so truth must arrive zeroed. For "ab1.png" and k = 5, positions 0 to 2
// get symbols 10, 11 and 1, the dot ends the name, and positions 3 and 4 get the blank, 36. A name
// longer than k is cut off and gets no blank.
void fill_truth_characters(const char *path, int k, float *truth) {
    const char *slash = std::strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    int length = static_cast<int>(std::strlen(name));
    int i = 0;
    for (; i < k && i < length; ++i) {
        if (name[i] == '.') break;
        int symbol = base36_char_to_int(name[i]);
        if (symbol < 0 || symbol > 35) {
            std::printf("Bad %c\n", name[i]);
            // A character outside the alphabet still uses up its position, which stays all zero
            // rather than becoming a blank.
            continue;
        }
        truth[static_cast<std::size_t>(i) * QX_CHARACTER_SYMBOLS + symbol] = 1;
    }
    for (; i < k; ++i) truth[static_cast<std::size_t>(i) * QX_CHARACTER_SYMBOLS + 36] = 1;
}

// Reads the row back by taking the strongest symbol at each position, so it works on scores as
// well as on one-hot truth.
void print_character_truth(const float *truth, int k) {
    for (int i = 0; i < k; ++i) {
        int symbol = array_argmax(truth + static_cast<std::size_t>(i) * QX_CHARACTER_SYMBOLS, QX_CHARACTER_SYMBOLS);
        std::printf("%c", int_to_base36_char(symbol));
    }
    std::printf("\n");
}

data load_characters_data(char **paths, int n, int m, int k, int w, int h) {
    loader_paths use(paths, n, m);
    data d{};
    d.X = load_image_paths(use.get(), n, w, h);
    d.y = make_matrix(n, k * QX_CHARACTER_SYMBOLS);
    for (int i = 0; i < n; ++i) fill_truth_characters(use.get()[i], k, d.y.vals[i]);
    return d;
}

data load_characters_autoencode(char **paths, int n, int m, int w, int h) {
    loader_paths use(paths, n, m);
    data d{};
    // Loaded first because the width of the truth rows is taken from d.X.cols.
    d.X = load_image_paths(use.get(), n, w, h);
    // The truth is the input, in rows of its own so that the record releases each row once.
    d.y = make_matrix(n, d.X.cols);
    for (int i = 0; i < n; ++i) std::copy(d.X.vals[i], d.X.vals[i] + d.X.cols, d.y.vals[i]);
    return d;
}
