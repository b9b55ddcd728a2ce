// Batch services over the data record: slicing a batch and copying rows into staging arrays.
#pragma once

#include "quillax/types.h"

// Rows i*rows/n .. (i+1)*rows/n - 1 of d's X and y, the row pointers shared (shallow = 1).
data get_data_slice(data d, int i, int n);
// Copies rows first .. first+n-1 of X and y one after another into the staging arrays.
void copy_data_batch(data d, int n, int first, float *X, float *y);
// Copies n rows, each drawn independently at random, into the staging arrays; an empty record with n > 0 is
// refused with a message.
void copy_random_batch(data d, int n, float *X, float *y);
