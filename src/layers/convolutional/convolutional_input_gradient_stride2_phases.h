// The input gradient of 3x3 stride-2 pad-1 layers of few channels summed by output phase
// (convolutional_input_gradient_stride2_phases.cpp, its register tiles in the _avx512 and _avx2 files): each pixel
// one chain of fused multiply-adds over all the taps and filters that reach it, written once. Its own order of
// sums, not the bits of the multiply and col2im; the same bits on AVX-512 and AVX2.
#pragma once

// Channels of a register tile: the weights' layout and every instruction set's tiles take them in fours.
constexpr int kStride2PhaseTile = 4;

// The layer's sizes, per group: channels cg, filters m, input h x w, output oh x ow.
struct Stride2PhaseSizes {
    int cg, m, h, w, oh, ow;
};

// A group's weights by tap, filter and channel (by_tap[(tap * m + f) * cg + ch]) laid out into out (9 m cg floats)
// in the order the sums by phase read them: by tile of 4 channels, kernel row (1, 0, 2), filter, kernel column and
// channel.
void input_gradient_stride2_phase_weights(const Stride2PhaseSizes &z, const float *by_tap, float *out);

// Input rows [y0, y1) of channels [c0, c0 + channels) (multiples of 4) of one image and group into prev (stored,
// or added to what it holds). weights: the group's, as input_gradient_stride2_phase_weights lays them out; delta:
// the image's m output planes; prev: its cg input planes. AVX-512, or AVX2 and FMA.
void input_gradient_stride2_phase_rows(const Stride2PhaseSizes &z, const float *weights, const float *delta,
                                       float *prev, int c0, int channels, int y0, int y1, bool store);

// The chains of one input row: a step per reaching kernel row and filter, each with that filter's delta row (at
// the output row the kernel row reads) and its weights (the three kernel columns of 4 channels each).
struct Stride2RowSteps {
    const float *const *delta;
    const float *w;
    int steps;
};

// One input row of 4 channels (out: their rows, plane floats apart) on the register tiles: AVX-512's take 16
// pixels of each column parity a vector, AVX2's 8; the same chains in the same order, so the same bits.
void input_gradient_stride2_phase_row_avx512(const Stride2PhaseSizes &z, const Stride2RowSteps &row, float *out,
                                             bool store);
void input_gradient_stride2_phase_row_avx2(const Stride2PhaseSizes &z, const Stride2RowSteps &row, float *out,
                                           bool store);
