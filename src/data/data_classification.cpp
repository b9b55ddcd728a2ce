// Classification and tag batches: the class of a picture is the class word found in its path; augmented batches
// add rotation, scale, aspect, shift, flip, colour and the mixing modes; tag batches read their truth from a
// file of tag numbers beside each picture.
#include "data/data_classification.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/matrix.h"
#include "core/random.h"
#include "core/utils.h"
#include "data/data.h"
#include "data/labels.h"
#include "image/display_stubs.h"
#include "image/image.h"

loader_paths::loader_paths(char **paths, int n, int m)
    : paths_(m ? get_random_paths_basic(paths, n, m) : paths), drawn_(m != 0) {}

loader_paths::~loader_paths() {
    if (drawn_) std::free(paths_);
}

namespace {

// An n-row matrix whose rows are taken from pictures; every picture must have the first one's value count.
struct picture_rows {
    matrix X;
    explicit picture_rows(int n) : X{n, 0, xcalloc_t(float *, n > 0 ? n : 1)} {}
    void take(int i, image im, const char *path) {
        int cols = im.w * im.h * im.c;
        if (i > 0 && cols != X.cols)
            QX_FATAL_AT("%s is %d x %d x %d, unlike the batch's first picture (%d values): give the batch a size",
                        path, im.w, im.h, im.c, X.cols);
        X.cols = cols;
        X.vals[i] = im.data;
    }
};

}  // namespace

matrix load_image_paths(char **paths, int n, int w, int h) {
    picture_rows rows(n);
    for (int i = 0; i < n; ++i) rows.take(i, load_training_image(paths[i], w, h, 3), paths[i]);
    return rows.X;
}

matrix load_image_paths_gray(char **paths, int n, int w, int h) {
    picture_rows rows(n);
    for (int i = 0; i < n; ++i) {
        image im = load_training_image(paths[i], w, h, 3);
        image gray = grayscale_image(im);
        free_image(im);
        rows.take(i, gray, paths[i]);
    }
    return rows.X;
}

matrix load_image_augment_paths(char **paths, int n, int use_flip, int min, int max, int w, int h, float angle,
                                float aspect, float hue, float saturation, float exposure, int dontuse_opencv,
                                int contrastive) {
    (void)dontuse_opencv;  // both decoder entries decode alike
    int size = w > h ? w : h;
    picture_rows rows(n);
    for (int i = 0; i < n; ++i) {
        const char *path = contrastive ? paths[i / 2] : paths[i];
        image im = load_training_image(path, 0, 0, 3);
        image crop = random_augment_image(im, angle, aspect, min, max, size);
        if (use_flip && random_u32_strong() % 2) flip_image(crop);
        random_distort_image(crop, hue, saturation, exposure);
        free_image(im);
        // The crop is size x size: a square input takes it as it is (resizing to its own size only copies it).
        if (crop.w == w && crop.h == h) {
            rows.take(i, crop, path);
            continue;
        }
        rows.take(i, resize_image(crop, w, h), path);
        free_image(crop);
    }
    return rows.X;
}

int class_words_in_path(const char *path, char **labels, int k, const char *lead) {
    int count = 0;
    for (int i = 0; i < k; ++i) count += std::strstr(path, labels[i]) != nullptr;
    if (count == 1) return count;
    std::printf("%sToo many or too few labels: %d, %s\n", lead, count, path);
    int shown = 0;
    for (int i = 0; i < k; ++i)
        if (std::strstr(path, labels[i])) std::printf("\t label %d: %s  \n", shown++, labels[i]);
    return count;
}

void fill_truth_labels_smoothed(const char *path, char **labels, int k, float *truth, float label_smooth_eps) {
    // With one class there is no other class to spread the smoothing over.
    float other = k > 1 ? label_smooth_eps / static_cast<float>(k - 1) : 0.f;
    for (int i = 0; i < k; ++i) truth[i] = std::strstr(path, labels[i]) ? 1 - label_smooth_eps : other;
    class_words_in_path(path, labels, k);
}

void fill_truth_labels(const char *path, char **labels, int k, float *truth) {
    fill_truth_labels_smoothed(path, labels, k, truth, 0);
}

void refuse_label_tree(const tree *hierarchy, int k) {
    if (hierarchy && hierarchy->node_count != k)
        QX_FATAL_AT("the class tree has %d nodes but the labels have %d classes: they must be equal",
                    hierarchy->node_count, k);
}

void fill_truth_hierarchy(float *truth, int k, tree *hierarchy) {
    refuse_label_tree(hierarchy, k);
    for (int j = 0; j < k; ++j) {
        if (truth[j] == 0) continue;
        for (int parent = hierarchy->parent[j]; parent >= 0; parent = hierarchy->parent[parent]) truth[parent] = 1;
    }
    int offset = 0;
    for (int g = 0; g < hierarchy->group_count; ++g) {
        int size = hierarchy->group_size[g];
        bool labelled = false;
        for (int j = 0; j < size; ++j) labelled = labelled || truth[offset + j] != 0;
        if (!labelled)
            for (int j = 0; j < size; ++j) truth[offset + j] = -1234;
        offset += size;
    }
}

matrix load_label_matrix(char **paths, int n, char **labels, int k, tree *hierarchy, float label_smooth_eps,
                         int contrastive) {
    refuse_label_tree(labels ? hierarchy : nullptr, k);
    matrix y = make_matrix(n, k);
    for (int i = 0; i < n; ++i) {
        const char *path = contrastive ? paths[i / 2] : paths[i];
        if (!labels) {
            // Unsupervised: a pseudo-class that only has to stay the same for one path during a run.
            if (k > 0) y.vals[i][hash_string_djb2(path) % static_cast<unsigned>(k)] = 1;
            continue;
        }
        fill_truth_labels_smoothed(path, labels, k, y.vals[i], label_smooth_eps);
        if (hierarchy) fill_truth_hierarchy(y.vals[i], k, hierarchy);
    }
    return y;
}

data load_classification_data(char **paths, int n, int m, char **labels, int k, int w, int h) {
    loader_paths use(paths, n, m);
    data d{};
    d.X = load_image_paths(use.get(), n, w, h);
    d.y = load_label_matrix(use.get(), n, labels, k, nullptr, 0, 0);
    return d;
}

namespace {

// The file of tag numbers beside a picture: imgs/<x>_iconl.jpeg has labels/<x>.txt, else labels2/<x>.txt.
FILE *open_tag_file(const char *path) {
    std::size_t capacity = std::strlen(path) + 32;
    std::vector<char> label(capacity);
    find_replace(path, "imgs", "labels", label.data(), capacity);
    find_replace(label.data(), "_iconl.jpeg", ".txt", label.data(), capacity);
    if (FILE *file = std::fopen(label.data(), "r")) return file;
    find_replace(label.data(), "labels", "labels2", label.data(), capacity);
    return std::fopen(label.data(), "r");
}

}  // namespace

matrix load_tag_matrix(char **paths, int n, int k) {
    matrix y = make_matrix(n, k);
    int found = 0;
    for (int i = 0; i < n; ++i) {
        FILE *file = open_tag_file(paths[i]);
        if (!file) continue;
        ++found;
        int tag = 0;
        while (std::fscanf(file, "%d", &tag) == 1)
            if (tag >= 0 && tag < k) y.vals[i][tag] = 1;
        std::fclose(file);
    }
    std::printf("%d/%d\n", found, n);
    return y;
}

data load_tag_data(char **paths, int n, int m, int k, int use_flip, int min, int max, int w, int h, float angle,
                   float aspect, float hue, float saturation, float exposure) {
    loader_paths use(paths, n, m);
    data d{};
    d.w = w;
    d.h = h;
    d.X = load_image_augment_paths(use.get(), n, use_flip, min, max, w, h, angle, aspect, hue, saturation, exposure,
                                   0, 0);
    d.y = load_tag_matrix(use.get(), n, k);
    return d;
}
