// Batch services: slices share rows, staged copies keep row order, random rows come from the strong source.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "data/data_batch.h"
#include "core/matrix.h"
#include "core/random.h"

namespace {
namespace qxt_data_test_data_batch {

// A data record of `rows` rows: X row r holds (r, r + 0.5), y row r holds (-r).
struct Batch {
    // These vectors own the numbers; xp and yp hold one pointer per row, and d merely borrows
    // those tables. A record from here therefore must not go to free_data.
    std::vector<std::vector<float>> xs, ys;
    std::vector<float *> xp, yp;
    data d{};
    explicit Batch(int rows) : xs(rows), ys(rows), xp(rows), yp(rows) {
        for (int r = 0; r < rows; ++r) {
            // The row gets its storage in this assignment, so its address is taken afterwards.
            // Taken earlier, the pointer would be null or stale.
            xs[r] = {static_cast<float>(r), r + 0.5f};
            ys[r] = {-static_cast<float>(r)};
            xp[r] = xs[r].data();
            yp[r] = ys[r].data();
        }
        d.X = matrix{rows, 2, xp.data()};
        d.y = matrix{rows, 1, yp.data()};
    }
};

TEST(DataSlice, PartsCoverEveryRowOnceAndShareThem) {
    Batch b(10);
    const struct {
        int n;
        std::vector<int> starts, sizes;
    } cases[] = {{3, {0, 3, 6}, {3, 3, 4}}, {1, {0}, {10}}, {4, {0, 2, 5, 7}, {2, 3, 2, 3}}, {12, {0, 0}, {0, 1}}};
    for (const auto &c : cases) {
        for (std::size_t i = 0; i < c.starts.size(); ++i) {
            data s = get_data_slice(b.d, static_cast<int>(i), c.n);
            EXPECT_EQ(s.shallow, 1);
            EXPECT_EQ(s.w, 0);
            ASSERT_EQ(s.X.rows, c.sizes[i]) << c.n << " part " << i;
            EXPECT_EQ(s.y.rows, c.sizes[i]);
            EXPECT_EQ(s.X.cols, 2);
            EXPECT_EQ(s.y.cols, 1);
            // The slice points into the same table of rows, so nothing is copied.
            EXPECT_EQ(s.X.vals, b.d.X.vals + c.starts[i]);
            EXPECT_EQ(s.y.vals, b.d.y.vals + c.starts[i]);
        }
    }
    // No parts at all: an empty slice, not a division by zero.
    data none = get_data_slice(b.d, 0, 0);
    EXPECT_EQ(none.X.rows, 0);
    EXPECT_EQ(none.y.rows, 0);
    EXPECT_EQ(none.shallow, 1);
}

TEST(DataCopy, BatchRowsAreStagedInOrder) {
    Batch b(5);
    float X[6] = {}, y[3] = {};
    // Takes 3 rows from row 2 on and lays them end to end, two X values per row.
    copy_data_batch(b.d, 3, 2, X, y);
    const float ex[] = {2, 2.5f, 3, 3.5f, 4, 4.5f};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(X[i], ex[i]);
    EXPECT_EQ(y[0], -2);
    EXPECT_EQ(y[2], -4);
}

TEST(DataCopy, RandomRowsAreDrawModuloTheRowCount) {
    Batch b(5);
    float X[6] = {}, y[3] = {};
    const uint32_t draws[] = {7, 0, 4};  // rows 2, 0, 4
    random_strong_inject(draws, sizeof draws);
    copy_random_batch(b.d, 3, X, y);
    // Ends the injection, so that later tests do not draw from this list.
    random_strong_inject(nullptr, 0);
    EXPECT_EQ(X[0], 2);
    // Row 0 was drawn second, so its values 0 and 0.5 stand at X[2] and X[3].
    EXPECT_EQ(X[3], 0.5f);
    EXPECT_EQ(X[4], 4);
    EXPECT_EQ(y[1], 0);
    EXPECT_EQ(y[2], -4);
}

TEST(DataCopyDeathTest, RandomRowsFromAnEmptyRecordAreRefused) {
    Batch empty(0);
    copy_random_batch(empty.d, 0, nullptr, nullptr);  // nothing asked: nothing to draw
    float X[2], y[1];
    EXPECT_EXIT(copy_random_batch(empty.d, 1, X, y), ::testing::ExitedWithCode(1), "has no rows to draw from");
}

// An owning record (as a loader makes it) of `rows` rows whose X row r holds (base + r).
data owned(int rows, float base) {
    // The record starts zeroed, so shallow is 0 and free_data releases the rows as well.
    data d{};
    d.X = make_matrix(rows, 1);
    d.y = make_matrix(rows, 1);
    // X and y get the same value, so a test can see whether both were moved together.
    for (int r = 0; r < rows; ++r) d.X.vals[r][0] = d.y.vals[r][0] = base + r;
    return d;
}

// Lists the first column, which serves as the row's identity in the tests below.
std::vector<float> firsts(matrix m) {
    std::vector<float> v;
    for (int r = 0; r < m.rows; ++r) v.push_back(m.vals[r][0]);
    return v;
}

TEST(DataJoin, PartsComeOutLastFirstAndFreeingReleasesEachRowOnce) {
    data parts[3] = {owned(2, 0), owned(3, 10), owned(1, 20)};
    data joined = concat_data_array(parts, 3);
    EXPECT_EQ(joined.shallow, 1);
    EXPECT_EQ(firsts(joined.X), (std::vector<float>{20, 10, 11, 12, 0, 1}));
    EXPECT_EQ(firsts(joined.y), (std::vector<float>{20, 10, 11, 12, 0, 1}));
    // What the pool does: the joined record takes the rows over, the parts give up theirs.
    joined.shallow = 0;
    // Once a part is shallow, free_data leaves its rows alone, and they stay valid for the joined
    // record that now owns them. Clearing shallow there without setting it here would release each
    // row twice.
    for (data &p : parts) {
        p.shallow = 1;
        free_data(p);
    }
    free_data(joined);  // each row exactly once: AddressSanitizer reports a double or missing release
    free_data(data{});  // an all-zero record is harmless
}

TEST(DataJoin, ShallowViewsLeaveTheOwnersRowsReadable) {
    data owner = owned(10, 0);
    // Part 1 of 5 covers rows 2 and 3. split[1] holds that part and split[0] the other eight rows
    // in their old order.
    data *split = split_data(owner, 1, 5);
    EXPECT_EQ(firsts(split[1].X), (std::vector<float>{2, 3}));
    EXPECT_EQ(firsts(split[0].X), (std::vector<float>{0, 1, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(firsts(split[0].y), firsts(split[0].X));
    EXPECT_EQ(split[0].X.cols, 1);
    EXPECT_EQ(split[1].shallow, 1);
    free_data(split[0]);
    free_data(split[1]);
    // The array of two records is a separate allocation, released after the records in it.
    std::free(split);

    data drawn;
    {
        const uint32_t draws[] = {13, 4, 13};  // rows 3, 4, 3
        random_strong_inject(draws, sizeof draws);
        drawn = get_random_data(owner, 3);
        random_strong_inject(nullptr, 0);
    }
    // Each draw is taken modulo the 10 rows, so 13 gives row 3, and the same row may come out
    // twice.
    EXPECT_EQ(firsts(drawn.X), (std::vector<float>{3, 4, 3}));
    EXPECT_EQ(firsts(drawn.y), firsts(drawn.X));
    free_data(drawn);
    // All three views are gone by now, yet the owner's rows can still be read, as the views never
    // owned them.
    EXPECT_EQ(firsts(owner.X), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    free_data(owner);
}

TEST(DataRows, ShuffleMovesXAndYTogetherAndAlwaysSwapsTwoRows) {
    // With two rows, a shuffle that could pick a row as its own partner would leave the order
    // unchanged about half of the time. Twenty rounds make such a change very unlikely to go
    // unnoticed.
    for (int i = 0; i < 20; ++i) {
        data d = owned(2, 0);
        shuffle_data_rows(d);
        EXPECT_EQ(firsts(d.X), (std::vector<float>{1, 0}));
        EXPECT_EQ(firsts(d.y), (std::vector<float>{1, 0}));
        free_data(d);
    }
    data d = owned(50, 0);
    shuffle_data_rows(d);
    // The order is random, so only the match between X and y can be checked.
    EXPECT_EQ(firsts(d.X), firsts(d.y));
    free_data(d);
}

TEST(DataRows, TransformsWorkedValues) {
    data d{};
    d.X = make_matrix(2, 4);
    d.y = make_matrix(2, 10);
    // Both rows get the same values, so checks on row 1 show that the transforms reach past the
    // first row.
    for (int j = 0; j < 4; ++j) d.X.vals[0][j] = d.X.vals[1][j] = static_cast<float>(j);
    d.y.vals[0][3] = 1;
    scale_data_rows(d, 2);
    EXPECT_EQ(d.X.vals[1][3], 6);
    translate_data_rows(d, -1);
    EXPECT_EQ(d.X.vals[0][0], -1);
    normalize_data_rows(d);  // -1, 1, 3, 5: mean 2, population deviation sqrt(5)
    // The squared distances from the mean 2 are 9, 1, 1 and 9; their average is 5, hence the
    // deviation sqrt(5).
    EXPECT_NEAR(d.X.vals[0][0], -3 / std::sqrt(5.f), 1e-6f);
    EXPECT_NEAR(d.X.vals[1][3], 3 / std::sqrt(5.f), 1e-6f);
    smooth_data(d);
    // Smoothing gives 0.9 * y + 0.1 / 10 over the ten classes: 1 becomes 0.91 and 0 becomes 0.01.
    EXPECT_NEAR(d.y.vals[0][3], .91f, 1e-6f);
    EXPECT_NEAR(d.y.vals[0][0], .01f, 1e-6f);
    free_data(d);
}

TEST(DataRows, IndexOfMaxIgnoresValuesNotAboveZero) {
    const struct {
        std::vector<float> a;
        int expected;
    } cases[] = {{{-3, -1}, 0}, {{.2f, .7f, .7f}, 1}, {{0, 0, .1f}, 2}, {{}, 0}};
    for (const auto &c : cases) EXPECT_EQ(index_of_max(c.a.data(), static_cast<int>(c.a.size())), c.expected);
}

}  // namespace qxt_data_test_data_batch
}  // namespace
