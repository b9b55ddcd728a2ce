// Region-grid and swag batches: the detection loader's jittered window in its plain form (no rescaling, no
// letterbox), with the label boxes mapped through it into grid cells or a flat box list.
#include "data/data_region.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/matrix.h"
#include "core/random.h"
#include "core/utils.h"
#include "data/data.h"
#include "data/data_classification.h"
#include "data/data_detection.h"
#include "data/labels.h"
#include "image/image.h"

namespace {

// The label boxes of a picture, shuffled and mapped through the window and flip.
struct mapped_boxes {
    labeled_box *boxes = nullptr;
    int count = 0;
    mapped_boxes(const char *path, int flip, float dx, float dy, float sx, float sy) {
        std::size_t capacity = std::strlen(path) + 16;
        std::vector<char> label(capacity);
        image_path_to_label_path(path, label.data(), capacity);
        boxes = read_boxes(label.data(), &count);
        // The order matters to both users: in a region grid the first box to reach a cell keeps
        // it, and a swag row takes only the first QX_SWAG_BOXES. Shuffling varies which boxes win
        // from one load to the next.
        shuffle_label_boxes(boxes, count);
        correct_label_boxes(boxes, count, dx, dy, sx, sy, flip);
    }
    ~mapped_boxes() { std::free(boxes); }
    // A copy would free the same box array twice.
    mapped_boxes(const mapped_boxes &) = delete;
    mapped_boxes &operator=(const mapped_boxes &) = delete;
};

// One jittered window of the picture, flipped at random: the cut picture scaled to w x h and the mapping of its
// label boxes. Windows that jitter would leave empty keep one pixel, as in the detection loader.
struct jittered_crop {
    image sized;
    int flip;
    float dx, dy, sx, sy;
};

// The caller keeps orig and becomes the owner of the returned sized picture. sx and sy are the
// window's share of the picture, so callers pass their reciprocals on to the label mapping.
jittered_crop cut_jittered(image orig, int w, int h, float jitter) {
    detection_draw draw;
    draw.r1 = random_uniform(0, 1);
    draw.r2 = random_uniform(0, 1);
    draw.r3 = random_uniform(0, 1);
    draw.r4 = random_uniform(0, 1);
    // With a resize range of 1 and no letterbox, q1 and q2 have no effect and may keep their
    // defaults; only the jitter fractions shape the window.
    crop_window win = detection_crop_window(orig.w, orig.h, w, h, jitter, 1, 0, draw);
    jittered_crop out{};
    out.sx = static_cast<float>(win.swidth) / orig.w;
    out.sy = static_cast<float>(win.sheight) / orig.h;
    out.flip = static_cast<int>(random_u32_strong() % 2);
    image cropped = crop_image(orig, win.pleft, win.ptop, win.swidth, win.sheight);
    out.dx = (static_cast<float>(win.pleft) / orig.w) / out.sx;
    out.dy = (static_cast<float>(win.ptop) / orig.h) / out.sy;
    out.sized = resize_image(cropped, w, h);
    if (out.flip) flip_image(out.sized);
    free_image(cropped);
    return out;
}

}  // namespace

// num_boxes is the side of the grid here, not a number of boxes. A cell holds a presence flag, the
// class entries, then x, y, w and h. The row must arrive zeroed, since a non-zero flag means the
// cell is taken.
void fill_region_truth(const char *path, float *truth, int classes, int num_boxes, int flip, float dx, float dy,
                       float sx, float sy) {
    mapped_boxes mapped(path, flip, dx, dy, sx, sy);
    for (int i = 0; i < mapped.count; ++i) {
        const labeled_box &b = mapped.boxes[i];
        if (b.w < .001f || b.h < .001f || b.x == 999999 || b.y == 999999) continue;
        // On a 7 x 7 grid a centre at (.5, .25) scales to (3.5, 1.75), which is column 3, row 1,
        // cell 10, with offsets .5 and .75 stored below.
        int col = static_cast<int>(b.x * num_boxes);
        int row = static_cast<int>(b.y * num_boxes);
        // A centre exactly on the far edge belongs to the last cell.
        if (col >= num_boxes) col = num_boxes - 1;
        if (row >= num_boxes) row = num_boxes - 1;
        float *cell = truth + static_cast<std::size_t>(row * num_boxes + col) * (5 + classes);
        // One box per cell: later boxes with their centre in the same cell are dropped.
        if (cell[0] != 0) continue;
        cell[0] = 1;
        // A class out of range leaves the class entries at zero, but the cell still counts as
        // occupied and gets its coordinates.
        if (b.id >= 0 && b.id < classes) cell[1 + b.id] = 1;
        float *coords = cell + 1 + classes;
        // The centre is stored relative to the cell, while width and height stay fractions of the
        // whole picture.
        coords[0] = b.x * num_boxes - col;
        coords[1] = b.y * num_boxes - row;
        coords[2] = b.w;
        coords[3] = b.h;
    }
}

data load_data_region(int n, char **paths, int m, int w, int h, int size, int classes, float jitter, float hue,
                      float saturation, float exposure) {
    if (w < 1 || h < 1 || size < 1 || classes < 0)
        QX_FATAL_AT("region batches need a picture size and a grid side of at least 1 and no negative class count, "
                    "not %d x %d grid %d classes %d", w, h, size, classes);
    char **drawn = get_random_paths_basic(paths, n, m);
    data d{};
    d.X = {n, w * h * 3, xcalloc_t(float *, n > 0 ? n : 1)};
    d.y = make_matrix(n, size * size * (5 + classes));
    for (int i = 0; i < n; ++i) {
        image orig = load_training_image(drawn[i], 0, 0, 3);
        jittered_crop crop = cut_jittered(orig, w, h, jitter);
        random_distort_image(crop.sized, hue, saturation, exposure);
        // The row takes over the buffer, so only the uncut picture is freed at the end of the
        // step.
        d.X.vals[i] = crop.sized.data;
        fill_region_truth(drawn[i], d.y.vals[i], classes, size, crop.flip, crop.dx, crop.dy, 1 / crop.sx,
                          1 / crop.sy);
        free_image(orig);
    }
    // Releases the array of drawn pointers, not the path strings.
    std::free(drawn);
    return d;
}

// Unlike the region grid, no box is skipped for its size, and slot i always holds box i. Slots
// beyond the last box are left untouched, so the row must start zeroed.
void fill_swag_truth(const char *path, float *truth, int classes, int flip, float dx, float dy, float sx, float sy) {
    mapped_boxes mapped(path, flip, dx, dy, sx, sy);
    for (int i = 0; i < mapped.count && i < QX_SWAG_BOXES; ++i) {
        const labeled_box &b = mapped.boxes[i];
        float *slot = truth + static_cast<std::size_t>(i) * (4 + classes);
        slot[0] = b.x;
        slot[1] = b.y;
        slot[2] = b.w;
        slot[3] = b.h;
        if (b.id >= 0 && b.id < classes) slot[4 + b.id] = 1;
    }
}

data load_data_swag(char **paths, int n, int classes, float jitter) {
    // Must come before the draw below, where n = 0 would be a remainder by zero.
    if (n < 1) QX_FATAL_AT("a swag batch needs at least one picture path, not %d", n);
    if (classes < 0) QX_FATAL_AT("a swag batch needs a class count, not %d", classes);
    const char *path = paths[random_u32_strong() % static_cast<unsigned>(n)];
    image orig = load_image_color(path, 0, 0);
    // The window is scaled back to the picture's own size, so the batch's dimensions vary from
    // call to call and are recorded in d.w and d.h.
    jittered_crop crop = cut_jittered(orig, orig.w, orig.h, jitter);
    data d{};
    d.w = orig.w;
    d.h = orig.h;
    d.X = {1, orig.w * orig.h * 3, xcalloc_t(float *, 1)};
    d.X.vals[0] = crop.sized.data;
    d.y = make_matrix(1, QX_SWAG_BOXES * (4 + classes));
    fill_swag_truth(path, d.y.vals[0], classes, crop.flip, crop.dx, crop.dy, 1 / crop.sx, 1 / crop.sy);
    free_image(orig);
    return d;
}
