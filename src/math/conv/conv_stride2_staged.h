// The 3x3 stride-2 convolution over input rows staged channels-last: each input row the output rows read is
// copied once (a pixel's channels side by side, in blocks of kStagedChannels) into a small ring of rows that stays
// in the core's caches, and serves the two output rows that read it; a register block of up to 4 vectors of filters
// (the filters in vector lanes) x up to 6 output columns then takes, per tap, 4 weight vectors and 6 broadcasts
// from the staged rows. No column matrix is gathered: the nine taps of each channel read the same staged rows.
//
// Arithmetic: each output element is one chain of fused multiply-adds over k = (channel, ky, kx) in increasing
// order from zero, then scale, bias and leaky/relu in registers, then the custom activation on each finished row (or
// mish as the row is transposed into the output): the chain of the direct convolution and of the fused multiply
// over the column matrix, so the same bits on every thread count.
#pragma once

#include "math/conv/conv_direct.h"
#include "math/gemm_fused.h"

// Channels per staged block: a pixel's 8 channels in 32 bytes (two pixels to a cache line).
constexpr int kStagedChannels = 8;
// Filters per register block: 4 vectors of 16.
constexpr int kStagedGroupFilters = 64;

// True when the staged kernel takes the shape: 3x3 stride 2 (pad 0-2), channels a multiple of kStagedChannels,
// filters a multiple of 16, and a processor with AVX-512.
bool conv_stride2_staged_shape(const DirectConvShape &s);

// output (filters planes of out_h x out_w) = weights (filters x channels * 9, row-major) convolved with input
// (channels planes of height x width), then the epilogue (null: none; a kMish one is computed as each row is
// transposed). Spread over parallel_threads() threads an output row at a time (on the calling thread inside a
// running parallel loop). The shape must pass conv_stride2_staged_shape.
void conv_stride2_staged(const DirectConvShape &s, const float *weights, const float *input, float *output,
                         const FusedEpilogue *epilogue);

// weights (filters x K, row-major) into out in groups of kStagedGroupFilters filters (the last one the rest,
// filters a multiple of 16): group g of G filters at out + g * 64 * K, tap k's G weights at + k * G.
void pack_staged_weights(const float *weights, int filters, int K, float *out);

// The pieces (AVX-512 only), for the driver and the tests.
//
// A staged row: block b (channels [8 b, 8 b + 8)) at row + b * pitch, pixel p's 8 channels at + 8 p, pixel p being
// image column p - pad (zero outside [0, width)), p in [0, pixels).
struct StagedRow {
    const float *plane0;  // channel 0's input row (the others plane floats apart)
    long plane;
    int channels, width, pad, pixels;
    long pitch;  // floats per block, a multiple of 128 at least 8 * pixels
};
void stage_row_avx512(const StagedRow &r, float *row);

// `count` runs of `floats` floats from `at`, `stride` floats apart (count 0: none).
struct StagedRuns {
    const float *at = nullptr;
    long stride = 0, floats = 0;
    int count = 0;
};

// The most channels a span takes (the driver's spans take this many, the row's chains in registers from the first tap
// to the last: parts of 8 or 16 channels, whose weights stay in L1, ran 1.03x-1.06x slower on the residual detector's
// 104 -> 52 and 52 -> 26 layers for the tile's loads and stores between parts).
constexpr int kStagedSpanChannels = 64;
// Columns [0, cols) of one output row for one group of filters, over channels [c0, c1) (at most kStagedSpanChannels):
// the chains begun from zero (c0 = 0) or continued from the tile, and left in the tile (row x at tile + x * G, G the
// group's filters) as they stand or, when c1 is the last channel, with scale, bias and leaky/relu applied.
struct StagedSpan {
    const float *rows[3];  // the staged rows of ky = 0, 1, 2
    long pitch;
    const float *w;  // the group's packed weights (pack_staged_weights), tap k's at w + k * G
    int group, c0, c1, channels, cols;
    float *tile;
    const FusedEpilogue *epilogue;  // scale and bias at the group's first filter; null: none
    // Optional: lines asked into L2, a share before each register block: the input rows the next output row stages,
    // and this group's output row that the finish stores.
    StagedRuns fetch_in, fetch_out;
};
void staged_span_avx512(const StagedSpan &d);
// Taps [k0, k1) of pack_staged_weights.
void pack_staged_weights_avx512(const float *weights, int filters, int K, int k0, int k1, float *out);
