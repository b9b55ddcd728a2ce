// Paired batches: comparison truths from two label files, super-resolution crops, writing truths from the
// "-label.png" companions, and character truths from file names.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "data/data_pairs.h"
#include "image_test_support.h"
#include "quillax/data.h"

namespace {
namespace qxt_data_test_data_pairs {

using qx_test::Picture;
using qx_test::ScratchDir;
using qx_test::write_file;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// These tests write small ramp pictures and label files into a scratch folder, run the
// paired-batch loaders on them and compare rows of d.X and d.y with values worked out by hand or
// with the same picture loaded directly. The loaders take char * paths, so text() casts the const
// off string literals, which holds only while nothing writes through the pointer. Each data record
// is released with free_data after its rows are compared. The character tests also capture stdout,
// because a character without a symbol is reported there.
char *text(const char *s) { return const_cast<char *>(s); }

// Entry j gets (7j mod 97) / 97 / 2 + offset: j = 1 gives about 0.036, and the largest value is
// 0.495 above the offset. Neighbouring entries differ, so a shifted picture fails the comparisons,
// and an offset of .4 still stays below 1.
void save_ramp(const char *stem, int w, int h, float offset) {
    Picture p(w, h, 3);
    for (int j = 0; j < w * h * 3; ++j) p.im.data[j] = static_cast<float>((j * 7) % 97) / 97 * .5f + offset;
    save_image_png(p, stem);
}

// For k = 5 the truth row holds two entries per class, at 2c for the first picture and 2c + 1 for
// the second. Scores 0.8 against 0.2 for class 3 put 1, 0 at entries 6 and 7; -1234 marks a class
// left undecided, as when both score 0.5.
TEST(CompareBatch, PairsOfPicturesAndTheirDecidedClasses) {
    ScratchDir dir;
    std::filesystem::create_directories("imgs");
    std::filesystem::create_directories("labels");
    const struct {
        const char *first, *second;
        std::vector<float> expected;  // 2 k entries
    } cases[] = {
        {"3 0.8\n", "3 0.2\n", {-1234, -1234, -1234, -1234, -1234, -1234, 1, 0, -1234, -1234}},
        {"3 0.2\n", "3 0.8\n0 0.9\n", {0, 1, -1234, -1234, -1234, -1234, 0, 1, -1234, -1234}},
        {"3 0.5\n", "3 0.5\n", std::vector<float>(10, -1234)},
        // the highest score of a class counts; classes outside 0 .. k - 1 and unreadable lines are skipped
        {"1 0.3\n1 0.7\n9 1\n-1 1\nx\n", "1 0.1\n", {-1234, -1234, 1, 0, -1234, -1234, -1234, -1234, -1234, -1234}},
        {"", "", std::vector<float>(10, -1234)},
    };
    for (const auto &c : cases) {
        save_ramp("imgs/a", 8, 8, 0);
        save_ramp("imgs/b", 8, 8, .4f);
        // The bytes stay PNG under a .jpg name, so the pictures load only if the reader goes by
        // content.
        std::filesystem::rename("imgs/a.png", "imgs/a.jpg");
        std::filesystem::rename("imgs/b.png", "imgs/b.jpg");
        write_file("labels/a.txt", c.first);
        write_file("labels/b.txt", c.second);
        char *paths[] = {text("imgs/a.jpg"), text("imgs/b.jpg")};
        data d = load_data_compare(1, paths, 0, 5, 4, 4);
        ASSERT_EQ(d.X.cols, 4 * 4 * 6);
        EXPECT_EQ(std::vector<float>(d.y.vals[0], d.y.vals[0] + 10), c.expected) << c.first << "|" << c.second;
        Picture a(load_image_color("imgs/a.jpg", 4, 4)), b(load_image_color("imgs/b.jpg", 4, 4));
        for (int j = 0; j < 48; ++j) {
            // Columns 0 to 47 are picture a (4 x 4 x 3), 48 to 95 picture b.
            ASSERT_EQ(d.X.vals[0][j], a.im.data[j]);
            ASSERT_EQ(d.X.vals[0][48 + j], b.im.data[j]);
        }
        free_data(d);
    }
}

TEST(SuperBatch, SmallPictureIsTheScaledDownCrop) {
    ScratchDir dir;
    save_ramp("big", 200, 150, 0);
    char *paths[] = {text("big.png")};
    data d = load_data_super(paths, 2, 1, 32, 32, 4);
    // 32 x 32 x 3 = 3072 inputs; at scale 4 the truth is 128 x 128 x 3 = 49152, a crop that fits
    // inside the 200 x 150 picture.
    ASSERT_EQ(d.X.cols, 3072);
    ASSERT_EQ(d.y.cols, 49152);
    for (int i = 0; i < 2; ++i) {
        // The struct borrows the truth row, which free_data releases below, so it must not be
        // freed on its own.
        image crop{128, 128, 3, d.y.vals[i]};
        Picture small(resize_image(crop, 32, 32));
        EXPECT_EQ(std::vector<float>(d.X.vals[i], d.X.vals[i] + 3072),
                  std::vector<float>(small.im.data, small.im.data + 3072));
    }
    free_data(d);
}

TEST(SuperBatchDeathTest, ScaleBelowOneIsRefused) {
    // No big.png is written here, so the scale has to be refused before the picture is opened.
    char *paths[] = {text("big.png")};
    EXPECT_EXIT(load_data_super(paths, 1, 0, 32, 32, 0), testing::ExitedWithCode(1), "scale 0");
}

TEST(WritingBatch, TruthIsTheGreyLabelCompanion) {
    ScratchDir dir;
    std::filesystem::create_directories("pictures");
    save_ramp("pictures/a", 10, 10, 0);
    Picture label(10, 10, 3);
    fill_image(label, .25f);
    // With one channel raised, this pixel's grey value is a mix of unequal channels, which a copy
    // of a single channel would not match.
    label.at(3, 3, 0) = 1;
    save_image_png(label, "pictures/a-label");
    char *paths[] = {text("pictures/a.png")};
    data d = load_writing_data(paths, 1, 0, 6, 6, 10, 10);
    ASSERT_EQ(d.y.cols, 100);
    // Read back from the PNG, not taken from label, so rounding on saving affects both sides
    // alike.
    Picture colour(load_image("pictures/a-label.png", 10, 10, 3));
    Picture grey(grayscale_image(colour));
    EXPECT_EQ(std::vector<float>(d.y.vals[0], d.y.vals[0] + 100),
              std::vector<float>(grey.im.data, grey.im.data + 100));
    EXPECT_EQ(d.X.cols, 6 * 6 * 3);
    free_data(d);
}

// Digits map to 0 to 9, letters to 10 upwards from a, and 36 fills the positions after the name's
// end. A longer name is cut at k; a character without a symbol leaves its position all zero.
TEST(CharacterTruth, SymbolsOfTheFileName) {
    const struct {
        const char *path;
        int k;
        std::vector<int> symbols;  // per position; -1 unmarked
        const char *printed;
    } cases[] = {
        {"dir/sub/ab3.png", 5, {10, 11, 3, 36, 36}, ""},
        {"abcdefg.png", 3, {10, 11, 12}, ""},
        {"a/.png", 2, {36, 36}, ""},
        {"x/aB.png", 3, {10, -1, 36}, "Bad B\n"},
    };
    for (const auto &c : cases) {
        std::vector<float> row(static_cast<std::size_t>(c.k) * QX_CHARACTER_SYMBOLS, 0);
        CaptureStdout();
        fill_truth_characters(c.path, c.k, row.data());
        EXPECT_EQ(GetCapturedStdout(), c.printed);
        for (int i = 0; i < c.k; ++i)
            for (int s = 0; s < QX_CHARACTER_SYMBOLS; ++s)
                EXPECT_EQ(row[i * QX_CHARACTER_SYMBOLS + s], s == c.symbols[i] ? 1 : 0) << c.path << " " << i;
    }
    std::vector<float> row(5 * QX_CHARACTER_SYMBOLS, 0);
    fill_truth_characters("ab3.png", 5, row.data());
    CaptureStdout();
    // Symbol 36 prints as a dot, so two unused positions give two dots.
    print_character_truth(row.data(), 5);
    EXPECT_EQ(GetCapturedStdout(), "ab3..\n");
}

TEST(CharacterBatch, AutoencoderTruthIsACopyOfEachPicture) {
    ScratchDir dir;
    save_ramp("a1", 9, 7, 0);
    save_ramp("b2", 9, 7, .3f);
    char *paths[] = {text("a1.png"), text("b2.png")};
    data d = load_characters_autoencode(paths, 2, 0, 5, 4);
    ASSERT_EQ(d.X.cols, 5 * 4 * 3);
    ASSERT_EQ(d.y.cols, d.X.cols);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(d.y.vals[i], d.X.vals[i]) << "rows of its own: the record releases each once";
        EXPECT_EQ(std::vector<float>(d.y.vals[i], d.y.vals[i] + 60),
                  std::vector<float>(d.X.vals[i], d.X.vals[i] + 60));
    }
    free_data(d);
    data c = load_characters_data(paths, 2, 0, 3, 5, 4);
    // b2 encodes as 11, then 2, then 36 for the unused third position.
    EXPECT_EQ(c.y.vals[1][0 * QX_CHARACTER_SYMBOLS + 11], 1);
    EXPECT_EQ(c.y.vals[1][1 * QX_CHARACTER_SYMBOLS + 2], 1);
    EXPECT_EQ(c.y.vals[1][2 * QX_CHARACTER_SYMBOLS + 36], 1);
    free_data(c);
}

}  // namespace qxt_data_test_data_pairs
}  // namespace
