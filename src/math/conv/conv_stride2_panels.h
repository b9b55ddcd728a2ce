// The column matrix of a stride-2 convolution gathered straight into the fused multiply's packed panels, sixteen
// output columns per step, with the next channel's input rows asked into the cache while this one is gathered.
#pragma once

#include "math/conv/conv_stride2_columns.h"
#include "math/gemm_fused.h"

// The image seen as Stride2Columns documents, and its number of planes (the last plane's rows are not fetched
// past).
struct Stride2Panels {
    Stride2Columns columns;
    int channels;
};

// FusedSource::pack over ctx = const Stride2Panels *: the values and layout of pack_stride2_columns. On a processor
// with AVX-512, panels a multiple of 16 columns wide take the gather into the panels; otherwise it packs through
// pack_stride2_columns. Safe on several threads at once.
void pack_stride2_panels(const void *ctx, int k0, int kc, int n0, int n1, int nr, float *out);

// The gather into the panels itself (AVX-512 only): nr a multiple of 16.
void pack_stride2_panels_avx512(const Stride2Panels &s, int k0, int kc, int n0, int n1, int nr, float *out);

// Products on several threads whose B is gathered into the panels by pack_stride2_panels in at most this many row
// tiles gather each tile's own blocks as it goes (the rest pack all of B once before the tiles run).
constexpr int kGatherRowTiles = 4;
// FusedSource::per_tile over ctx = const Stride2Panels *: whether a product on several threads, cut into `row_tiles`
// row tiles, gathers per tile (see above; only where the gather into the panels runs): the gather reads the image,
// 2.25 times smaller than its 3x3 stride-2 column matrix, and costs little next to the multiply, while packing all of
// B first writes the whole matrix out past the cores' own caches and leaves every thread waiting for the slowest
// before a tile starts. Each row tile gathers its columns again, so only products of few row tiles: on 8 threads the
// large detector's 128x128 -> 64x64 layer (2 row tiles) ran 1.2x faster, its 64x64 -> 32x32 one (4) up to 1.1x, and
// its 32x32 -> 16x16 one of 1024 filters (8) 7% slower.
bool stride2_panels_gather_per_tile(const void *ctx, int row_tiles);
// FusedSource::block_depth of the gather into the panels: the residual detector's 104 -> 52 layer (288 deep) in one
// block and its 52 -> 26 one (576) in two ran 1.05x-1.1x faster on one thread and up to 1.1x on eight than in blocks
// of the multiply's own 128 (a panel of 48 columns then 55 KB, out of L1, but C is loaded and stored once or
// twice instead of three or five times).
constexpr int kStride2PanelDepth = 320;
