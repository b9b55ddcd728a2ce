// The training batch record and its whole-record operations: joining, slicing, sampling, splitting, staging
// rows into flat arrays, and transforming every row.
//
// Ownership: a record made by a loader owns its rows (shallow 0); joins, random draws and splits make shallow
// records (shallow 1) that own only their two new row-pointer arrays and borrow the rows, so they must be released
// (free_data) before, or independently of, their owner and never used after it. get_data_slice is a view that owns
// nothing at all: its row pointers point into the owner's arrays, so it is never passed to free_data.
#pragma once

#include "quillax/types.h"
#include "quillax/data.h"

// A new row-pointer array holding a's rows, then b's; the rows are shared, cols are a's.
matrix concat_matrix(matrix a, matrix b);
// Shallow record of a's rows followed by b's.
data concat_data(data a, data b);
// Shallow record of all parts' rows: the last part's rows first, part 0's last, each part in its own order.
data concat_data_array(data *parts, int n);
// Rows i*rows/n .. (i+1)*rows/n - 1 of d's X and y (each matrix by its own row count), a view into d's row
// arrays (shallow = 1, nothing to release).
data get_data_slice(data d, int i, int n);
// Shallow record of k rows drawn independently (repeats possible) with the strong source.
data get_random_data(data d, int k);
// Fold p of n: element 0 holds the rows outside [p*R/n, (p+1)*R/n) ("train"), element 1 those inside ("test").
// Both shallow; the two-element array is a new heap block the caller releases.
data *split_data(data d, int p, int n);
// Copies rows first .. first+n-1 of X and y one after another into the staging arrays.
void copy_data_batch(data d, int n, int first, float *X, float *y);
// Copies n rows, each drawn independently at random, into the staging arrays; an empty record with n > 0 is
// refused with a message.
void copy_random_batch(data d, int n, float *X, float *y);
// Permutes the row pointers of X and y alike (every row moves when there are two).
void shuffle_data_rows(data d);
void scale_data_rows(data d, float s);
void translate_data_rows(data d, float s);
// Every X row standardised on its own (mean 0, population deviation 1).
void normalize_data_rows(data d);
// Label smoothing: y = 0.1 / cols + 0.9 * y.
void smooth_data(data d);
// Index of the first largest value; values not above 0 never win (0 when none is positive).
int index_of_max(const float *a, int n);
