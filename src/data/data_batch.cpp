// The training batch record: joins, slices, draws and splits share rows; copies stage rows contiguously for a
// network pass; the row transforms change every row in place.
#include "data/data_batch.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/matrix.h"
#include "core/random.h"
#include "core/utils.h"

// Regroups the rows of training records by copying or pointing at row pointers instead of copying
// values, so a write through a join, draw, split or slice reaches the owner's rows. X and y are
// treated in step, which keeps each picture beside its label. free_data follows the shallow flag:
// set, it releases just the two pointer arrays; clear, free_matrix gets both matrices. The copy
// routines are where rows become contiguous memory, and the row transforms work in place.
extern "C" void free_data(data d) {
    if (d.shallow) {
        std::free(d.X.vals);
        std::free(d.y.vals);
        return;
    }
    free_matrix(d.X);
    free_matrix(d.y);
}

matrix concat_matrix(matrix a, matrix b) {
    matrix m{};
    m.rows = a.rows + b.rows;
    m.cols = a.cols;
    // At least one slot is allocated, so a join without rows still has an array for free_data to
    // release.
    m.vals = xcalloc_t(float *, m.rows > 0 ? m.rows : 1);
    for (int i = 0; i < a.rows; ++i) m.vals[i] = a.vals[i];
    for (int i = 0; i < b.rows; ++i) m.vals[a.rows + i] = b.vals[i];
    return m;
}

data concat_data(data a, data b) {
    data d{};
    d.X = concat_matrix(a.X, b.X);
    d.y = concat_matrix(a.y, b.y);
    d.shallow = 1;
    return d;
}

data concat_data_array(data *parts, int n) {
    data accumulated{};
    for (int i = 0; i < n; ++i) {
        // The new part goes first for two reasons: parts 0, 1, 2 come out as 2, 1, 0, and
        // concat_matrix takes the column count from its first argument, which is 0 in the empty
        // starting record.
        data joined = concat_data(parts[i], accumulated);
        // Shallow from the second step on; the first is the empty record, which owns nothing.
        free_data(accumulated);
        accumulated = joined;
    }
    return accumulated;
}

namespace {
matrix slice_rows(matrix m, int i, int n) {
    // The 64-bit product keeps large row counts from overflowing. 10 rows in 3 parts give rows
    // 0..2, 3..5 and 6..9: each part ends where the next starts, so no row is lost or repeated.
    long long start = static_cast<long long>(i) * m.rows / n;
    long long end = static_cast<long long>(i + 1) * m.rows / n;
    return matrix{static_cast<int>(end - start), m.cols, m.vals + start};
}
}  // namespace

data get_data_slice(data d, int i, int n) {
    data p{};
    p.shallow = 1;
    // No parts: an empty slice rather than a division by zero.
    if (n <= 0) {
        p.X = matrix{0, d.X.cols, d.X.vals};
        p.y = matrix{0, d.y.cols, d.y.vals};
        return p;
    }
    p.X = slice_rows(d.X, i, n);
    p.y = slice_rows(d.y, i, n);
    return p;
}

namespace {
// A shallow record of `rows` empty row slots with d's column counts.
data shallow_like(data d, int rows) {
    data r{};
    r.shallow = 1;
    r.X = matrix{rows, d.X.cols, xcalloc_t(float *, rows > 0 ? rows : 1)};
    r.y = matrix{rows, d.y.cols, xcalloc_t(float *, rows > 0 ? rows : 1)};
    return r;
}

// The records come by value, but their pointer arrays are shared with the caller, so the slot
// written here is the caller's.
void take_row(data from, int row, data to, int slot) {
    to.X.vals[slot] = from.X.vals[row];
    to.y.vals[slot] = from.y.vals[row];
}

int random_row(data d) {
    // The modulo below needs a non-zero divisor. get_random_data with k = 0 never gets here, so it
    // accepts an empty record.
    if (d.X.rows <= 0) QX_FATAL_AT("a random row was asked of a data record without rows");
    return static_cast<int>(random_u32_strong() % static_cast<uint32_t>(d.X.rows));
}
}  // namespace

data get_random_data(data d, int k) {
    data r = shallow_like(d, k);
    for (int j = 0; j < k; ++j) take_row(d, random_row(d), r, j);
    return r;
}

data *split_data(data d, int p, int n) {
    int rows = d.X.rows;
    // 10 rows, fold 1 of 4: start 2, end 5, so 3 test rows and 7 training rows. With n <= 0 the
    // fold is empty and every row goes to training.
    int start = n > 0 ? static_cast<int>(static_cast<long long>(p) * rows / n) : 0;
    int end = n > 0 ? static_cast<int>(static_cast<long long>(p + 1) * rows / n) : 0;
    if (start < 0 || end > rows || start > end) QX_FATAL_AT("split_data: fold %d of %d lies outside the record", p, n);
    data *split = xcalloc_t(data, 2);
    split[0] = shallow_like(d, rows - (end - start));
    split[1] = shallow_like(d, end - start);
    for (int i = 0, train = 0; i < rows; ++i) {
        if (i >= start && i < end) take_row(d, i, split[1], i - start);
        else take_row(d, i, split[0], train++);
    }
    return split;
}

namespace {
// The slot is widened before the multiplication so that the offset into a large batch is not
// computed in int.
void copy_row(data d, int row, int slot, float *X, float *y) {
    std::memcpy(X + static_cast<std::size_t>(slot) * d.X.cols, d.X.vals[row], sizeof(float) * d.X.cols);
    std::memcpy(y + static_cast<std::size_t>(slot) * d.y.cols, d.y.vals[row], sizeof(float) * d.y.cols);
}
}  // namespace

void copy_data_batch(data d, int n, int first, float *X, float *y) {
    for (int j = 0; j < n; ++j) copy_row(d, first + j, j, X, y);
}

void copy_random_batch(data d, int n, float *X, float *y) {
    // Tested before the row count, so asking an empty record for nothing is no error.
    if (n <= 0) return;
    if (d.X.rows <= 0) QX_FATAL("copy_random_batch: the data record has no rows to draw from");
    for (int j = 0; j < n; ++j) copy_row(d, random_row(d), j, X, y);
}

void shuffle_data_rows(data d) {
    // j < i, never i itself: a Sattolo shuffle, so with two rows they always swap.
    for (int i = d.X.rows - 1; i > 0; --i) {
        int j = static_cast<int>(random_u32_strong() % static_cast<uint32_t>(i));
        // Both pointers move together; swapping one alone would give pictures the wrong labels.
        std::swap(d.X.vals[i], d.X.vals[j]);
        std::swap(d.y.vals[i], d.y.vals[j]);
    }
}

// A row drawn twice by get_random_data is one array behind two pointers, so this and the
// transforms below change it twice.
void scale_data_rows(data d, float s) {
    for (int i = 0; i < d.X.rows; ++i) array_scale(d.X.vals[i], d.X.cols, s);
}

void translate_data_rows(data d, float s) {
    for (int i = 0; i < d.X.rows; ++i) array_add(d.X.vals[i], d.X.cols, s);
}

void normalize_data_rows(data d) {
    for (int i = 0; i < d.X.rows; ++i) standardize_array(d.X.vals[i], d.X.cols);
}

void smooth_data(data d) {
    // With 10 columns share is 0.01: a 1 becomes 0.91 and a 0 becomes 0.01, so a one-hot row still
    // sums to 1.
    float share = .1f * (1.f / d.y.cols);
    for (int i = 0; i < d.y.rows; ++i)
        for (int j = 0; j < d.y.cols; ++j) d.y.vals[i][j] = share + .9f * d.y.vals[i][j];
}

int index_of_max(const float *a, int n) {
    int best = 0;
    float max = 0;
    for (int i = 0; i < n; ++i)
        if (a[i] > max) {
            max = a[i];
            best = i;
        }
    return best;
}
