// Whole data sets read on the caller's thread: CIFAR-10 binary batches, categorical CSV tables and Go positions.
// Every record owns its rows.
#include "data/data_sets.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/matrix.h"
#include "core/random.h"
#include "core/utils.h"
#include "data/data_batch.h"
#include "quillax/core.h"

namespace {

// Reads the 10000 records of an open batch file into rows first .. first + 9999 (pixels as raw bytes). A file
// that ends early is refused: its missing rows would otherwise train on zeros.
void read_cifar_records(FILE *file, const char *filename, data d, int first) {
    unsigned char bytes[QX_CIFAR_PIXELS + 1];
    for (int i = 0; i < QX_CIFAR_RECORDS; ++i) {
        if (std::fread(bytes, 1, sizeof bytes, file) != sizeof bytes) {
            std::fclose(file);
            QX_FATAL_AT("%s: record %d of %d is cut short (a CIFAR-10 batch holds %d records of %d bytes)",
                        filename, i, QX_CIFAR_RECORDS, QX_CIFAR_RECORDS, QX_CIFAR_PIXELS + 1);
        }
        // A class byte above 9 marks no class.
        if (bytes[0] < QX_CIFAR_CLASSES) d.y.vals[first + i][bytes[0]] = 1;
        float *row = d.X.vals[first + i];
        for (int j = 0; j < QX_CIFAR_PIXELS; ++j) row[j] = bytes[j + 1];
    }
}

// Bytes after the last record mean another layout (CIFAR-100's records are a byte longer): every record after the
// first would have been read out of step.
void refuse_trailing_bytes(FILE *file, const char *filename) {
    if (std::fgetc(file) == EOF) return;
    const long records_end = static_cast<long>(QX_CIFAR_RECORDS) * (QX_CIFAR_PIXELS + 1);
    const long size = std::fseek(file, 0, SEEK_END) == 0 ? std::ftell(file) : -1;
    std::fclose(file);
    QX_FATAL_AT("%s: %ld bytes follow the %d records of %d bytes: not a CIFAR-10 batch file", filename,
                size > records_end ? size - records_end : 1L, QX_CIFAR_RECORDS, QX_CIFAR_PIXELS + 1);
}

void read_cifar_file(const char *filename, data d, int first) {
    FILE *file = std::fopen(filename, "rb");
    if (!file) fatal_file_error(filename);
    read_cifar_records(file, filename, d, first);
    refuse_trailing_bytes(file, filename);
    std::fclose(file);
}

data make_cifar_record(int rows) {
    data d{};
    d.X = make_matrix(rows, QX_CIFAR_PIXELS);
    d.y = make_matrix(rows, QX_CIFAR_CLASSES);
    return d;
}

}  // namespace

data load_cifar10_batch(const char *filename) {
    data d = make_cifar_record(QX_CIFAR_RECORDS);
    read_cifar_file(filename, d, 0);
    scale_data_rows(d, 1.f / 255);
    return d;
}

data load_cifar10_all() {
    data d = make_cifar_record(5 * QX_CIFAR_RECORDS);
    for (int b = 1; b <= 5; ++b) {
        std::string name = "data/cifar/cifar-10-batches-bin/data_batch_" + std::to_string(b) + ".bin";
        read_cifar_file(name.c_str(), d, (b - 1) * QX_CIFAR_RECORDS);
    }
    scale_data_rows(d, 1.f / 255);
    smooth_data(d);
    return d;
}

data load_csv_categorical(const char *filename, int target, int k) {
    data d{};
    d.X = csv_to_matrix(filename);
    if (target < 0 || target >= d.X.cols) {
        int cols = d.X.cols;
        free_matrix(d.X);
        QX_FATAL_AT("%s: the class column %d lies outside the table's columns 0 .. %d", filename, target, cols - 1);
    }
    float *classes = pop_column(&d.X, target);
    d.y = {d.X.rows, k, one_hot_encode(classes, d.X.rows, k)};
    std::free(classes);
    return d;
}

namespace {

float board_value(char c) { return c == '1' ? 1.f : c == '2' ? -1.f : 0.f; }

// Makes room for one more row, doubling the capacity of both matrices when it is full.
void grow_go_rows(data *d, int count, int *capacity) {
    if (count < *capacity) return;
    *capacity = *capacity > 0 ? 2 * *capacity : 1024;
    d->X = resize_matrix(d->X, *capacity);
    d->y = resize_matrix(d->y, *capacity);
}

}  // namespace

data load_go_dataset(const char *filename) {
    FILE *file = std::fopen(filename, "rb");
    if (!file) fatal_file_error(filename);
    data d{};
    d.X = {0, QX_GO_POINTS, nullptr};
    d.y = {0, QX_GO_POINTS, nullptr};
    int count = 0, capacity = 0;
    while (char *move = fgetl(file)) {
        char *board = fgetl(file);
        if (!board) {  // a move with no board after it ends the set
            std::free(move);
            break;
        }
        grow_go_rows(&d, count, &capacity);
        int row = -1, col = -1;
        if (std::sscanf(move, "%d %d", &row, &col) == 2 && row >= 0 && row < 19 && col >= 0 && col < 19)
            d.y.vals[count][19 * row + col] = 1;
        std::size_t length = std::strlen(board);
        for (std::size_t j = 0; j < QX_GO_POINTS && j < length; ++j) d.X.vals[count][j] = board_value(board[j]);
        ++count;
        std::free(move);
        std::free(board);
    }
    std::fclose(file);
    d.X = resize_matrix(d.X, count);
    d.y = resize_matrix(d.y, count);
    return d;
}
