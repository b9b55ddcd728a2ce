// Classification and tag batches: pictures whose class words occur in their paths (plain, or augmented with
// rotation, scale, flip, colour and the mixing modes mixup, cutmix and mosaic, optionally under a class tree),
// tag truths read from text files beside the pictures, and the path-to-picture-matrix routines that the other
// picture loaders share.
#pragma once

#include "quillax/core.h"
#include "quillax/types.h"

// The paths a picture loader works on: n drawn at random from the first m when m != 0 (released with the
// record), the caller's first n in order when m == 0.
class loader_paths {
public:
    loader_paths(char **paths, int n, int m);
    ~loader_paths();
    loader_paths(const loader_paths &) = delete;
    loader_paths &operator=(const loader_paths &) = delete;
    char **get() const { return paths_; }

private:
    char **paths_;
    bool drawn_;
};

// Row i: the three-channel picture of paths[i] scaled to w x h (its own size when w or h is 0). All pictures of
// one call must come out the same size.
matrix load_image_paths(char **paths, int n, int w, int h);
// Row i: the grey picture of paths[i] scaled to w x h.
matrix load_image_paths_gray(char **paths, int n, int w, int h);
// Row i: paths[i] (paths[i / 2] with contrastive) rotated, cropped, flipped and colour-shifted, scaled to w x h.
matrix load_image_augment_paths(char **paths, int n, int use_flip, int min, int max, int w, int h, float angle,
                                float aspect, float hue, float saturation, float exposure, int dontuse_opencv,
                                int contrastive);

// Row i: the (smoothed) label row of paths[i] (paths[i / 2] with contrastive), completed through the tree; with
// no labels a one-hot pseudo-class that stays the same for one path text.
matrix load_label_matrix(char **paths, int n, char **labels, int k, tree *hierarchy, float label_smooth_eps,
                         int contrastive);
// The number of the k class words found in path; a count other than 1 (a picture of no class, or of several) is
// reported ("Too many or too few labels: <count>, <path>") with the words found, after lead (a line break when
// the caller's last line is still open).
int class_words_in_path(const char *path, char **labels, int k, const char *lead = "");
// 1 - eps for every class word found in the path, eps / (k - 1) elsewhere (0 when k is 1); a path with no class
// word or several is reported with the words found (class_words_in_path).
void fill_truth_labels_smoothed(const char *path, char **labels, int k, float *truth, float label_smooth_eps);
void fill_truth_labels(const char *path, char **labels, int k, float *truth);
// Marks the ancestors of every non-zero class and fills every group left without a value with -1234. The tree
// must have exactly k nodes (refuse_label_tree).
void fill_truth_hierarchy(float *truth, int k, tree *hierarchy);
// Ends the process unless the tree has exactly one node per class.
void refuse_label_tree(const tree *hierarchy, int k);
// Row i: 1 at every tag number 0 <= t < k listed in the tag file of paths[i]; prints "found/n".
matrix load_tag_matrix(char **paths, int n, int k);

data load_classification_data(char **paths, int n, int m, char **labels, int k, int w, int h);
data load_classification_augmented(char **paths, int n, int m, char **labels, int k, tree *hierarchy, int use_flip,
                                   int min, int max, int w, int h, float angle, float aspect, float hue,
                                   float saturation, float exposure, int use_mixup, int use_blur, int show_imgs,
                                   float label_smooth_eps, int dontuse_opencv, int contrastive);
data load_tag_data(char **paths, int n, int m, int k, int use_flip, int min, int max, int w, int h, float angle,
                   float aspect, float hue, float saturation, float exposure);

// ---- the mixing modes on w x h x 3 rows (labels of k classes) ----
struct cutmix_cut {
    int x, y, w, h;
};
// A cutmix rectangle: w 30 % .. 80 % of the width, never reaching the last column or row.
cutmix_cut draw_cutmix_cut(int w, int h);
// Pastes the rectangle of b's pixels into a and blends the labels by the pasted area.
void cutmix_row(float *a, const float *b, float *ya, const float *yb, int w, int h, int k, cutmix_cut cut);
// The four label weights of a mosaic cut at (cut_x, cut_y): top-left, top-right, bottom-left, bottom-right.
void mosaic_weights(int w, int h, int cut_x, int cut_y, float s[4]);
// Row a becomes the mosaic of rows a, b, c, d (quadrants in that order) with blended labels.
void mosaic_row(float *const x[4], float *const y[4], int w, int h, int k, int cut_x, int cut_y);
