// Random numbers, timing and small statistics over float arrays.
//
// Three random sources, each routine tied to one:
//  - qx_rand(): a 15-bit generator (0..32767) with per-thread state, reproducible once seeded with qx_srand();
//    weight initialisation and cheap jitter. Every module uses it in place of the C library's rand/srand.
//  - the operating system's cryptographic source (getrandom), through random_u32_strong(): data sampling,
//    shuffling and augmentation; callable from any thread.
//  - xorshift96 with per-thread state: random_unit_float_fast and random_int_fast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "quillax/runtime.h"
#include "quillax/types.h"

// Largest value qx_rand() returns.
constexpr int QX_RAND_MAX = 32767;

// The 15-bit generator. Each thread starts as if seeded with 1.
int qx_rand();
void qx_srand(unsigned seed);

// Uniform in [min(lo, hi), max(lo, hi)] from two qx_rand() draws (30 bits).
float random_uniform(float min, float max);
// min + u * (max - min), u from the strong source; bounds swapped when reversed.
float random_uniform_strong(float min, float max);
// One strong 32-bit value / 2^32 in single precision: [0, 1] (rounding can give exactly 1).
float random_unit_float_strong();
// One xorshift value / 2^32 in single precision.
float random_unit_float_fast();
// One 32-bit value from the operating system's cryptographic source (0 when the source fails).
uint32_t random_u32_strong();
// Eight strong values; the low byte of the first becomes the highest byte.
uint64_t random_u64();
// Both bounds included, bounds swapped when reversed; strong source.
int random_int(int min, int max);
// The same from the xorshift source.
int random_int_fast(int min, int max);
// A standard normal deviate (Box-Muller from the strong source, the second of each pair cached per thread).
float random_normal();
// min + u * (max - min) with the bounds ordered; draws nothing.
float uniform_from_unit(float min, float max, float u);
// v = random_uniform_strong(1, s), then v or 1 / v with probability 1/2 each.
float random_scale(float s);
// 45 bits from three qx_rand() draws, in [0, 1).
double random_unit_double();
// 0 .. n - 1 from random_unit_double.
unsigned random_below(unsigned n);
// The next xorshift96 value of the calling thread.
uint32_t xorshift96_next();

// A new array (calloc_or_exit) of min .. max - 1 in random order (qx_rand).
int *random_index_order(int min, int max);
// In-place shuffle of n elements of `size` bytes each (strong source).
void shuffle(void *array, size_t n, size_t size);
// Shuffles each of p consecutive parts (n*i/p .. n*(i+1)/p - 1) among themselves.
void shuffle_in_parts(void *array, size_t n, size_t size, int parts);
// Scales p to sum 1 (in place) and draws an index from it with random_uniform.
int sample_index(float *p, int n);
int sample_index_rotated(float *p, int n);
// A random index among the k largest positive values; -1 when there is none.
int top_max_index(const float *a, int n, int k);

// Processor-clock ticks to seconds.
float clock_to_seconds(clock_t ticks);
// Seconds on the steady clock, microsecond resolution: for elapsed times only.
double current_time_seconds();

// Statistics: sums accumulate in single precision in index order.
float array_sum(const float *a, int n);
float array_mean(const float *a, int n);
float array_variance(const float *a, int n);
float array_rms(const float *a, int n);
float array_magnitude(const float *a, int n);
float array_magnitude_unmasked(const float *a, int n, const int *mask);
float strided_distance(const float *a, const float *b, int n, int stride);
void standardize_array(float *a, int n);
void print_array_statistics(const float *a, int n);
int array_argmax(const float *a, int n);
int int_array_argmax(const int *a, int n);
void mean_of_arrays(float **arrays, int m, int n, float *out);
void array_scale(float *a, int n, float s);
void array_add(float *a, int n, float s);
int array_has_inf(const float *a, int n);
int array_has_nan(const float *a, int n);
int find_int_in_array(const int *a, int value, int n);
// n new rows of k floats, row i one-hot at label[i]; a label outside 0 .. k - 1 is fatal.
float **one_hot_encode(const float *labels, int n, int k);
void print_float_matrix(int rows, int cols, const float *values);
float clamp_float(float min, float max, float value);
int clamp_int(int value, int min, int max);

struct box_corners {
    float left, right, top, bottom;
};
// Corners in pixels of a relative box; with clip, left/top raised to 0 and right/bottom lowered to W-1/H-1.
box_corners box_to_clipped_corners(box b, int w, int h, int clip);

// Test hooks. The next strong draws take their 4 bytes each (native order) from `bytes` until they run out,
// then the operating system's source again; null or 0 bytes ends an injection.
void random_strong_inject(const void *bytes, size_t count);
// Sets / reads the calling thread's xorshift96 words.
void xorshift96_set_state(uint32_t x, uint32_t y, uint32_t z);
void xorshift96_get_state(uint32_t *x, uint32_t *y, uint32_t *z);
// Drops the calling thread's cached normal deviate.
void random_normal_reset();
