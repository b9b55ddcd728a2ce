// What the Winograd F(4x4, 3x3) drivers share: sizes of a call, the kernel family, padding and plane strides,
// and the working arrays kept by each thread. Internal to src/math/winograd_f4*.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/parallel.h"
#include "math/conv/winograd.h"
#include "math/conv/winograd_f4_kernels.h"
#include "math/line_aligned.h"

namespace wf4 {

// Channels and filters are padded to this many floats, a multiple of every transform's vector width.
constexpr int kPad = 16;
// Channels per filter-transform item, tiles per input-transform item.
constexpr int kFilterChannels = 32;
constexpr long kInputTiles = 8;
// A packed panel of this many bytes stays in L1 (the depth block of the multiply).
constexpr int kPanelBytes = 24 * 1024;
// Transformed input or products of more than this many bytes (36 planes) are written or read with their next
// tile's lines asked for ahead (WinogradF4Input::fetch_next, WinogradF4Output::fetch_products).
constexpr long kFetchedPlanesBytes = 512 * 1024;

inline long round_up(long x, long m) { return (x + m - 1) / m * m; }

// The stride of the 36 planes of an array: a whole number of pages plus one cache line, so that the 36 values a
// transform reads or writes for one block fall into different sets of the L1 cache instead of one.
inline long plane_stride(long floats) { return round_up(floats, 1024) + 16; }

// n floats from a line boundary in v, grown when needed (and kept for the next call): the transforms store and the
// register kernels load whole 64-byte vectors.
inline float *grow(std::vector<float> &v, std::size_t n) { return line_aligned(v, n); }

struct Family {
    WinogradF4Kernels transforms;
    FusedKernelInfo multiply;
    FusedKernelInfo streamed;  // the multiply over filters transformed just before (multiply_streamed)
    WinogradTileAhead ahead = nullptr;  // the multiply over prepared filters from memory, where the family has one
};

// The transforms and the register kernel of a family, for panels of nr filters.
Family family_of(FusedKernel k, int nr);
int panel_width(FusedKernel k, int M);

// The calling thread's working arrays, kept for its next call.
struct Work {
    WinogradFilters filters;
    std::vector<float> x, v, p, scale, bias;
};
inline thread_local Work work;
// Each worker thread's own arrays for the items it runs.
inline thread_local std::vector<float> block_u, block_v, block_p, block_x, block_o, block_a;

template <class F>
void run(long n, F &&f) {
    parallel_for(n, f, 2);
}

// One call's sizes.
struct Geometry {
    int M, C, H, W, nr, mr, panels, th, tw, cp, mp, kc, depth_blocks;
    long tiles;
    long in_plane;  // floats between the input's channel planes as the blocked path reads them (0: H x W)
};

// The weights of a call whose filters are transformed as the multiply goes: the plain weights (M filters of C planes
// of 3x3), or their taps already in the transforms' lanes where the layer keeps them (winograd_prepare_taps).
struct WeightSource {
    const float *weights;
    const float *taps;  // null: from weights
    // Filters [m0, m0 + lanes) of channels [c0, c1), rows [i0, i1) of the transformed filter, as
    // WinogradF4Kernels::filters writes them into u.
    void transform(const Geometry &g, const Family &fam, long plane, int m0, int c0, int c1, int i0, int i1,
                   float *u) const {
        if (!taps) {
            fam.transforms.filters(weights, g.M, g.C, g.nr, plane, m0, c0, c1, i0, i1, u);
            return;
        }
        const int lanes = fam.transforms.lanes;
        const float *group = taps + static_cast<long>(m0 / lanes) * g.C * 9 * lanes;
        fam.transforms.filters_taps(group, g.nr, plane, m0, c0, c1, i0, i1, u);
    }
};

// The sizes of a call on panels of nr filters.
Geometry geometry_of(const Family &fam, int nr, int M, int C, int H, int W);
// The output side of a call: the epilogue's arrays (null: none) padded to whole vectors in w.
WinogradF4Output output_of(const Geometry &g, const FusedEpilogue *ep, float *out, Work &w);

// Rows [r0, r1) of the products of plane xi for panels [p0, p1): P (row stride mp) = V (row stride cp) * U, one
// chain of fused multiply-adds over the channels in increasing order per element (depth blocks continue the
// chain from P).
void multiply_plane(const Geometry &g, const Family &fam, const WinogradFilters &f, int xi, const float *v,
                    float *p, int r0, int r1, int p0, int p1);

// The output transform of tiles [t0, t1) for filters [m0, m1): four tiles of a row at once through output_row4
// where the family has it, the map is 32 pixels wide or more and they lie inside the image, the others one by one.
// The same bits.
void output_tiles(const Geometry &g, const Family &fam, const WinogradF4Output &o, long t0, long t1, int m0, int m1);

// Many tiles, a block of about `block` tiles an item (tiles_per_block; on several threads cut smaller where that
// gives no thread more register tiles): the block's input transform, its 36 planes of products and its output
// transform at once; on several threads the last round of blocks in pieces by groups of filter panels (tail_cut).
// Each block copies its own pixels from in (the image as the caller has it) through copy_tile_patch. Only tiles
// [first, last) (last < 0: to the end), blocks counted from `first`.
void convolve_by_blocks(const Geometry &g, const Family &fam, const WinogradFilters &f, const float *in,
                        const WinogradF4Output &o, long block, long first = 0, long last = -1);
// The input transform of tiles [t0, t1) into v (row t - t0 of each plane, planes v_plane apart), their pixels
// copied channels-last from in a tile row at a time into the thread's own array just before.
void transform_own_pixels(const Geometry &g, const Family &fam, const float *in, long t0, long t1, float *v,
                          long v_plane);
// Tiles [r0, r1) by filter panels [p0, p1): from their transformed input a (row t - r0 of each plane, planes
// v_plane apart), the 36 planes of products into the thread's own array (where they stay in L2), then the output
// transform (through the staging array when `staged`, which needs every panel). Every product one chain of fused
// multiply-adds over the channels in increasing order.
void multiply_tiles(const Geometry &g, const Family &fam, const WinogradFilters &f, const float *a, long v_plane,
                    const WinogradF4Output &o, long r0, long r1, int p0, int p1, bool staged);
// Items of a loop over `blocks` whole items and then the rest cut by groups of `group` parts (filter panels, or
// rows of the transformed filter), `pieces` a cut item: item k < whole is block k, the
// others pieces of blocks whole, whole + 1, ...
struct TailCut {
    long whole, blocks;
    int group, pieces;
    struct Piece {
        long block;
        int p0, p1;  // filter panels [p0, p1)
    };
    long items() const { return whole + (blocks - whole) * pieces; }
    Piece piece(long item, int panels) const;
};
// Pieces a cut item of the blocked path falls into (at most), and the fewest filters of a piece.
constexpr int kTailPieces = 4;
constexpr int kTailLeastFilters = 64;
// The cut of a loop of `items` blocks of every filter panel on the thread count of the moment: on several threads
// with two items a thread or more, the last round (one item a thread) in pieces of filter panels; else nothing.
TailCut tail_cut(const Geometry &g, long items);
// Tiles per block for the blocked path on the thread count of the moment; 0 where images have too few tiles.
long tiles_per_block(const Geometry &g, const FusedEpilogue *ep);
// The output transform of a block's tiles [t0, t1) for filters [m0, m1) (m0 at a panel's start) through a staging
// array, a tile row segment and 16 filters at a time, each filter's rows then copied out as a stream (and o.apply
// run on them): the bits of output_tiles.
void output_staged(const Geometry &g, const Family &fam, const WinogradF4Output &o, long t0, long t1, int m0,
                   int m1);
// Whether the blocks of a call with epilogue ep (null: none) take output_staged (see winograd_f4_staged.cpp).
bool staged_outputs_on(const Geometry &g, const FusedEpilogue *ep);
// Image row y (a row of zeros outside the image), pixels px0 .. px0 + pw - 1 of it, channels-last into row (cp
// floats a pixel): zeros at columns outside the image and in the padding channels past C. The image's channel planes
// lie `plane` floats apart.
void copy_padded_row(const WinogradF4Kernels &transforms, const float *in, int C, int H, int W, long plane, int cp,
                     long y, long px0, long pw, float *row);
// The 4 * rows + 2 padded image rows that tiles [tx0, tx1) of tile rows [ty, ty + rows) read, 4 * (tx1 - tx0) + 2
// pixels each, channels-last into x (cp floats a pixel): zeros outside the image and in the padding channels.
void copy_tile_patch(const Geometry &g, const Family &fam, const float *in, long ty, long rows, long tx0, long tx1,
                     float *x);

// Few tiles, filters transformed on the call, plane by plane: every input tile transformed, the 36 products spread
// over the threads plane by plane (the weights transformed inside the multiply), then the output transform, each a
// round of its own. The input from x (the image channels-last, as channels_last_input makes it) or, when x is
// null, copied and transformed from in in one round. A kCustom or kMish epilogue `ep` runs on each output item's
// planes as they are finished; null: the caller activates the output (finish_planes). On one thread the products
// and the output transform go panel by panel instead (the panel's products kept in L2 between them).
void convolve_by_planes(const Geometry &g, const Family &fam, const WeightSource &weights, const float *x,
                        const float *in, WinogradF4Output o, Work &w, const FusedEpilogue *ep);

// Few tiles, prepared filters, several threads: three rounds, each transformed filter value read once. The
// input (channels-last copy and transform at once, a row of tiles and a block of channels an item), the 36
// planes of products (items of a plane, all tiles, two panels of filters), the output transform. The bits of
// the other paths.
// `ep` as for convolve_by_planes.
void convolve_plane_items(const Geometry &g, const Family &fam, const WinogradFilters &f, const float *in,
                          WinogradF4Output o, Work &w, const FusedEpilogue *ep);
// Any other activation over whole finished output planes, a few planes an item (a round of its own).
void finish_planes(const Geometry &g, const FusedEpilogue *ep, float *out);

// The image channels-last in the calling thread's array, with its zero border, padded to whole tiles.
float *channels_last_input(const Geometry &g, const Family &fam, const float *in, Work &w);
// Channels [c0, c1) of the 4 * rows + 2 padded image rows that the tile rows [ty0, ty0 + rows) read, channels-last
// into x (rows of 4 * tiles_x + 2 pixels of cp floats): zeros for the border, the padding channels and the rows
// past the image.
void copy_tile_rows(const Geometry &g, const Family &fam, const float *in, long ty0, long rows, int c0, int c1,
                    float *x);

// Few tiles, prepared filters: items of a block of tiles by a group of filter panels that multiply their 36
// planes and finish them through the output transform at once (in: the image as the caller has it).
void convolve_fused(const Geometry &g, const Family &fam, const WinogradFilters &f, const float *in,
                    const WinogradF4Output &o, Work &w);

// Whether convolve_plane_items takes a call of this geometry on `threads` threads.
bool plane_items_pay(const Geometry &g, int threads);

}  // namespace wf4
