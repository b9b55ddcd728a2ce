// Matrices, CSV text and k-means.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/matrix.h"
#include "core/random.h"

namespace {
namespace qxt_core_test_matrix {

namespace fs = std::filesystem;

// Builds small matrices, CSV files and k-means inputs whose results can be worked out by hand, and
// compares them with what the core code returns or prints. CSV tests use the fixture: SetUp makes
// a directory, write() puts text in it and returns the path for csv_to_matrix, and TearDown
// removes the directory. The other tests start from from_rows and compare through row(). A matrix
// is a plain struct over heap rows, so tests release theirs by hand. Tests that draw random
// numbers call qx_srand first, so that a run can be repeated.
struct TempDir : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        // The process id keeps test programs running at the same time apart, and the test name
        // does so within one program. The name comes without its suite.
        dir = fs::temp_directory_path() /
              ("qx_matrix_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string write(const std::string &name, const std::string &text) {
        std::string path = (dir / name).string();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a caller opens the path. Binary mode keeps "\r\n" exactly as given.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

// The column count comes from rows[0], so there must be at least one row, and no row may be
// shorter than the first. The caller frees the result.
matrix from_rows(const std::vector<std::vector<float>> &rows) {
    matrix m = make_matrix(static_cast<int>(rows.size()), static_cast<int>(rows[0].size()));
    for (int i = 0; i < m.rows; ++i)
        for (int j = 0; j < m.cols; ++j) m.vals[i][j] = rows[i][j];
    return m;
}

// The values are copied, so the vector outlives the matrix. NaN never equals itself, which is why
// NaN cells are tested one by one and not through this.
std::vector<float> row(const matrix &m, int i) { return std::vector<float>(m.vals[i], m.vals[i] + m.cols); }

// Comparing bytes tells -0.0 from 0.0, which == treats as equal.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

using Csv = TempDir;

TEST_F(Csv, FieldsMissingMalformedAndExtra) {
    // The first line sets three columns. In "4,,x" both the empty field and the malformed one
    // become NaN, while "7,8" lacks its third field and gets 0.
    std::string path = write("a.csv", "1,2,3\n4,,x\n7,8\n9,10,11,12,13\n");
    matrix m = csv_to_matrix(path.c_str());
    ASSERT_EQ(m.rows, 4);
    ASSERT_EQ(m.cols, 3);
    EXPECT_EQ(row(m, 0), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(m.vals[1][0], 4.0f);
    EXPECT_TRUE(std::isnan(m.vals[1][1]));
    EXPECT_TRUE(std::isnan(m.vals[1][2]));
    EXPECT_EQ(row(m, 2), (std::vector<float>{7, 8, 0}));
    EXPECT_EQ(row(m, 3), (std::vector<float>{9, 10, 11}));  // extra fields ignored, nothing written past the row
    free_matrix(m);
}

TEST(ParseFields, BlanksCarriageReturnAndNumberForms) {
    struct Case {
        const char *line;
        float expected;  // NaN: expect NaN
    };
    // A blank may lead but not trail, and one carriage return at the end is dropped but not two.
    // An empty line still holds one empty field, hence NaN and not 0 in f[0].
    const Case cases[] = {
        {" 2.5", 2.5f}, {"2.5 ", NAN}, {"2.5\r", 2.5f}, {"2.5\r\r", NAN}, {"1e3", 1000.0f},
        {"-inf", -INFINITY}, {"", NAN},  {"abc", NAN},   {"0x10", 16.0f},
    };
    for (const auto &c : cases) {
        std::string text = c.line;
        // The parser gets a writable copy with its own NUL, so the case text stays intact for the
        // failure message whatever happens to the buffer.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        float *f = parse_fields(buf.data(), 2);
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(f[0])) << '"' << c.line << '"';
        else
            EXPECT_EQ(f[0], c.expected) << '"' << c.line << '"';
        EXPECT_EQ(f[1], 0.0f);  // fewer fields than asked: zeros
        std::free(f);
    }
}

TEST_F(Csv, ManyLinesCrlfAndNoFinalLineEnd) {
    std::string text;
    // The carriage return lands in the last field of each line, so column 1 checks that it does
    // not spoil the number.
    for (int i = 0; i < 1500; ++i) text += std::to_string(i) + "," + std::to_string(-i) + "\r\n";
    // Row 1501 has no line end and must still be counted.
    text += "1500,-1500";
    // The path returned by write() is a temporary that lives until the whole statement ends, so
    // c_str() stays valid during the read.
    matrix m = csv_to_matrix(write("big.csv", text).c_str());
    ASSERT_EQ(m.rows, 1501);
    for (int i = 0; i < m.rows; ++i) {
        // Whole numbers this small are exact in a float, so plain equality is enough.
        ASSERT_EQ(m.vals[i][0], static_cast<float>(i));
        ASSERT_EQ(m.vals[i][1], static_cast<float>(-i));
    }
    free_matrix(m);
}

TEST_F(Csv, EmptyFileGivesNoRows) {
    matrix m = csv_to_matrix(write("empty.csv", "").c_str());
    EXPECT_EQ(m.rows, 0);
    free_matrix(m);
}

TEST_F(Csv, WriteThenReadIsBitExact) {
    // The values strain the text form: 0.1f has no short exact decimal, -3.4e38f is near the float
    // limit, 1.4e-45f is the smallest denormal, and -0.0f must keep its sign.
    matrix m = from_rows({{0.5f, 2}, {0.1f, -3.4e38f}, {1e-30f, 1.4e-45f}, {-0.0f, 123456.789f}});
    ::testing::internal::CaptureStdout();
    matrix_to_csv(m);
    std::string text = ::testing::internal::GetCapturedStdout();
    // The inner find gives the first line end and the outer one the second, so exactly two lines
    // are compared. They show 17 significant digits at most, with trailing zeros dropped.
    EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
              "0.5,2\n0.10000000149011612,-3.3999999521443642e+38\n");
    matrix back = csv_to_matrix(write("rt.csv", text).c_str());
    ASSERT_EQ(back.rows, m.rows);
    ASSERT_EQ(back.cols, m.cols);
    for (int i = 0; i < m.rows; ++i)
        for (int j = 0; j < m.cols; ++j) EXPECT_TRUE(same_bits(back.vals[i][j], m.vals[i][j])) << i << "," << j;
    free_matrix(m);
    free_matrix(back);
}

using CsvDeathTest = TempDir;

TEST_F(CsvDeathTest, MissingFileIsFatal) {
    std::string path = (dir / "missing.csv").string();
    // The call runs in a child process, which must exit with code 1. The pattern is matched
    // against its standard error, and ".*" covers the directory.
    EXPECT_EXIT(csv_to_matrix(path.c_str()), ::testing::ExitedWithCode(1), "^Couldn't open file: .*missing.csv\n");
}

TEST(Matrix, ResizeKeepsGrowsWithZerosAndShrinks) {
    matrix m = from_rows({{1, 2}, {3, 4}});
    // Asking for the current row count must hand back the same row array. The pointer is compared
    // only before the size really changes.
    float **before = m.vals;
    m = resize_matrix(m, 2);
    EXPECT_EQ(m.vals, before);
    m = resize_matrix(m, 4);
    ASSERT_EQ(m.rows, 4);
    EXPECT_EQ(row(m, 1), (std::vector<float>{3, 4}));
    EXPECT_EQ(row(m, 3), (std::vector<float>{0, 0}));
    m = resize_matrix(m, 1);
    ASSERT_EQ(m.rows, 1);
    EXPECT_EQ(row(m, 0), (std::vector<float>{1, 2}));
    m = resize_matrix(m, 0);  // to nothing, and back
    EXPECT_EQ(m.rows, 0);
    // The column count survives zero rows: the regrown row has two cells, and they are zeros, not
    // the old 1 and 2.
    m = resize_matrix(m, 1);
    EXPECT_EQ(row(m, 0), (std::vector<float>{0, 0}));
    free_matrix(m);
}

TEST(Matrix, PopScaleAddCopy) {
    matrix m = from_rows({{1, 2, 3}, {4, 5, 6}});
    // The removed column comes back as a heap array with one float per row, which the caller
    // frees. What stays in m is {2, 3} and {5, 6}.
    float *col = pop_column(&m, 0);
    EXPECT_EQ(col[0], 1.0f);
    EXPECT_EQ(col[1], 4.0f);
    std::free(col);
    EXPECT_EQ(m.cols, 2);
    EXPECT_EQ(row(m, 1), (std::vector<float>{5, 6}));
    scale_matrix(m, 2);
    matrix ones = from_rows({{1, 1}, {1, 1}});
    // The first matrix is added into the second. After scaling, m is {4, 6}, {10, 12}, so adding
    // ones gives {5, 7}, {11, 13}.
    matrix_add_matrix(ones, m);
    EXPECT_EQ(row(m, 0), (std::vector<float>{5, 7}));
    EXPECT_EQ(row(m, 1), (std::vector<float>{11, 13}));
    copy_float_row(m.vals[1], ones.vals[0], 2);
    EXPECT_EQ(row(ones, 0), (std::vector<float>{11, 13}));
    free_matrix(m);
    free_matrix(ones);
}

TEST(Matrix, HoldOutMovesRowsWithoutCopying) {
    matrix m = from_rows({{0}, {1}, {2}, {3}, {4}});
    // The row pointers are noted before the split, so that moved rows can be told from copied
    // ones.
    std::vector<float *> rows(m.vals, m.vals + 5);
    qx_srand(3);
    matrix h = hold_out_matrix(&m, 2);
    ASSERT_EQ(h.rows, 2);
    ASSERT_EQ(m.rows, 3);
    std::vector<float *> after(m.vals, m.vals + 3);
    after.insert(after.end(), h.vals, h.vals + 2);
    // Which rows are held out depends on the random draw, so both pointer lists are sorted before
    // they are compared.
    std::sort(after.begin(), after.end());
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(after, rows);  // the same row blocks, each in exactly one matrix
    matrix all = hold_out_matrix(&m, 3);
    EXPECT_EQ(m.rows, 0);
    free_matrix(h);
    free_matrix(all);
    // The rows now belong to h and all, which have freed them. Only m's own pointer array is left.
    std::free(m.vals);
}

TEST(Matrix, TopKAccuracySkipsClassesBeyondTheColumns) {
    matrix truth = from_rows({{0, 1, 0}, {1, 0, 0}, {0, 0, NAN}});
    matrix guess = from_rows({{0.1f, 0.7f, 0.2f}, {0.1f, 0.5f, 0.4f}, {0.9f, 0.05f, 0.05f}});
    // Row 0 hits with its first guess. Row 1 ranks columns 1, 2, 0 and its truth is column 0, so
    // it needs three guesses. With k of 1 or 2 only one row in three counts.
    EXPECT_FLOAT_EQ(matrix_topk_accuracy(truth, guess, 1), 1.0f / 3);
    EXPECT_FLOAT_EQ(matrix_topk_accuracy(truth, guess, 2), 1.0f / 3);
    // Row 2's third guess (tie at 0.05, taken after column 1) hits a NaN truth, which counts as non-zero.
    EXPECT_FLOAT_EQ(matrix_topk_accuracy(truth, guess, 3), 1.0f);
    // A k above the three columns gives the same result as k = 3.
    EXPECT_FLOAT_EQ(matrix_topk_accuracy(truth, guess, 5), 1.0f);
    free_matrix(truth);
    free_matrix(guess);
}

TEST(Matrix, PrintFramedTable) {
    matrix m = from_rows({{1.5f}, {-2}});
    ::testing::internal::CaptureStdout();
    // Numbers are right-aligned with seven decimals. The minus sign takes the place of one blank,
    // so the right-hand bars stay in line.
    print_matrix(m);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "2 X 1 Matrix:\n"
              " __               __ \n"
              "|                   |\n"
              "|        1.5000000  |\n"
              "|       -2.0000000  |\n"
              "|__               __|\n");
    free_matrix(m);
}

using MatrixDeathTest = ::testing::Test;

TEST_F(MatrixDeathTest, ShapeAndCountChecksAreFatal) {
    matrix a = from_rows({{1, 2}}), b = from_rows({{1, 2, 3}}), two = from_rows({{1, 1}, {2, 2}});
    // The line number is matched as a pattern, so edits to the source file do not break the test.
    EXPECT_EXIT(matrix_add_matrix(a, b), ::testing::ExitedWithCode(1),
                "src/matrix, matrix_add_matrix, line #[0-9]+\nfrom.rows == to.rows && from.cols == to.cols");
    EXPECT_EXIT(hold_out_matrix(&two, 3), ::testing::ExitedWithCode(1),
                "hold_out_matrix: rows to hold out: 3, but the matrix has only 2 rows");
    EXPECT_EXIT(do_kmeans(two, 3), ::testing::ExitedWithCode(1),
                "do_kmeans: cluster count 3, but the matrix has only 2 rows");
    EXPECT_EXIT(do_kmeans(two, 0), ::testing::ExitedWithCode(1), "do_kmeans: cluster count 0");
    matrix narrow = from_rows({{1}, {2}});
    EXPECT_EXIT(do_kmeans(narrow, 1), ::testing::ExitedWithCode(1), "need a width and a height");
    // The fatal calls ran in child processes, so these matrices are still whole here and must be
    // freed.
    free_matrix(a);
    free_matrix(b);
    free_matrix(two);
    free_matrix(narrow);
}

TEST(KMeans, DistanceAndClosestCentre) {
    const float p[] = {2, 3}, c[] = {3, 2};
    // The overlap is 2 x 2 = 4 and the union 6 + 6 - 4 = 8, so the distance is 1 - 4/8 = 0.5.
    EXPECT_EQ(iou_distance_wh(p, c), 0.5f);
    EXPECT_EQ(iou_distance_wh(p, p), 0.0f);
    matrix centers = from_rows({{3, 2}, {2, 3}, {3, 2}});
    const float q[] = {3, 3};
    // A 3 x 3 box shares 6 of 9 with each of the three centres, so all of them tie.
    EXPECT_EQ(closest_center(q, centers), 0);  // equal distances: the lower index
    EXPECT_EQ(closest_center(p, centers), 1);
    EXPECT_FLOAT_EQ(nearest_center_distance(q, centers), 1 - 6.0f / 9);
    free_matrix(centers);
}

TEST(KMeans, SampleIsAPermutation) {
    qx_srand(11);
    int *s = sample(20);
    std::vector<int> v(s, s + 20);
    std::free(s);
    std::sort(v.begin(), v.end());
    // Once sorted, entry i must equal i, which proves that each of 0 to 19 occurs exactly once.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(v[i], i);
}

// Collects what do_kmeans prints, so that tests can check the iteration count. The caller releases
// the model with free_model.
kmeans_model run_kmeans(matrix data, int k, std::string *printed) {
    ::testing::internal::CaptureStdout();
    kmeans_model model = do_kmeans(data, k);
    *printed = ::testing::internal::GetCapturedStdout();
    return model;
}

// The data matrix is not freed here. Tests free it separately, which works only because the
// centres have rows of their own.
void free_model(kmeans_model m) {
    std::free(m.assignments);
    free_matrix(m.centers);
}

TEST(KMeans, OneClusterIsTheColumnMeans) {
    matrix data = from_rows({{1, 2}, {3, 4}, {5, 9}});
    std::string out;
    kmeans_model model = run_kmeans(data, 1, &out);
    // With one centre no row can change its assignment, so the count stays 0. The centre is still
    // the mean, (1+3+5)/3 = 3 and (2+4+9)/3 = 5, which is none of the rows.
    EXPECT_EQ(out, "\n iterations = 0 \n");
    EXPECT_EQ(row(model.centers, 0), (std::vector<float>{3, 5}));
    free_model(model);
    free_matrix(data);
}

TEST(KMeans, IdenticalRowsStayWithTheFirstCentre) {
    matrix data = from_rows({{2, 2}, {2, 2}});
    std::string out;
    kmeans_model model = run_kmeans(data, 2, &out);
    EXPECT_EQ(out, "\n iterations = 0 \n");
    // Both rows are equally far from both centres, and a tie goes to the lower index, so centre 1
    // gets no rows.
    EXPECT_EQ(model.assignments[0], 0);
    EXPECT_EQ(model.assignments[1], 0);
    free_model(model);
    free_matrix(data);
}

TEST(KMeans, TwoGroupsSettleAfterOneUpdate) {
    matrix data = from_rows({{1, 1}, {1, 1}, {10, 10}, {10, 10}});
    // Find a seed whose permutation starts with a small row, then a large one.
    unsigned seed = 1;
    for (;; ++seed) {
        qx_srand(seed);
        int *s = sample(4);
        // Rows 0 and 1 are small, 2 and 3 large. A start with one of each, small first, fixes
        // which centre ends up as number 0.
        bool wanted = s[0] < 2 && s[1] >= 2;
        std::free(s);
        if (wanted) break;
    }
    // The trial draw moved the generator on, so it is seeded again to make do_kmeans draw the same
    // permutation.
    qx_srand(seed);
    std::string out;
    kmeans_model model = run_kmeans(data, 2, &out);
    EXPECT_EQ(out, "\n iterations = 1 \n");
    EXPECT_EQ(row(model.centers, 0), (std::vector<float>{1, 1}));
    EXPECT_EQ(row(model.centers, 1), (std::vector<float>{10, 10}));
    EXPECT_EQ(std::vector<int>(model.assignments, model.assignments + 4), (std::vector<int>{0, 0, 1, 1}));
    free_model(model);
    free_matrix(data);
}

TEST(KMeans, StarvedCentreAndZeroMeansKeepTheirValues) {
    matrix data = from_rows({{2, -1}, {4, 1}});
    matrix centers = from_rows({{7, 8}, {5, 6}});
    const int assignments[] = {0, 0};
    // centers is passed by value, but the copy points to the same rows, so the new means show up
    // here. Both data rows belong to centre 0, whose column 0 becomes (2+4)/2 = 3.
    kmeans_maximization(data, assignments, centers);
    EXPECT_EQ(row(centers, 0), (std::vector<float>{3, 8}));  // the mean 0 of column 1 keeps 8
    EXPECT_EQ(row(centers, 1), (std::vector<float>{5, 6}));  // no rows: unchanged
    free_matrix(data);
    free_matrix(centers);
}

}  // namespace qxt_core_test_matrix
}  // namespace
