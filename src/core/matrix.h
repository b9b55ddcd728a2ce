// Float tables (one block per row), CSV text and the k-means used to cluster box sizes into anchors.
//
// A matrix owns its row blocks and its row-pointer array; copies of the record share them, so exactly one copy
// is released with free_matrix.
#pragma once

#include "quillax/types.h"

struct kmeans_model {
    int *assignments;  // per data row, its cluster
    matrix centers;    // k rows of data cols values
};

matrix make_matrix(int rows, int cols);
void free_matrix(matrix m);
// Grows with rows of zeros or releases the rows beyond the new count; returns the updated record. Zero rows
// leave no row-pointer array.
matrix resize_matrix(matrix m, int size);
void copy_float_row(const float *src, float *dst, int n);
void scale_matrix(matrix m, float scale);
// to += from; the shapes must agree (fatal otherwise).
void matrix_add_matrix(matrix from, matrix to);
// Removes column c and returns its values (a new array of rows floats); cols drops by one.
float *pop_column(matrix *m, int c);
// Moves n randomly chosen rows (qx_rand) into a new matrix; n must not exceed the rows.
matrix hold_out_matrix(matrix *m, int n);
// Fraction of rows whose truth is non-zero at one of the k best guesses.
float matrix_topk_accuracy(matrix truth, matrix guess, int k);

// One row per line; as many columns as the first line has fields; malformed fields are NaN, missing ones 0,
// extra ones ignored. A file that cannot be opened is fatal.
matrix csv_to_matrix(const char *path);
// n floats from the comma-separated fields of line (changed: commas become string ends).
float *parse_fields(char *line, int n);
void matrix_to_csv(matrix m);
void print_matrix(matrix m);

// 0 .. n - 1 in random order (Fisher-Yates with qx_rand).
int *sample(int n);
// k-means over the rows with the distance 1 - IoU of two (w, h) boxes at the same corner; 1 <= k <= rows.
kmeans_model do_kmeans(matrix data, int k);
// Re-assigns every row to its closest centre; 1 when nothing changed.
int kmeans_expectation(matrix data, int *assignments, matrix centers);
// Every centre becomes the mean of its rows; a value that comes out exactly 0 keeps its previous value.
void kmeans_maximization(matrix data, const int *assignments, matrix centers);
void random_centers(matrix data, matrix centers);
// The lowest index among the closest centres.
int closest_center(const float *point, matrix centers);
float nearest_center_distance(const float *point, matrix centers);
float iou_distance_wh(const float *point, const float *center);
