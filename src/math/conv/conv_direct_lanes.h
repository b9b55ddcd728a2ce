// The direct convolution with its filters in vector lanes, for layers of 16-64 filters: each multiply-add takes a
// vector of 16 filters' weights for one tap and one input value broadcast to every lane, so a register block of
// 1-4 filter vectors x several output columns loads each tap's weights once and each input value once per filter
// vector (the column-lane kernels load one weight per filter per multiply-add, and waste the lanes of a row's last
// vector). The block's outputs land in a channels-last tile of the whole output row, which is then transposed in
// registers into the planar output.
//
// Arithmetic: each output element is one chain of fused multiply-adds over k = (channel, ky, kx) in increasing
// order from zero, then scale, bias and leaky/relu in registers, then the custom activation on each finished row, or
// mish computed as the row is transposed (the bits of mish_array_vector): the same chain and epilogue as the
// column-lane kernels, so the same bits.
#pragma once

#include "math/conv/conv_direct.h"
#include "math/gemm_fused.h"

// Filters per vector.
constexpr int kLanesWidth = 16;
// The direct convolution takes the kernel for stride-2 layers of kLanesWidth to kLanesMostFilters filters (on
// several threads with AVX2, to kAvx2LanesMostFilters: see conv_dispatch.cpp).
constexpr int kLanesMostFilters = 4 * kLanesWidth;
constexpr int kAvx2LanesMostFilters = 16 * kLanesWidth;

// Columns [x0, x0 + n) of one output row into the tile (row x of the tile: column x's filters, F floats), the
// chain finished with scale, bias and leaky/relu. Tap k, column x reads taps[k][2 (x - x0)]: two floats per output
// column, as a stride-2 tap walks an image row.
struct LanesSpan {
    const float *w;  // packed (pack_lanes_weights): tap k's weights at w + k * F, F = filters rounded up to 16 (in
                     // blocks beyond kLanesMostFilters: lanes_weights_offset)
    int K;           // taps
    const float *const *taps;
    int x0, n;
    int filters;
    float *tile;  // lanes_tile_floats(cols + 16, filters) floats for a row of `cols` columns (LanesFinish)
    const FusedEpilogue *epilogue;  // null: none
    // Optional: lines asked into L2 for writing, a share before each register block: `fetch_rows` rows of
    // `fetch_cols` floats from `fetch`, fetch_ld apart (the output row that the finish stores next).
    const float *fetch = nullptr;
    long fetch_ld = 0;
    int fetch_rows = 0, fetch_cols = 0;
    // Optional: column x0 - 1 too, in the first register block (n at least LanesRoutines::edge_columns), its tap k
    // reading edge[k].
    const float *edge = nullptr;
    // With LanesRoutines::groups: only that group of the filters (its lanes of the tile); -1: every filter.
    int group = -1;
};
// The tile of a whole row of `cols` columns into the planar output (filter f's row at out + f * ldo), then the
// custom activation, if any, on each filter's row; under a kMish epilogue, mish (its input kept where the epilogue
// says, the whole, line-aligned groups of it written past the cache: only a training pass's backward reads it, long
// after) as the columns are stored. The columns go in groups: the first `first` (1-16), then 16 at a time; each group
// reads 16 rows of the tile (lanes_tile_floats(cols + 16, filters) floats cover every start).
struct LanesFinish {
    const float *tile;
    int cols, filters;
    float *out;
    long ldo;
    const FusedEpilogue *epilogue;
    int first = kLanesWidth;
    int group = -1;  // as LanesSpan::group: only that group's filters
};

// The first group for LanesFinish that leaves every later group's 16 floats within one cache line of a row at `row`
// whose filters lie ldo apart (the output's, or the kept input's, which may lie differently within its lines; 16
// when the rows' lines do not fall alike): stores that cross a line cost two.
int lanes_first_group(const float *row, long ldo);

// The span's output lines to fetch (LanesSpan::fetch), in equal shares over its register blocks: at the row's start
// all at once, the misses filled the core's line buffers and the prefetches themselves stalled it (a 64-filter row of
// 256 columns asks for 1024 lines).
struct LanesFetchWalk {
    const LanesSpan &d;
    int row = 0, col = 0, share;
    LanesFetchWalk(const LanesSpan &span, long blocks)
        : d(span),
          share(blocks > 0 ? (int)(((long)span.fetch_rows * ((span.fetch_cols + 15) / 16) + blocks - 1) / blocks)
                           : 0) {}
    void step() {
        for (int n = share; n > 0 && row < d.fetch_rows; --n) {
            __builtin_prefetch(d.fetch + row * d.fetch_ld + col, 1, 2);
            col += 16;
            if (col >= d.fetch_cols) {
                col = 0;
                ++row;
            }
        }
    }
    void rest() {
        share = d.fetch_rows * ((d.fetch_cols + 15) / 16);
        step();
    }
};

struct LanesRoutines {
    void (*span)(const LanesSpan &);
    void (*finish)(const LanesFinish &);
    // The least span that can take an edge column for this many filters (LanesSpan::edge); 0: none can.
    int (*edge_columns)(int filters);
    // Optional: the groups the filters of a row go in, which a span and a finish can take one at a time (items of
    // their own for the threads, where a map has few rows), and group g's filters [f0, f1). Null: one group.
    int (*groups)(int filters) = nullptr;
    void (*group_filters)(int filters, int g, int *f0, int *f1) = nullptr;
};

// The routines of the processor's kernel family (AVX-512 or AVX2), or nulls where it has none (the caller keeps the
// column-lane kernels).
LanesRoutines conv_direct_lanes_routines();
LanesRoutines conv_direct_lanes_avx512();
LanesRoutines conv_direct_lanes_avx2();

// Filters padded to whole vectors.
inline int lanes_padded_filters(int filters) { return (filters + kLanesWidth - 1) / kLanesWidth * kLanesWidth; }
// The tile: columns rounded up to whole vectors, each a row of the padded filters.
inline long lanes_tile_floats(int cols, int filters) {
    return (long)(cols + kLanesWidth - 1) / kLanesWidth * kLanesWidth * lanes_padded_filters(filters);
}

// weights (filters x K, row-major) into out (K x F, F = lanes_padded_filters): out[k * F + f] = weights[f][k],
// zero for the padding filters. Beyond kLanesMostFilters, in blocks of kLanesBlockFilters filters (the last
// maybe narrower), block after block, each K x its width in that order: a block's taps then lie side by side (rows of
// F floats 1 KB or more apart fell into a few sets of L1).
constexpr int kLanesBlockFilters = 32;
void pack_lanes_weights(const float *weights, int filters, int K, float *out);
// Where pack_lanes_weights put filter f's weights (tap k at the result + k * the width), and that width.
inline long lanes_weights_offset(int filters, int K, int f, int *width) {
    const int F = lanes_padded_filters(filters);
    if (F <= kLanesMostFilters) {
        *width = F;
        return f;
    }
    const int b = f / kLanesBlockFilters * kLanesBlockFilters;
    *width = F - b < kLanesBlockFilters ? F - b : kLanesBlockFilters;
    return (long)b * K + (f - b);
}

// Output rows [oy0, oy1) of a stride-2 convolution (weights packed by pack_lanes_weights) straight from the image:
// each tap's row read in place two columns per output column, rows outside the image read as a row of zeros, and
// only the columns whose taps cross the left or right border taken from a small zero-bordered copy (a single such
// column from the image too, each tap pointing at its value or at a zero).
// group >= 0 (with LanesRoutines::groups): only that group of the filters.
void lanes_image_rows(const LanesRoutines &r, const DirectConvShape &s, const float *packed, const float *input,
                      float *output, const FusedEpilogue *epilogue, int oy0, int oy1, int group = -1);
