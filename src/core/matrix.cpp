// Float tables, CSV text and k-means over box sizes.
#include "core/matrix.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/random.h"
#include "core/utils.h"

// Each row is a block of its own, which lets resize_matrix free single rows and hold_out_matrix
// move a row by its pointer alone.
matrix make_matrix(int rows, int cols) {
    matrix m;
    m.rows = rows;
    m.cols = cols;
    m.vals = xcalloc_t(float *, rows);
    for (int i = 0; i < rows; ++i) m.vals[i] = xcalloc_t(float, cols);
    return m;
}

void free_matrix(matrix m) {
    for (int i = 0; i < m.rows; ++i) std::free(m.vals[i]);
    std::free(m.vals);
}

// The record comes by value while the row array may move, so the caller must replace its own
// record with the result.
matrix resize_matrix(matrix m, int size) {
    if (m.rows == size) return m;
    if (m.rows < size) {
        m.vals = static_cast<float **>(xrealloc(m.vals, size * sizeof(float *)));
        for (int i = m.rows; i < size; ++i) m.vals[i] = xcalloc_t(float, m.cols);
    } else {
        // The surplus rows go first, while the array still holds their pointers: from 5 rows to 3,
        // rows 3 and 4 are freed.
        for (int i = size; i < m.rows; ++i) std::free(m.vals[i]);
        // A resize to zero bytes is an allocation failure: release the array instead.
        if (size > 0) {
            m.vals = static_cast<float **>(xrealloc(m.vals, size * sizeof(float *)));
        } else {
            std::free(m.vals);
            m.vals = nullptr;
        }
    }
    m.rows = size;
    return m;
}

void copy_float_row(const float *src, float *dst, int n) {
    // The guard also stops a negative n, which would turn into a huge unsigned byte count.
    if (n > 0) std::memcpy(dst, src, n * sizeof(float));
}

void scale_matrix(matrix m, float scale) {
    for (int i = 0; i < m.rows; ++i)
        for (int j = 0; j < m.cols; ++j) m.vals[i][j] *= scale;
}

void matrix_add_matrix(matrix from, matrix to) {
    if (!(from.rows == to.rows && from.cols == to.cols)) QX_FATAL("from.rows == to.rows && from.cols == to.cols");
    for (int i = 0; i < from.rows; ++i)
        for (int j = 0; j < from.cols; ++j) to.vals[i][j] += from.vals[i][j];
}

float *pop_column(matrix *m, int c) {
    float *col = xcalloc_t(float, m->rows);
    for (int i = 0; i < m->rows; ++i) {
        col[i] = m->vals[i][c];
        // Closes the gap in place: with 4 columns and c = 1, the values at 2 and 3 move to 1 and
        // 2. The row blocks keep their allocated width.
        for (int j = c; j < m->cols - 1; ++j) m->vals[i][j] = m->vals[i][j + 1];
    }
    --m->cols;
    return col;
}

namespace {
// The caller passes its own name because QX_FATAL records the function it is expanded in, which
// here is count_error. A message reads "do_kmeans: cluster count 12, but the matrix has only 10
// rows".
[[noreturn]] void count_error(const char *func, const char *what, int count, int rows) {
    char message[160];
    std::snprintf(message, sizeof message, "%s: %s %d, but the matrix has only %d rows", func, what, count, rows);
    QX_FATAL(message);
}
}  // namespace

matrix hold_out_matrix(matrix *m, int n) {
    // The draw takes a modulo by the rows left: more rows than there are would divide by 0.
    if (n < 0 || n > m->rows) count_error("hold_out_matrix", "rows to hold out:", n, m->rows);
    matrix h;
    h.rows = n;
    h.cols = m->cols;
    h.vals = xcalloc_t(float *, n);
    for (int i = 0; i < n; ++i) {
        // The row's block changes owner without being copied, and the last row fills its slot, so
        // each draw sees only rows still left. With 5 rows and index 1, row 4 moves to slot 1 and
        // 4 rows remain. The order of the rows in m is not kept.
        int index = qx_rand() % m->rows;
        h.vals[i] = m->vals[index];
        m->vals[index] = m->vals[--m->rows];
    }
    return h;
}

float matrix_topk_accuracy(matrix truth, matrix guess, int k) {
    if (truth.rows <= 0) return 0;
    int *indexes = xcalloc_t(int, k > 0 ? k : 1);
    int correct = 0;
    for (int i = 0; i < truth.rows; ++i) {
        top_k(guess.vals[i], truth.cols, k, indexes);
        for (int j = 0; j < k; ++j) {
            int cls = indexes[j];
            if (cls < 0) break;  // k beyond the columns: no more classes
            if (truth.vals[i][cls] != 0) {
                ++correct;
                // A row counts once however many of its true classes are among the guesses, so the
                // fraction cannot pass 1.
                break;
            }
        }
    }
    std::free(indexes);
    return static_cast<float>(correct) / truth.rows;
}

float *parse_fields(char *line, int n) {
    float *field = xcalloc_t(float, n);
    char *c = line;
    char *p = line;
    int count = 0;
    bool done = false;
    // Only the first n fields are kept: a longer line must not write past its row.
    while (!done && count < n) {
        // The end must be noticed before the comma is overwritten with a terminator, or every
        // field would look like the last one.
        done = (*c == '\0');
        if (*c == ',' || done) {
            *c = '\0';
            char *end = nullptr;
            float value = static_cast<float>(std::strtod(p, &end));
            bool rest_is_cr = end[0] == '\r' && end[1] == '\0';
            // An empty field or trailing text makes the value NaN, while a carriage return after
            // the number is accepted. For "1.5,,x" and n = 4 the result is 1.5, NaN, NaN and 0,
            // the last left over from the zeroed allocation.
            if (c == p || (*end != '\0' && !rest_is_cr)) value = NAN;
            field[count++] = value;
            p = c + 1;
        }
        ++c;
    }
    return field;
}

matrix csv_to_matrix(const char *path) {
    FILE *fp = open_text_file(path, "CSV file");
    int capacity = 1024;
    matrix m;
    m.rows = 0;
    m.cols = -1;
    m.vals = xcalloc_t(float *, capacity);
    while (char *line = fgetl(fp)) {
        // The first line fixes the width for the whole file; -1 marks that no line has been read
        // yet.
        if (m.cols == -1) m.cols = count_csv_fields(line);
        if (m.rows == capacity) {
            capacity *= 2;
            m.vals = static_cast<float **>(xrealloc(m.vals, capacity * sizeof(float *)));
        }
        m.vals[m.rows++] = parse_fields(line, m.cols);
        std::free(line);
    }
    std::fclose(fp);
    // An empty file is valid input: no rows, and the row array keeps its room (a shrink to 0 bytes would fail).
    if (m.rows == 0) {
        m.cols = 0;
        return m;
    }
    m.vals = static_cast<float **>(xrealloc(m.vals, m.rows * sizeof(float *)));
    return m;
}

void matrix_to_csv(matrix m) {
    for (int i = 0; i < m.rows; ++i) {
        for (int j = 0; j < m.cols; ++j) {
            if (j > 0) std::printf(",");
            // 17 significant digits are more than a float needs to read back unchanged; 0.1f
            // prints as 0.10000000149011612.
            std::printf("%.17g", static_cast<double>(m.vals[i][j]));
        }
        std::printf("\n");
    }
}

void print_matrix(matrix m) {
    // Each value takes 16 characters, 15 and a space, and the borders are sized to match: for 2
    // columns blanks is 31 and every line of the box is 37 characters wide.
    int blanks = 16 * m.cols - 1;
    std::printf("%d X %d Matrix:\n", m.rows, m.cols);
    std::printf(" __%*s__ \n", blanks, "");
    std::printf("|  %*s  |\n", blanks, "");
    for (int i = 0; i < m.rows; ++i) {
        std::printf("|  ");
        for (int j = 0; j < m.cols; ++j) std::printf("%15.7f ", static_cast<double>(m.vals[i][j]));
        std::printf(" |\n");
    }
    std::printf("|__%*s__|\n", blanks, "");
}

int *sample(int n) {
    int *s = xcalloc_t(int, n > 0 ? n : 1);
    for (int i = 0; i < n; ++i) s[i] = i;
    // Drawing from i + 1 positions lets an entry stay where it is. The step at i = 0 changes
    // nothing but still takes a number, so a call uses exactly n draws of qx_rand.
    for (int i = n - 1; i >= 0; --i) std::swap(s[i], s[qx_rand() % (i + 1)]);
    return s;
}

float iou_distance_wh(const float *point, const float *center) {
    float w1 = point[0], h1 = point[1], w2 = center[0], h2 = center[1];
    // The boxes share a corner, so the overlap is the smaller width times the smaller height. For
    // (2, 4) and (4, 2) it is 4, the union is 8 + 8 - 4 = 12, and the distance is 1 - 4/12, about
    // 0.67.
    float inter = std::fmin(w1, w2) * std::fmin(h1, h2);
    return 1 - inter / (w1 * h1 + w2 * h2 - inter);
}

int closest_center(const float *point, matrix centers) {
    int best = 0;
    // Centre 0 is read unconditionally, so centers needs at least one row.
    float best_distance = iou_distance_wh(point, centers.vals[0]);
    for (int i = 1; i < centers.rows; ++i) {
        float d = iou_distance_wh(point, centers.vals[i]);
        if (d < best_distance) {
            best_distance = d;
            best = i;
        }
    }
    return best;
}

float nearest_center_distance(const float *point, matrix centers) {
    return iou_distance_wh(point, centers.vals[closest_center(point, centers)]);
}

int kmeans_expectation(matrix data, int *assignments, matrix centers) {
    int converged = 1;
    for (int i = 0; i < data.rows; ++i) {
        int c = closest_center(data.vals[i], centers);
        // Compares with the assignment of the previous round, so the array must hold valid values
        // before the first call; do_kmeans starts it at zeros.
        if (c != assignments[i]) converged = 0;
        assignments[i] = c;
    }
    return converged;
}

void kmeans_maximization(matrix data, const int *assignments, matrix centers) {
    // The sums are built inside centers itself, so the previous values have to be saved before
    // they are cleared.
    matrix old = make_matrix(centers.rows, centers.cols);
    int *counts = xcalloc_t(int, centers.rows > 0 ? centers.rows : 1);
    for (int i = 0; i < centers.rows; ++i) {
        copy_float_row(centers.vals[i], old.vals[i], centers.cols);
        for (int j = 0; j < centers.cols; ++j) centers.vals[i][j] = 0;
    }
    for (int i = 0; i < data.rows; ++i) {
        ++counts[assignments[i]];
        for (int j = 0; j < data.cols; ++j) centers.vals[assignments[i]][j] += data.vals[i][j];
    }
    for (int i = 0; i < centers.rows; ++i) {
        // A centre with no rows skips the division and stays 0, and the loop after it then
        // restores its old position. Rows (2, 4) and (4, 8) give the centre (3, 6).
        if (counts[i])
            for (int j = 0; j < centers.cols; ++j) centers.vals[i][j] /= counts[i];
        for (int j = 0; j < centers.cols; ++j)
            if (centers.vals[i][j] == 0) centers.vals[i][j] = old.vals[i][j];
    }
    free_matrix(old);
    std::free(counts);
}

void random_centers(matrix data, matrix centers) {
    int *s = sample(data.rows);
    // The permutation makes the k starting rows distinct by index, and copying them keeps later
    // centre updates out of data. centers must not have more rows than data.
    for (int i = 0; i < centers.rows; ++i) copy_float_row(data.vals[s[i]], centers.vals[i], data.cols);
    std::free(s);
}

kmeans_model do_kmeans(matrix data, int k) {
    // The initial centres are the first k rows of a permutation of the rows.
    if (k < 1 || k > data.rows) count_error("do_kmeans", "cluster count", k, data.rows);
    // The distance reads a width and a height from every row.
    if (data.cols < 2) QX_FATAL("do_kmeans: the data rows need a width and a height (2 columns)");
    matrix centers = make_matrix(k, data.cols);
    int *assignments = xcalloc_t(int, data.rows);
    random_centers(data, centers);
    // With one cluster the zeroed assignments are already final, so the loop would stop at its
    // first check and leave the centre on a random row. This step makes it the mean.
    if (k == 1) kmeans_maximization(data, assignments, centers);
    int iteration = 0;
    // Leaving by the break means the assignments match the centres. After 1000 rounds the loop
    // ends with centres updated once more since the last assignment.
    for (; iteration < 1000; ++iteration) {
        if (kmeans_expectation(data, assignments, centers)) break;
        kmeans_maximization(data, assignments, centers);
    }
    std::printf("\n iterations = %d \n", iteration);
    // The caller takes over both the assignments array and the centres and has to free them.
    return kmeans_model{assignments, centers};
}
