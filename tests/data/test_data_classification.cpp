// Classification and tag batches: label rows found in paths (smoothed, through a class tree, unsupervised), tag
// files, the mixing modes' cuts and weights, and whole batches from pictures the tests write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/matrix.h"
#include "core/tree.h"
#include "data/data_classification.h"
#include "data/fixture_file.h"
#include "image_test_support.h"
#include "quillax/data.h"

namespace {
namespace qxt_data_test_data_classification {

using qx_test::Picture;
using qx_test::ScratchDir;
using qx_test::write_file;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The loaders take char ** lists, so literals need their const cast away. The result must only be
// read, since writing to a string literal is undefined behaviour.
char *text(const char *s) { return const_cast<char *>(s); }

// Copies the row, so EXPECT_EQ compares and prints whole vectors, and the copy stays valid after
// free_matrix.
std::vector<float> row(const matrix &m, int i) { return std::vector<float>(m.vals[i], m.vals[i] + m.cols); }

TEST(ClassificationLabels, ClassWordsInThePath) {
    // Words match as substrings, so catdog.jpg gets both labels. With eps .1 and two classes the
    // matching entry becomes 1 - .1 = .9 and the other gets .1 / (2 - 1) = .1. Exactly one match
    // prints nothing.
    char *words[] = {text("cat"), text("dog")};
    const struct {
        const char *path;
        int k;
        float eps;
        std::vector<float> expected;
        const char *printed;
    } cases[] = {
        {"pets/dog_12.jpg", 2, 0, {0, 1}, ""},
        {"pets/dog_12.jpg", 2, .1f, {.1f, .9f}, ""},
        {"pets/catdog.jpg", 2, 0, {1, 1},
         "Too many or too few labels: 2, pets/catdog.jpg\n\t label 0: cat  \n\t label 1: dog  \n"},
        {"pets/bird.jpg", 2, 0, {0, 0}, "Too many or too few labels: 0, pets/bird.jpg\n"},
        // One class: nothing to spread the smoothing over, so a non-matching path gets 0 (not 0.1 / 0).
        {"pets/bird.jpg", 1, .1f, {0}, "Too many or too few labels: 0, pets/bird.jpg\n"},
        {"pets/cat.jpg", 1, 0, {1}, ""},
    };
    for (const auto &c : cases) {
        // No case expects -5, so an entry that the call leaves unwritten fails the comparison.
        std::vector<float> truth(c.k, -5);
        CaptureStdout();
        fill_truth_labels_smoothed(c.path, words, c.k, truth.data(), c.eps);
        EXPECT_EQ(GetCapturedStdout(), c.printed) << c.path;
        EXPECT_EQ(truth, c.expected) << c.path << " eps " << c.eps;
    }
}

// Owns the tree for the length of a test; the destructor also runs when a failed ASSERT returns
// early. The temporary path string lives until read_tree has returned.
struct TreeFixture {
    tree *t;
    explicit TreeFixture(const std::string &lines) { t = read_tree(write_fixture("class_tree", lines).c_str()); }
    ~TreeFixture() { free_tree(t); }
};

// A line holds a name and its parent's index, -1 for the root. Labelling dog (node 1) also sets
// animal (node 0) to 1. A group without a label is filled with -1234: {1, 0, 0} labels the root's
// group but neither dog nor cat, so only the last two entries are masked.
TEST(ClassificationLabels, TreeMarksAncestorsAndMasksUnlabelledGroups) {
    TreeFixture tree("animal -1\ndog 0\ncat 0\n");  // groups {0} and {1, 2}
    const struct {
        std::vector<float> in, out;
    } cases[] = {
        {{0, 1, 0}, {1, 1, 0}},
        {{0, 0, 0}, {-1234, -1234, -1234}},
        {{1, 0, 0}, {1, -1234, -1234}},
        // smoothed rows have no zero, so every group counts as labelled
        {{.05f, .9f, .05f}, {1, .9f, .05f}},
    };
    for (const auto &c : cases) {
        std::vector<float> truth = c.in;
        fill_truth_hierarchy(truth.data(), 3, tree.t);
        EXPECT_EQ(truth, c.out);
    }
}

// EXPECT_EXIT runs its statement in a child process, so the exit doesn't end the test program, and
// matches the message against the child's stderr.
TEST(ClassificationLabelsDeathTest, TreeOfAnotherNodeCountIsRefused) {
    TreeFixture tree("animal -1\ndog 0\ncat 0\n");
    char *words[] = {text("animal"), text("dog")};
    char *paths[] = {text("dog.jpg")};
    EXPECT_EXIT(load_label_matrix(paths, 1, words, 2, tree.t, 0, 0), testing::ExitedWithCode(1),
                "the class tree has 3 nodes but the labels have 2 classes");
    // The same mismatch must also be refused through load_data. The exit has to come before that
    // call returns, because a death test whose statement returns is a failure.
    load_args args{};
    args.type = DATA_CLASSIFICATION_AUGMENTED;
    args.labels = words;
    args.classes = 2;
    args.hierarchy = tree.t;
    args.paths = paths;
    args.n = 1;
    args.threads = 2;
    EXPECT_EXIT(load_data(args), testing::ExitedWithCode(1), "the class tree has 3 nodes");
}

TEST(ClassificationLabels, UnsupervisedPseudoClassFollowsThePathText) {
    const int n = 2000, k = 1000;
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back("set/img_" + std::to_string(i) + ".jpg");
    std::vector<char *> paths;
    // Pointers are taken only once names is complete: a push_back that reallocates would move the
    // strings and leave earlier pointers dangling.
    for (auto &s : names) paths.push_back(s.data());
    // Null words select the pseudo-classes, and eps 0 keeps the marked entry at exactly 1, which
    // the search below relies on. If a row has no 1, std::find returns the end and cls equals k,
    // which the assertion rejects.
    matrix y = load_label_matrix(paths.data(), n, nullptr, k, nullptr, 0, 0);
    std::set<int> reached;
    for (int i = 0; i < n; ++i) {
        int cls = static_cast<int>(std::find(y.vals[i], y.vals[i] + k, 1.f) - y.vals[i]);
        ASSERT_LT(cls, k) << "one-hot row " << i;
        reached.insert(cls);
    }
    // addresses of aligned strings would reach only a fraction of the classes
    EXPECT_GT(reached.size(), 700u);
    // The copy has its own buffer, so a class derived from the address instead of the characters
    // would most likely differ here.
    std::string copy = names[7];
    char *again[] = {copy.data()};
    matrix y2 = load_label_matrix(again, 1, nullptr, k, nullptr, 0, 0);
    EXPECT_EQ(row(y2, 0), row(y, 7)) << "the same text in another string has the same pseudo-class";
    free_matrix(y);
    free_matrix(y2);
}

TEST(ClassificationLabels, ContrastivePairsShareAPath) {
    char *words[] = {text("cat"), text("dog")};
    char *paths[] = {text("cat.jpg"), text("dog.jpg")};
    // Four rows come from two paths: row i uses path i / 2, so the list needs only half as many
    // entries as there are rows.
    matrix y = load_label_matrix(paths, 4, words, 2, nullptr, 0, 1);
    EXPECT_EQ(row(y, 0), (std::vector<float>{1, 0}));
    EXPECT_EQ(row(y, 1), (std::vector<float>{1, 0}));
    EXPECT_EQ(row(y, 2), (std::vector<float>{0, 1}));
    EXPECT_EQ(row(y, 3), (std::vector<float>{0, 1}));
    free_matrix(y);
}

TEST(ClassificationLabels, TagFilesBesideThePictures) {
    ScratchDir dir;
    std::filesystem::create_directories("labels");
    std::filesystem::create_directories("labels2");
    // With 10 classes, 17 and -1 are out of range and set nothing, while 2 between them still
    // counts.
    write_file("labels/a.txt", "3 17 2 -1\n");
    write_file("labels2/b.txt", "9\n");
    write_file("labels/c.txt", "4 x 5\n");  // reading stops at the first non-number
    char *paths[] = {text("imgs/a_iconl.jpeg"), text("imgs/b_iconl.jpeg"), text("imgs/c_iconl.jpeg"),
                     text("imgs/none_iconl.jpeg")};
    CaptureStdout();
    matrix y = load_tag_matrix(paths, 4, 10);
    // Three of the four pictures have a tag file: b's is found in labels2, and c's counts although
    // its reading stops early. The picture without one keeps a row of zeros.
    EXPECT_EQ(GetCapturedStdout(), "3/4\n");
    std::vector<float> a(10, 0), b(10, 0), c(10, 0), none(10, 0);
    a[3] = a[2] = 1;
    b[9] = 1;
    c[4] = 1;
    EXPECT_EQ(row(y, 0), a);
    EXPECT_EQ(row(y, 1), b);
    EXPECT_EQ(row(y, 2), c);
    EXPECT_EQ(row(y, 3), none);
    free_matrix(y);
}

TEST(ClassificationMixing, CutmixRectangleStaysInsideAndBlendsByArea) {
    for (int draw = 0; draw < 500; ++draw) {
        cutmix_cut cut = draw_cutmix_cut(10, 10);
        ASSERT_GE(cut.w, 3);
        ASSERT_LE(cut.w, 8);
        ASSERT_GE(cut.x, 0);
        ASSERT_LE(cut.x, 9 - cut.w) << "never reaches the last column";
        ASSERT_LE(cut.y, 9 - cut.h);
    }
    std::vector<float> a(4 * 4 * 3, 0), b(4 * 4 * 3, 1), ya{1, 0}, yb{0, 1};
    // The cut covers columns 1 and 2 of row 2, in all three channels. That is 2 of 16 pixels, so
    // the second label weighs .125 and the first .875. Pixels and labels are blended in place into
    // the first pair.
    cutmix_row(a.data(), b.data(), ya.data(), yb.data(), 4, 4, 2, {1, 2, 2, 1});
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(a[x + 4 * (y + 4 * c)], (x >= 1 && x < 3 && y == 2) ? 1.f : 0.f) << x << "," << y;
    EXPECT_EQ(ya, (std::vector<float>{.875f, .125f}));
}

TEST(ClassificationMixing, MosaicQuadrantsAndWeights) {
    float s[4];
    // The cut is at column 4 and row 6. The weights are area shares: .4 * .6 = .24 top left, .6 *
    // .6 = .36 top right, .4 * .4 = .16 bottom left and .6 * .4 = .24 bottom right.
    mosaic_weights(10, 10, 4, 6, s);
    EXPECT_FLOAT_EQ(s[0], .24f);
    EXPECT_FLOAT_EQ(s[1], .36f);
    EXPECT_FLOAT_EQ(s[2], .16f);
    EXPECT_FLOAT_EQ(s[3], .24f);
    std::vector<float> px[4], lb[4];
    // Picture q holds the value q + 1 throughout and a one-hot label at q, so a pixel tells which
    // picture it came from and the mixed label equals the four weights.
    for (int q = 0; q < 4; ++q) {
        px[q].assign(10 * 10 * 3, static_cast<float>(q + 1));
        lb[q].assign(4, 0);
        lb[q][q] = 1;
    }
    float *const x[4] = {px[0].data(), px[1].data(), px[2].data(), px[3].data()};
    float *const y[4] = {lb[0].data(), lb[1].data(), lb[2].data(), lb[3].data()};
    // The result replaces the first picture and label. The pixels checked below lie on both sides
    // of the cut; the offsets 100 and 200 step to the second and third channel planes.
    mosaic_row(x, y, 10, 10, 4, 4, 6);
    EXPECT_EQ(px[0][3 + 10 * 5], 1);
    EXPECT_EQ(px[0][4 + 10 * 5], 2);
    EXPECT_EQ(px[0][3 + 10 * 6 + 200], 3);
    EXPECT_EQ(px[0][9 + 10 * 9 + 100], 4);
    EXPECT_THAT(lb[0], testing::Pointwise(testing::FloatEq(), std::vector<float>{.24f, .36f, .16f, .24f}));
}

// Pictures of one flat colour per class, written as PNG so that their values come back exactly.
std::vector<std::string> write_class_pictures(const std::vector<std::string> &names, int w, int h) {
    std::vector<std::string> written;
    for (std::size_t i = 0; i < names.size(); ++i) {
        Picture p(w, h, 3);
        // Values are whole 255ths, which an 8-bit PNG channel stores without loss; the second
        // picture cycles through 60, 80 and 100.
        for (int j = 0; j < w * h * 3; ++j) p.im.data[j] = static_cast<float>((i * 60 + j % 3 * 20) % 255) / 255;
        save_image_png(p, names[i].c_str());
        written.push_back(names[i] + ".png");
    }
    return written;
}

TEST(ClassificationBatch, PlainRowsAreTheScaledPicturesAndTheirLabels) {
    ScratchDir dir;
    auto files = write_class_pictures({"cat_1", "dog_2", "dog_3"}, 12, 8);
    std::vector<char *> paths;
    // These pointers refer into files, which must outlive the load and stay unchanged.
    for (auto &f : files) paths.push_back(f.data());
    char *words[] = {text("cat"), text("dog")};
    // The third argument, 0, makes the rows follow the path list in order; the comparison of row i
    // with paths[i] depends on that.
    data d = load_classification_data(paths.data(), 3, 0, words, 2, 6, 4);
    ASSERT_EQ(d.X.rows, 3);
    ASSERT_EQ(d.X.cols, 6 * 4 * 3);
    for (int i = 0; i < 3; ++i) {
        // The expected picture is loaded at the same 6 x 4 size, so exact equality can be asked
        // for.
        Picture expected(load_image_color(paths[i], 6, 4));
        EXPECT_EQ(row(d.X, i), std::vector<float>(expected.im.data, expected.im.data + d.X.cols)) << i;
    }
    EXPECT_EQ(row(d.y, 0), (std::vector<float>{1, 0}));
    EXPECT_EQ(row(d.y, 2), (std::vector<float>{0, 1}));
    free_data(d);
}

TEST(ClassificationBatch, EveryMixingCodeKeepsLabelRowsWhole) {
    ScratchDir dir;
    auto files = write_class_pictures({"a_0", "b_1", "c_2", "d_3"}, 16, 12);
    std::vector<char *> paths;
    for (auto &f : files) paths.push_back(f.data());
    // Each file name contains exactly one of these words, so an unmixed row sums to 1, and mixing
    // weights that add up to 1 keep that sum.
    char *words[] = {text("a_"), text("b_"), text("c_"), text("d_")};
    for (int mixup : {1, 2, 3, 4}) {
        bool mixed = false;
        for (int call = 0; call < 30; ++call) {
            data d = load_classification_augmented(paths.data(), 4, 4, words, 4, nullptr, 1, 8, 16, 10, 10, 5, 1.2f,
                                                   .1f, 1.5f, 1.5f, mixup, 0, 0, 0, 0, 0);
            ASSERT_EQ(d.X.cols, 10 * 10 * 3);
            for (int i = 0; i < 4; ++i) {
                float sum = 0;
                int nonzero = 0;
                for (float v : row(d.y, i)) sum += v, nonzero += v != 0;
                ASSERT_NEAR(sum, 1, 1e-5f) << "mixup " << mixup;
                // Blending two pictures of one class leaves a single nonzero entry, so one call
                // may show no mixing; the flag gathers evidence over 30 calls.
                mixed = mixed || nonzero > 1;
            }
            free_data(d);
        }
        EXPECT_TRUE(mixed) << "mixup " << mixup << " never mixed in 30 calls";
    }
}

TEST(ClassificationBatch, ContrastivePicturesComeInPairsAugmentedApart) {
    ScratchDir dir;
    Picture ramp(24, 24, 3);
    // Brightness rises from left to right, so different crops give different pixels, which a flat
    // picture would not show. The width of 24 makes j % 24 the column.
    for (int j = 0; j < 24 * 24 * 3; ++j) ramp.im.data[j] = static_cast<float>(j % 24) / 24;
    save_image_png(ramp, "cat");
    save_image_png(ramp, "dog");
    char *paths[] = {text("cat.png"), text("dog.png")};
    char *words[] = {text("cat"), text("dog")};
    data d = load_classification_augmented(paths, 4, 0, words, 2, nullptr, 1, 12, 24, 8, 8, 30, 1.3f, .1f, 1.5f,
                                           1.5f, 0, 0, 0, 0, 0, 1);
    EXPECT_EQ(row(d.y, 0), row(d.y, 1));
    EXPECT_EQ(row(d.y, 2), (std::vector<float>{0, 1}));
    EXPECT_NE(row(d.X, 0), row(d.X, 1)) << "each picture of a pair draws its own augmentation";
    free_data(d);
}

}  // namespace qxt_data_test_data_classification
}  // namespace
