// Whole data sets: CIFAR-10 batch files, categorical CSV tables and Go position files, built by the tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "data/data_sets.h"
#include "data/fixture_file.h"
#include "image_test_support.h"
#include "quillax/data.h"

namespace {
namespace qxt_data_test_data_sets {

using qx_test::ScratchDir;
using qx_test::write_file;

// Input files are generated in code, loaded and compared by row, so the expected numbers follow
// from the bytes written. row() copies a matrix row into a vector so that whole rows can be
// compared at once. cifar_bytes() and board_with() vary the content with the record's position,
// which lets the tests check chosen records near the start and at the end of a long file. The
// death tests run a loader in a child process and match its exit code and message, so a refusal
// does not end the test program.
std::vector<float> row(const matrix &m, int i) { return std::vector<float>(m.vals[i], m.vals[i] + m.cols); }

// Record 0: class 3, every byte 255; record 1: class 12 (none), bytes 0; the rest class 9, bytes 51.
std::string cifar_bytes(int records) {
    std::string bytes;
    for (int i = 0; i < records; ++i) {
        unsigned char cls = i == 0 ? 3 : i == 1 ? 12 : 9;
        unsigned char value = i == 0 ? 255 : i == 1 ? 0 : 51;
        bytes.push_back(static_cast<char>(cls));
        // The class byte comes first and its pixels follow, so a record is QX_CIFAR_PIXELS + 1
        // bytes long.
        bytes.append(QX_CIFAR_PIXELS, static_cast<char>(value));
    }
    return bytes;
}

TEST(CifarBatch, RecordsMapOntoRows) {
    std::string path = write_fixture("cifar.bin", cifar_bytes(QX_CIFAR_RECORDS));
    data d = load_cifar10_batch(path.c_str());
    ASSERT_EQ(d.X.rows, QX_CIFAR_RECORDS);
    EXPECT_EQ(row(d.X, 0), std::vector<float>(QX_CIFAR_PIXELS, 1));
    EXPECT_EQ(row(d.y, 0), (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(row(d.y, 1), std::vector<float>(10, 0)) << "a class byte above 9 marks no class";
    // The last pixel of the last record is 51 / 255 = 0.2, which shows both the scaling and that
    // the file was read to its end.
    EXPECT_FLOAT_EQ(d.X.vals[9999][3071], .2f);
    EXPECT_EQ(d.y.vals[9999][9], 1);
    free_data(d);
}

TEST(CifarBatch, AllFiveBatchesAreSmoothed) {
    ScratchDir dir;
    std::filesystem::create_directories("data/cifar/cifar-10-batches-bin");
    // One file stands in for all five batches through links, so rows repeat after
    // QX_CIFAR_RECORDS.
    write_file("batch.bin", cifar_bytes(QX_CIFAR_RECORDS));
    for (int b = 1; b <= 5; ++b)
        std::filesystem::create_symlink(dir.path("batch.bin"),
                                        "data/cifar/cifar-10-batches-bin/data_batch_" + std::to_string(b) + ".bin");
    data d = load_cifar10_all();
    ASSERT_EQ(d.X.rows, 5 * QX_CIFAR_RECORDS);
    // Rows 0 and 40000 are record 0 of the first and the fifth batch, both class 3. Smoothing maps
    // a mark m to 0.9 m + 0.01, so 1 becomes 0.91 and 0 becomes 0.01, while the pixels keep their
    // 255 / 255 = 1.
    for (int r : {0, 40000}) {
        EXPECT_FLOAT_EQ(d.y.vals[r][3], .91f);
        EXPECT_FLOAT_EQ(d.y.vals[r][0], .01f);
        EXPECT_EQ(d.X.vals[r][100], 1);
    }
    free_data(d);
}

TEST(CifarBatchDeathTest, ShortOrMissingFilesEndTheRun) {
    std::string bytes = cifar_bytes(QX_CIFAR_RECORDS);
    // Ten bytes less cut into the last record and leave the 9999 before it whole; records are
    // counted from 0, hence 9999 in the message.
    std::string cut = write_fixture("cifar_cut.bin", bytes.substr(0, bytes.size() - 10));
    EXPECT_EXIT(load_cifar10_batch(cut.c_str()), testing::ExitedWithCode(1),
                "cifar_cut.bin: record 9999 of 10000 is cut short");
    std::string empty = write_fixture("cifar_empty.bin", "");
    EXPECT_EXIT(load_cifar10_batch(empty.c_str()), testing::ExitedWithCode(1), "record 0 of 10000 is cut short");
    EXPECT_EXIT(load_cifar10_batch("no/such/batch.bin"), testing::ExitedWithCode(1), "Couldn't open file");
}

// Column 1 is taken out of the inputs and becomes the truth: 9,2,10,11 gives the inputs 9, 10, 11
// and class 2 of 3, which is 0, 0, 1.
TEST(CsvSet, ClassColumnBecomesOneHotRows) {
    std::string path = write_fixture("table.csv", "1,0,2,3\n5,1,6,7\n9,2,10,11\n");
    data d = load_csv_categorical(path.c_str(), 1, 3);
    ASSERT_EQ(d.X.cols, 3);
    EXPECT_EQ(row(d.X, 0), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(row(d.X, 2), (std::vector<float>{9, 10, 11}));
    EXPECT_EQ(row(d.y, 0), (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(row(d.y, 2), (std::vector<float>{0, 0, 1}));
    free_data(d);
}

TEST(CsvSetDeathTest, ColumnsAndClassesOutsideTheTableAreRefused) {
    std::string path = write_fixture("table_bad.csv", "1,0,2,3\n5,4,6,7\n");
    // 4 is the first column past the end of this four-column table.
    for (int column : {4, -1})
        EXPECT_EXIT(load_csv_categorical(path.c_str(), column, 3), testing::ExitedWithCode(1),
                    "the class column " + std::to_string(column) + " lies outside the table's columns 0 .. 3");
    EXPECT_EXIT(load_csv_categorical(path.c_str(), 1, 3), testing::ExitedWithCode(1),
                "label 4 of row 1 is not in 0..2");
}

// at must be below QX_GO_POINTS. A '0' loads as 0, a '1' as 1 and a '2' as -1.
std::string board_with(int at, char c) {
    std::string board(QX_GO_POINTS, '0');
    board[at] = c;
    return board;
}

// A record is a move line and a board line. Move 3 4 is point 3 * 19 + 4 = 61, where the truth row
// gets its 1. The off-board move 19 0 keeps its row, with a truth of zeros.
TEST(GoSet, MovesAndBoards) {
    std::string board = board_with(61, '1');
    board[62] = '2';
    std::string text = "3 4\n" + board + "\n" +       // the worked record
                       "19 0\n" + board_with(0, '1') + "\n" +  // a move off the board marks nothing
                       "0 0\n12\n" +                           // a short board: the rest are 0
                       "5 5\n";                                // a move without a board ends the set
    data d = load_go_dataset(write_fixture("go.txt", text).c_str());
    ASSERT_EQ(d.X.rows, 3);
    ASSERT_EQ(d.X.cols, QX_GO_POINTS);
    EXPECT_EQ(d.y.vals[0][61], 1);
    EXPECT_EQ(d.X.vals[0][61], 1);
    EXPECT_EQ(d.X.vals[0][62], -1);
    EXPECT_EQ(row(d.y, 1), std::vector<float>(QX_GO_POINTS, 0));
    EXPECT_EQ(d.X.vals[2][0], 1);
    EXPECT_EQ(d.X.vals[2][1], -1);
    EXPECT_EQ(d.X.vals[2][2], 0);
    EXPECT_EQ(d.y.vals[2][0], 1);
    free_data(d);
}

TEST(GoSet, GrowsPastItsFirstCapacity) {
    std::string text;
    for (int i = 0; i < 2500; ++i) text += std::to_string(i % 19) + " 0\n" + board_with(i % 361, '2') + "\n";
    data d = load_go_dataset(write_fixture("go_long.txt", text).c_str());
    // Inputs and truth have to grow together, so both must report all 2500 rows.
    ASSERT_EQ(d.X.rows, 2500);
    ASSERT_EQ(d.y.rows, 2500);
    // In the last row the stone is at 2499 % 361 = 333, and the move 2499 % 19 = 10, 0 is point
    // 190.
    EXPECT_EQ(d.X.vals[2499][2499 % 361], -1);
    EXPECT_EQ(d.y.vals[2499][19 * (2499 % 19)], 1);
    free_data(d);
}

TEST(GoSetDeathTest, MissingFileEndsTheRunBeforeAnythingIsReserved) {
    EXPECT_EXIT(load_go_dataset("no/such/go.txt"), testing::ExitedWithCode(1), "Couldn't open file");
}

}  // namespace qxt_data_test_data_sets
}  // namespace
