// Augmented classification batches: the augmented pictures and their label rows, then on one draw in two the
// mixing modes (mixup, cutmix, mosaic) over further batches of freshly drawn paths, and the saved pictures of
// -show_imgs.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/random.h"
#include "core/utils.h"
#include "data/data_classification.h"
#include "data/labels.h"
#include "image/display_stubs.h"
#include "image/image.h"

namespace {

// Stays on in every build: a cut outside the picture would copy pixels past the row.
void check_cut(bool ok, const char *text) {
    if (!ok) QX_FATAL_AT("cutmix rectangle check failed: %s", text);
}

}  // namespace

cutmix_cut draw_cutmix_cut(int w, int h) {
    cutmix_cut cut{};
    // The size is drawn before the position because it limits the position: at w = 100 the width
    // is 30 to 80, and a width of 80 leaves x at most 19, so the last pasted column is 98.
    cut.w = random_int(static_cast<int>(w * 0.3f), static_cast<int>(w * 0.8f));
    cut.h = random_int(static_cast<int>(h * 0.3f), static_cast<int>(h * 0.8f));
    cut.x = random_int(0, w - cut.w - 1);
    cut.y = random_int(0, h - cut.h - 1);
    int left = cut.x, right = cut.x + cut.w, top = cut.y, bot = cut.y + cut.h;
    check_cut(cut.x >= 0 && cut.x <= w, "cut_x >= 0 && cut_x <= w");
    check_cut(cut.y >= 0 && cut.y <= h, "cut_y >= 0 && cut_y <= h");
    check_cut(cut.w >= 0 && cut.w <= w, "cut_w >= 0 && cut_w <= w");
    check_cut(cut.h >= 0 && cut.h <= h, "cut_h >= 0 && cut_h <= h");
    // right and bot are exclusive ends, so being equal to w or h is still inside the picture.
    check_cut(right >= 0 && right <= w, "right >= 0 && right <= w");
    check_cut(bot >= 0 && bot <= h, "bot >= 0 && bot <= h");
    check_cut(top <= bot, "top <= bot");
    check_cut(left <= right, "left <= right");
    return cut;
}

void cutmix_row(float *a, const float *b, float *ya, const float *yb, int w, int h, int k, cutmix_cut cut) {
    for (int c = 0; c < 3; ++c)
        for (int y = cut.y; y < cut.y + cut.h; ++y)
            for (int x = cut.x; x < cut.x + cut.w; ++x) {
                // Rows are planar: a channel's w * h values lie together. With w = 4 and h = 2, x
                // = 1, y = 1, c = 2 is at 1 + 4 * (1 + 4) = 21.
                std::size_t at = static_cast<std::size_t>(x) + static_cast<std::size_t>(w) * (y + h * c);
                a[at] = b[at];
            }
    // alpha is b's share of the picture: a 50 x 40 cut in 100 x 100 gives 0.2, so a's labels keep
    // 0.8 of their value. b's row and labels stay unchanged.
    float alpha = static_cast<float>(cut.w * cut.h) / static_cast<float>(w * h);
    for (int j = 0; j < k; ++j) ya[j] = (1 - alpha) * ya[j] + alpha * yb[j];
}

void mosaic_weights(int w, int h, int cut_x, int cut_y, float s[4]) {
    float area = static_cast<float>(w * h);
    // The four areas tile the picture, so the weights sum to 1: a cut at (30, 60) in 100 x 100
    // gives 0.18, 0.42, 0.12 and 0.28.
    s[0] = static_cast<float>(cut_x * cut_y) / area;
    s[1] = static_cast<float>((w - cut_x) * cut_y) / area;
    s[2] = static_cast<float>(cut_x * (h - cut_y)) / area;
    s[3] = static_cast<float>((w - cut_x) * (h - cut_y)) / area;
}

void mosaic_row(float *const x[4], float *const y[4], int w, int h, int k, int cut_x, int cut_y) {
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < h; ++row)
            for (int col = 0; col < w; ++col) {
                // For a cut at (30, 60), column 30 of row 10 is in quadrant 1 and column 5 of row
                // 60 in quadrant 2. The numbering must match the order of the weights in
                // mosaic_weights.
                int quadrant = (col < cut_x ? 0 : 1) + (row < cut_y ? 0 : 2);
                std::size_t at = static_cast<std::size_t>(col) + static_cast<std::size_t>(w) * (row + h * c);
                // Source and target share the same position, so each picture contributes its own
                // corner unscaled. Row 0 can be overwritten as it goes because quadrant 0 only
                // copies onto itself.
                x[0][at] = x[quadrant][at];
            }
    float s[4];
    mosaic_weights(w, h, cut_x, cut_y, s);
    for (int j = 0; j < k; ++j) y[0][j] = s[0] * y[0][j] + s[1] * y[1][j] + s[2] * y[2][j] + s[3] * y[3][j];
}

namespace {

// The settings of one augmented loader call, so that the mixing passes load exactly like the first.
struct augment_settings {
    // Null selects the pseudo-class labels of load_label_matrix, and hierarchy is then ignored.
    // Both pointers are borrowed from the caller.
    char **labels;
    int k;
    tree *hierarchy;
    int use_flip, min, max, w, h;
    float angle, aspect, hue, saturation, exposure, label_smooth_eps;
    int dontuse_opencv, contrastive;
};

// Both loaders get the same paths and the same contrastive flag, so row i of X and row i of y
// describe one picture. The record is not shallow: free_data releases its rows too.
data load_augmented(char **paths, int n, const augment_settings &s) {
    data d{};
    d.X = load_image_augment_paths(paths, n, s.use_flip, s.min, s.max, s.w, s.h, s.angle, s.aspect, s.hue,
                                   s.saturation, s.exposure, s.dontuse_opencv, s.contrastive);
    d.y = load_label_matrix(paths, n, s.labels, s.k, s.hierarchy, s.label_smooth_eps, s.contrastive);
    return d;
}

// Writes the result into row i of d[0]; the other records are only read, d[2] and d[3] in mode 3
// alone. Any mode other than 1, 2 or 3 leaves the row as it is.
void mix_row(data *d, int i, int mode, int w, int h) {
    int k = d[0].y.cols;
    if (mode == 1) {
        for (int j = 0; j < d[0].X.cols; ++j) d[0].X.vals[i][j] = (d[0].X.vals[i][j] + d[1].X.vals[i][j]) / 2;
        for (int j = 0; j < k; ++j) d[0].y.vals[i][j] = (d[0].y.vals[i][j] + d[1].y.vals[i][j]) / 2;
    } else if (mode == 2) {
        cutmix_row(d[0].X.vals[i], d[1].X.vals[i], d[0].y.vals[i], d[1].y.vals[i], w, h, k, draw_cutmix_cut(w, h));
    } else if (mode == 3) {
        // At w = 100 cut_x lies between 20 and 80, which leaves both the left and the right
        // pictures at least 20 columns.
        int cut_x = random_int(static_cast<int>(w * 0.2f), static_cast<int>(w * 0.8f));
        int cut_y = random_int(static_cast<int>(h * 0.2f), static_cast<int>(h * 0.8f));
        float *const x[4] = {d[0].X.vals[i], d[1].X.vals[i], d[2].X.vals[i], d[3].X.vals[i]};
        float *const y[4] = {d[0].y.vals[i], d[1].y.vals[i], d[2].y.vals[i], d[3].y.vals[i]};
        mosaic_row(x, y, w, h, k, cut_x, cut_y);
    }
}

// Mixes further batches into d: one with mixup or cutmix, three with mosaic (code 4 picks cutmix or mosaic per
// row).
void mix_batches(data *d, char **paths, int n, int m, int use_mixup, const augment_settings &s) {
    // Code 4 needs all three extra batches, since any of its rows may turn out to be a mosaic.
    int extra = use_mixup > 2 ? 3 : 1;
    // Copies the record but not its rows, so what mix_row writes through all[0] lands in the
    // caller's batch.
    data all[4] = {*d, {}, {}, {}};
    for (int e = 1; e <= extra; ++e) {
        // With m != 0 each round draws new paths. With m == 0 it gets the caller's list again, so
        // row i meets the same picture under another random augmentation. The drawn list can go at
        // the end of the round, as the loaded rows don't use it.
        loader_paths fresh(paths, n, m);
        all[e] = load_augmented(fresh.get(), n, s);
    }
    for (int i = 0; i < n; ++i) mix_row(all, i, use_mixup == 4 ? random_int(2, 3) : use_mixup, s.w, s.h);
    // Starts at 1: all[0] shares its rows with the caller's record, which is still in use.
    for (int e = 1; e <= extra; ++e) free_data(all[e]);
}

void show_augmented(const data &d, char **paths, int show_imgs, int w, int h) {
    for (int i = 0; i < d.X.rows; ++i) {
        char *stem = path_stem(paths[i]);
        // The row number keeps names apart within a batch; the random number does so, very likely,
        // between batches.
        std::string name = "aug_" + std::to_string(i) + "_" + stem + "_" +
                           std::to_string(static_cast<int>(random_u32_strong()));
        std::free(stem);
        // Borrows the row as its pixels, so it must not be passed to free_image: the batch still
        // owns them.
        image im{w, h, 3, d.X.vals[i]};
        save_image(im, name.c_str());
        std::string classes = "\n Classes: ";
        char entry[64];
        for (int j = 0; j < d.y.cols; ++j) {
            // Leaves out zeros and also the -1234 that fill_truth_hierarchy puts in groups without
            // a label.
            if (!(d.y.vals[i][j] > 0)) continue;
            std::snprintf(entry, sizeof entry, " %d (%f), ", j, static_cast<double>(d.y.vals[i][j]));
            classes += entry;
        }
        std::printf("%s \n", classes.c_str());
        if (show_imgs == 1) {
            show_image(im, name.c_str());
            wait_until_key_stub();
        }
    }
    std::printf(
        "\nYou use flag -show_imgs, so will be saved aug_...jpg images. Click on window and press ESC button \n");
}

}  // namespace

data load_classification_augmented(char **paths, int n, int m, char **labels, int k, tree *hierarchy, int use_flip,
                                   int min, int max, int w, int h, float angle, float aspect, float hue,
                                   float saturation, float exposure, int use_mixup, int use_blur, int show_imgs,
                                   float label_smooth_eps, int dontuse_opencv, int contrastive) {
    (void)use_blur;  // blurring needs the computer-vision back end, which this build has not
    // Done before any picture is read, so a mismatched tree stops the run at once. Without labels
    // the tree is not used and passes unchecked.
    refuse_label_tree(labels ? hierarchy : nullptr, k);
    // The values are matched by position, so they must keep the order in which augment_settings
    // declares its fields.
    const augment_settings s{labels, k,     hierarchy, use_flip, min,        max,        w,
                             h,      angle, aspect,    hue,      saturation, exposure,   label_smooth_eps,
                             dontuse_opencv, contrastive};
    // Must live until show_augmented has run, which takes file names from these paths; a drawn
    // list is released on return.
    loader_paths use(paths, n, m);
    data d = load_augmented(use.get(), n, s);
    // One draw decides for the whole batch, and none is made when use_mixup is 0. Mixing comes
    // before saving, so the saved pictures show the rows as they are returned.
    if (use_mixup && random_int(0, 1) == 1) mix_batches(&d, paths, n, m, use_mixup, s);
    if (show_imgs) show_augmented(d, use.get(), show_imgs, w, h);
    return d;
}
