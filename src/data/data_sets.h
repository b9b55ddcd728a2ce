// Whole data sets read from one or a few files into one owning record, on the caller's thread: CIFAR-10 binary
// batches, a CSV table with one categorical column as the class, and a file of Go positions with their moves.
#pragma once

#include "quillax/types.h"

// CIFAR-10 binary batch file: records of a class byte and a 32 x 32 x 3 planar picture.
constexpr int QX_CIFAR_RECORDS = 10000;
constexpr int QX_CIFAR_PIXELS = 3072;
constexpr int QX_CIFAR_CLASSES = 10;
// Go positions: a 19 x 19 board.
constexpr int QX_GO_POINTS = 361;

// 10000 rows of pixels / 255 and one-hot class rows; a missing file or one shorter than 10000 records ends the
// process naming the file (and the record).
data load_cifar10_batch(const char *filename);
// The five training batches of "data/cifar/cifar-10-batches-bin", classes smoothed to 0.91 / 0.01.
data load_cifar10_all();
// X: the table without the class column; y: one-hot rows of k classes from that column. A column outside the
// table or a class outside 0 .. k - 1 ends the process.
data load_csv_categorical(const char *filename, int target, int k);
// One row of 361 board values (1, -1, 0) per record and a one-hot row of the move played.
data load_go_dataset(const char *filename);
