// The Go board: packing, liberties, captures, suicide, the repetition test, the drawing, and record files (whole
// records only, moves off the board skipped and counted, an unopenable file fatal).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/go_board.h"
#include "core/random.h"
#include "test_network_util.h"

namespace {
namespace qxt_apps_test_go_board {

struct go_board_fixture {
    float cells[GO_POINTS] = {};
    float &at(int r, int c) { return cells[r * GO_SIZE + c]; }
};

int go_board_liberty(const float *board, int r, int c) {
    int *lib = calculate_liberties(board);
    const int n = lib[r * GO_SIZE + c];
    std::free(lib);
    return n;
}

// A record: row, column, the packed board, newline.
std::string go_board_record(int row, int col, const float *board) {
    std::string r(GO_RECORD_BYTES, '\0');
    r[0] = static_cast<char>(row);
    r[1] = static_cast<char>(col);
    board_to_string(&r[2], board);
    r[GO_RECORD_BYTES - 1] = '\n';
    return r;
}

TEST(GoBoard, PackingRestoresEveryBoardAndEmptyPacksToZeros) {
    go_board_fixture b;
    char packed[GO_PACKED_BYTES];
    board_to_string(packed, b.cells);
    EXPECT_EQ(std::string(packed, GO_PACKED_BYTES), std::string(GO_PACKED_BYTES, '\0'));
    qx_srand(5);
    for (float &v : b.cells) v = static_cast<float>(qx_rand() % 3 - 1);
    b.at(18, 18) = -1;  // cell 360, alone in the last byte
    board_to_string(packed, b.cells);
    EXPECT_EQ(static_cast<unsigned char>(packed[GO_PACKED_BYTES - 1]), 2u);
    float back[GO_POINTS];
    string_to_board(packed, back);
    EXPECT_EQ(0, std::memcmp(back, b.cells, sizeof back));
    flip_board(back);
    for (int i = 0; i < GO_POINTS; ++i) EXPECT_EQ(back[i], -b.cells[i]);
}

TEST(GoBoard, LibertiesCountDistinctEmptyNeighboursOfTheGroup) {
    go_board_fixture b;
    b.at(0, 0) = 1;                  // corner
    b.at(0, 8) = b.at(0, 9) = -1;    // two stones side by side on the top edge
    b.at(9, 9) = 1;                  // middle
    EXPECT_EQ(go_board_liberty(b.cells, 0, 0), 2);
    EXPECT_EQ(go_board_liberty(b.cells, 0, 8), 4);
    EXPECT_EQ(go_board_liberty(b.cells, 0, 9), 4);
    EXPECT_EQ(go_board_liberty(b.cells, 9, 9), 4);
    EXPECT_EQ(go_board_liberty(b.cells, 5, 5), 0);  // empty cells hold 0
}

TEST(GoBoard, CapturesRemoveTheOpponentGroupOnly) {
    go_board_fixture b;
    b.at(0, 0) = -1;
    b.at(0, 1) = 1;
    move_go(b.cells, 1, 1, 0);
    EXPECT_EQ(b.at(0, 0), 0);
    EXPECT_EQ(b.at(0, 1), 1);
    EXPECT_EQ(b.at(1, 0), 1);
}

TEST(GoBoard, SuicideUnlessTheMoveCaptures) {
    // Black at (0, 1) and (1, 0) around the corner: white there is suicide while both have liberties to spare.
    go_board_fixture b;
    b.at(0, 1) = b.at(1, 0) = 1;
    EXPECT_EQ(suicide_go(b.cells, -1, 0, 0), 1);
    EXPECT_EQ(suicide_go(b.cells, 1, 0, 0), 0);  // own stones with liberties
    // Black (0, 1) in atari (white at (0, 2) and (1, 1)): white's move at (0, 0) captures it.
    b.at(0, 2) = b.at(1, 1) = -1;
    EXPECT_EQ(suicide_go(b.cells, -1, 0, 0), 0);
}

TEST(GoBoard, KoRetakeIsRefusedAgainstThePositionBeforeTheCapture) {
    // A ko at (1, 1)/(1, 2): white captures black's (1, 2) by playing (1, 1); black retaking at (1, 2) would
    // recreate the position before white's move.
    go_board_fixture b;
    b.at(0, 1) = b.at(1, 0) = b.at(2, 1) = 1;    // black around (1, 1)
    b.at(0, 2) = b.at(2, 2) = b.at(1, 3) = -1;   // white around (1, 2)
    b.at(1, 2) = 1;
    char before_capture[GO_PACKED_BYTES];
    board_to_string(before_capture, b.cells);
    move_go(b.cells, -1, 1, 1);
    ASSERT_EQ(b.at(1, 2), 0) << "white's move captures";
    EXPECT_EQ(makes_safe_move(b.cells, before_capture, 1, 1, 2), 0);
    char other[GO_PACKED_BYTES] = {};
    EXPECT_EQ(makes_safe_move(b.cells, other, 1, 1, 2), 1);
    EXPECT_EQ(makes_safe_move(b.cells, other, 1, 1, 1), 0) << "occupied";
    EXPECT_EQ(b.at(1, 1), -1) << "the board is left as it was";
    EXPECT_EQ(b.at(1, 2), 0);
}

TEST(GoBoard, DrawingShowsThePlayersStonesAsXAndSkipsTheLetterI) {
    go_board_fixture b;
    b.at(0, 0) = -1;  // white
    b.at(0, 1) = 1;   // black
    const int candidates[5] = {2, 3, -1, -1, -1};
    testing::internal::CaptureStderr();
    print_board(b.cells, -1, candidates);
    const std::string drawn = testing::internal::GetCapturedStderr();
    EXPECT_NE(drawn.find("A B C D E F G H J K L M N O P Q R S T"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("\n19 X O 1 2  "), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("\n 1   "), std::string::npos) << drawn;
}

TEST(GoRecords, WholeRecordsOnlyAndMovesOffTheBoardSkipped) {
    go_board_fixture b;
    b.at(3, 3) = 1;
    const struct {
        const char *name;
        std::string bytes;
        int records;
    } rows[] = {
        {"190 bytes", go_board_record(4, 4, b.cells) + go_board_record(5, 5, b.cells) + "xx", 2},
        {"rows and columns outside 0..18",
         go_board_record(19, 0, b.cells) + go_board_record(0, -1, b.cells) + go_board_record(18, 18, b.cells), 1},
        {"empty", "", 0},
    };
    for (const auto &r : rows) {
        const std::string path = qxtest::write_file("go_records.bin", r.bytes);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        go_records records = load_go_moves(path.c_str());
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(records.n, r.records) << r.name;
        EXPECT_EQ(out, std::to_string(r.records) + "\n") << r.name;
        for (int i = 0; i < records.n; ++i) EXPECT_TRUE(go_record_on_board(records.data[i])) << r.name;
        if (records.n == 1) {
            EXPECT_NE(err.find("2 records with a move off the board skipped"), std::string::npos) << err;
        }
        free_go_records(records);
    }
}

// A byte added or lost shifts every later record: the first record whose newline is not where the format puts it
// stops the read, named, instead of a file of records read from the wrong bytes.
TEST(GoRecordsDeathTest, AFileOutOfStepIsRefusedAtTheFirstShiftedRecord) {
    go_board_fixture b;
    b.at(3, 3) = 1;
    std::string ten;
    for (int k = 0; k < 10; ++k) ten += go_board_record(k, k, b.cells);
    const std::string more = go_board_record(4, 4, b.cells) + go_board_record(5, 5, b.cells);
    std::string lost = ten + more;
    lost.erase(10 * GO_RECORD_BYTES + 40, 1);
    const struct {
        const char *name;
        std::string bytes, message;
    } rows[] = {
        {"a byte inserted after record 10", ten + "x" + more, "record 11 \\(bytes 940 to 1033\\)"},
        {"a byte lost inside record 11", lost, "record 11 \\(bytes 940 to 1033\\)"},
        {"no records at all", std::string(200, 'a'), "record 1 \\(bytes 0 to 93\\)"},
    };
    for (const auto &r : rows) {
        const std::string path = qxtest::write_file("go_out_of_step.bin", r.bytes);
        EXPECT_EXIT(load_go_moves(path.c_str()), testing::ExitedWithCode(1),
                    "go_out_of_step.bin: " + r.message + " does not end in the newline of a game record: the file is "
                    "out of step")
            << r.name;
    }
}

TEST(GoRecordsDeathTest, UnopenableFileIsFatal) {
    EXPECT_EXIT(load_go_moves("/nonexistent/go.train"), testing::ExitedWithCode(1), "Couldn't open file");
}

}  // namespace qxt_apps_test_go_board
}  // namespace
