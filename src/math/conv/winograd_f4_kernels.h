// The per-instruction-set routines of Winograd F(4x4, 3x3): the filter, input and output transforms over vectors
// of filters or channels. The driver (winograd_f4.cpp) lays the arrays out and spreads the calls over threads;
// each routine works on a range the driver hands it, with a fixed order of operations per value.
//
// Layouts (all row-major floats):
//   filters  weights[m][c][3][3] in, U[xi][panel][c][nr] out: plane xi = 6 * row + column of the 6x6 transformed
//            filter, panels of nr filters as the fused multiply's kernel reads its packed B (zeros past M);
//   input    X[py][px][cp], the image with a border of zeros, channels last, cp (a multiple of 16) floats per
//            pixel; V[xi][tile - first][cp] out, one row per 4x4 output tile (tile = ty * tiles_x + tx);
//   products P[xi][tile - first][mp], mp a multiple of 16, in; out[m][y][x] written for the tile's valid pixels.
#pragma once

#include "math/gemm_fused.h"

struct WinogradF4Input {
    const float *x;  // padded channels-last image
    long row_stride;  // floats between padded rows (padded width * cp)
    int cp;           // floats per padded pixel (channels rounded up to 16)
    int tiles_x;
    long tiles;  // tiles in the image
    long plane;  // floats between planes of v
    long first;  // the tile of the first row of v
    float *v;    // transformed input planes
    int c0, c1;  // the channels to transform, [c0, c1), multiples of 16
    // Whether each tile asks for the lines of v the next one writes, a channel vector at a time: planes of v too
    // large for L2, whose 36 write streams the hardware prefetchers do not follow.
    bool fetch_next = false;
};

struct WinogradF4Output {
    const float *p;  // products
    long plane;      // floats between planes of p
    long first;      // the tile of the first row of p
    int tiles_x;
    int mp;  // floats per tile row of the products
    int M, H, W;
    const float *scale;  // per filter, padded to mp (1 past M), or null
    const float *bias;   // per filter, padded to mp (0 past M), or null
    FusedActivation activation;
    float *out;
    int m_first;  // the filter of the first column of p (a multiple of 16)
    // Whether the first tile of every four along a row asks for the output lines of the next four, so that they
    // are in cache when their stores come.
    bool prefetch = false;
    // A kCustom activation that the staged output (winograd_f4_staged.cpp) applies to the pixels it copies out
    // (through apply_from where the epilogue has one: the copy and the activation in one pass); null where the
    // driver applies it to whole planes afterwards. The transforms themselves never call it.
    void (*apply)(float *values, int n, void *ctx) = nullptr;
    void (*apply_from)(const float *src, float *values, int n, void *ctx) = nullptr;
    void *apply_ctx = nullptr;
    // kMish in the staged output: the activation's input of the pixel at p (inside out) kept at keep + (p -
    // keep_of); null keep: not kept.
    float *keep = nullptr;
    const float *keep_of = nullptr;
    // Decided once per call by the driver: whether the blocks stage their outputs (output_staged), whether the
    // staged copy may store past the caches, and this processor's vector mish for a kMish output.
    bool staged = false;
    bool stream = false;
    void (*mish)(const float *x, int n, float *activation_input, float *output) = nullptr;
    // Whether each tile of the plain output transform (output) asks for the next tile's products, a vector of filters
    // at a time: products too large for L2, whose 36 planes the hardware prefetchers do not follow.
    bool fetch_products = false;
};

struct WinogradF4Kernels {
    int lanes;  // vector width of the transforms (16, 8, or 1)
    // Filters [m0, m0 + lanes) (m0 a multiple of lanes, zeros past M) for channels [c0, c1), rows [i0, i1) of
    // the 6x6 transformed filter: value (i, j) of channel c at u[(6 * (i - i0) + j) * plane + (c - c0) * nr +
    // m0 % nr] (u: the panel's first row of channel c0 in plane 6 * i0).
    void (*filters)(const float *weights, int M, int C, int nr, long plane, int m0, int c0, int c1, int i0, int i1,
                    float *u);
    // The same from the taps of filters [m0, m0 + lanes) already in lanes (winograd_prepare_taps): tap e of filter
    // m0 + l, channel c, at taps[(c * 9 + e) * lanes + l]. The same bits.
    void (*filters_taps)(const float *taps, int nr, long plane, int m0, int c0, int c1, int i0, int i1, float *u);
    // Tiles [t0, t1), the channel vectors [c0, c1).
    void (*input)(const WinogradF4Input &in, long t0, long t1);
    // One image row into channels-last pixels: dst[x * cp + c] = src[c * hw + x] for x < W, c < C.
    void (*channels_last)(const float *src, long hw, int C, int W, float *dst, int cp);
    // Tile t, filters [m0, m1) (m0 a multiple of lanes): the output transform, scale, bias, leaky/relu, and the
    // valid pixels of the tile stored into out. Custom activations are the driver's.
    void (*output)(const WinogradF4Output &o, long t, int m0, int m1);
    // The same for the four tiles t .. t + 3 of one tile row whose 16 columns all lie inside the image (t a
    // multiple of 4 along the row): each output row's 16 pixels of a filter stored as one whole line. Null where
    // the family has none (the caller then takes the tiles one by one).
    void (*output_row4)(const WinogradF4Output &o, long t, int m0, int m1);
    // `filters` for the transposed convolution's filters, read from a layer's weights of C filters of M channels
    // (result filter m, channel c: the layer's filter c, channel m, taps reversed). The same bits as `filters` on a
    // flipped copy.
    void (*filters_flipped)(const float *weights, int M, int C, int nr, long plane, int m0, int c0, int c1, int i0,
                            int i1, float *u);
};

WinogradF4Kernels winograd_f4_kernels_plain();
void winograd_channels_last_plain(const float *src, long hw, int C, int W, float *dst, int cp);
WinogradF4Kernels winograd_f4_kernels_avx2();
WinogradF4Kernels winograd_f4_kernels_avx512();

// On AVX-512 the products run on register tiles of the fused multiply's kind for panels of 48, 32 or 16 filters,
// whichever leaves the fewest unused columns for M filters (the widest on a tie).
int winograd_panel_avx512(int M);
FusedKernelInfo winograd_multiply_avx512(int nr);
// The same for products whose filters were transformed just before, into the thread's own array (in L2): the last
// rows of a 13x13 map's 16 tiles in two register tiles of 8 rather than one of 12 and one of 4. The same bits.
FusedKernelInfo winograd_multiply_streamed_avx512(int nr);
// Products over prepared filters read from memory: t (A in place, one packed panel of 32 filters, no epilogue) with
// the lines of its panel asked for into L1 ahead of the loads and the next_floats floats at next (the panel the
// caller multiplies next; null: none) into L2 as it goes. The bits of the family's tile. Null for other panels.
using WinogradTileAhead = void (*)(const FusedTile &t, const float *next, long next_floats);
WinogradTileAhead winograd_multiply_ahead_avx512(int nr);
