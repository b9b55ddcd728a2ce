// Batch services: slices share rows, copies stage rows contiguously for a network pass.
#include "data/data_batch.h"

#include <cstring>

#include "core/random.h"
#include "core/utils.h"

data get_data_slice(data d, int i, int n) {
    data p{};
    // No parts: an empty slice rather than a division by zero.
    if (n <= 0) {
        p.X = matrix{0, d.X.cols, d.X.vals};
        p.y = matrix{0, d.y.cols, d.y.vals};
        p.shallow = 1;
        return p;
    }
    long long start = static_cast<long long>(i) * d.X.rows / n;
    long long end = static_cast<long long>(i + 1) * d.X.rows / n;
    p.X.rows = static_cast<int>(end - start);
    p.y.rows = static_cast<int>(end - start);
    p.X.cols = d.X.cols;
    p.y.cols = d.y.cols;
    p.X.vals = d.X.vals + start;
    p.y.vals = d.y.vals + start;
    p.shallow = 1;
    return p;
}

namespace {
void copy_row(data d, int row, int slot, float *X, float *y) {
    std::memcpy(X + static_cast<std::size_t>(slot) * d.X.cols, d.X.vals[row], sizeof(float) * d.X.cols);
    std::memcpy(y + static_cast<std::size_t>(slot) * d.y.cols, d.y.vals[row], sizeof(float) * d.y.cols);
}
}  // namespace

void copy_data_batch(data d, int n, int first, float *X, float *y) {
    for (int j = 0; j < n; ++j) copy_row(d, first + j, j, X, y);
}

void copy_random_batch(data d, int n, float *X, float *y) {
    if (n <= 0) return;
    if (d.X.rows <= 0) QX_FATAL("copy_random_batch: the data record has no rows to draw from");
    for (int j = 0; j < n; ++j) {
        int index = static_cast<int>(random_u32_strong() % static_cast<uint32_t>(d.X.rows));
        copy_row(d, index, j, X, y);
    }
}
