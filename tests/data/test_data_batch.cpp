// Batch services: slices share rows, staged copies keep row order, random rows come from the strong source.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "data/data_batch.h"
#include "core/random.h"

namespace {

// A data record of `rows` rows: X row r holds (r, r + 0.5), y row r holds (-r).
struct Batch {
    std::vector<std::vector<float>> xs, ys;
    std::vector<float *> xp, yp;
    data d{};
    explicit Batch(int rows) : xs(rows), ys(rows), xp(rows), yp(rows) {
        for (int r = 0; r < rows; ++r) {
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
    random_strong_inject(nullptr, 0);
    EXPECT_EQ(X[0], 2);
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

}  // namespace
