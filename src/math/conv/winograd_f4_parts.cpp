// Winograd F(4x4, 3x3) of one image in parts, for callers that spread the parts of several images over the threads:
// a band of tiles by a group of filter panels a part, which copies and transforms its own tiles' pixels, multiplies
// its panels' 36 planes and transforms them back a block of tiles at a time (its planes in L2). Every product is
// one chain of fused multiply-adds over the channels in increasing order, and every transform the same per tile,
// as in the whole-image paths: the bits do not depend on the cut.
#include <algorithm>
#include <cstddef>

#include "math/conv/winograd.h"
#include "math/conv/winograd_f4_internal.h"

namespace wf4 {

namespace {

// A band keeps at least this many tiles: fewer leave the multiply's register tiles part empty and the band's
// pixel copy (two border rows a tile row) a larger share. Images of 32 to 63 tiles are cut by their filters only;
// those under 32 stay whole (winograd_image_parts_pay).
constexpr long kLeastBandTiles = 32;

// Tiles per block inside a part: its input and product planes in about 1 MB (as the blocked path's blocks), whole
// register tiles, at most 96.
long part_block(const Geometry &g, int width) {
    constexpr long kBlockBytes = 1L << 20;
    const long fit = kBlockBytes / (36L * static_cast<long>(sizeof(float)) * (g.cp + width));
    return std::max<long>(g.mr, std::min<long>(fit, 96) / g.mr * g.mr);
}

// Tiles [r0, r1) for panels [p0, p1): their own pixels copied channels-last and transformed, then the blocked
// path's products and output transform (staged where the whole image's blocks stage theirs, for parts of every
// filter only).
void part_tiles(const Geometry &g, const Family &fam, const WinogradFilters &f, const float *in,
                const WinogradF4Output &o, long r0, long r1, int p0, int p1, bool staged) {
    const long v_plane = plane_stride((r1 - r0) * g.cp);
    float *v = grow(block_v, static_cast<std::size_t>(36 * v_plane));
    transform_own_pixels(g, fam, in, r0, r1, v, v_plane);
    multiply_tiles(g, fam, f, v, v_plane, o, r0, r1, p0, p1, staged);
}

Geometry geometry_of_filters(const WinogradFilters &f, int H, int W) {
    return geometry_of(family_of(f.family, f.nr), f.nr, f.M, f.C, H, W);
}

// Part k's tiles [t0, t1) and filters [m0, m1) (panels [p0, p1)).
struct PartRange {
    long t0, t1;
    int p0, p1, m0, m1;
};

PartRange range_of(const Geometry &g, const WinogradParts &parts, int k) {
    PartRange r{};
    const int band = k / parts.groups, group = k % parts.groups;
    r.t0 = band * parts.band_tiles;
    r.t1 = std::min(g.tiles, r.t0 + parts.band_tiles);
    r.p0 = group * parts.group_panels;
    r.p1 = std::min(g.panels, r.p0 + parts.group_panels);
    r.m0 = r.p0 * g.nr;
    r.m1 = std::min(g.M, r.p1 * g.nr);
    return r;
}

}  // namespace

}  // namespace wf4

using namespace wf4;

WinogradParts winograd_image_parts(const WinogradFilters &f, int H, int W, int wanted) {
    WinogradParts parts;
    if (f.M <= 0 || H <= 0 || W <= 0) return parts;
    const Geometry g = geometry_of_filters(f, H, W);
    parts.band_tiles = g.tiles;
    parts.group_panels = g.panels;
    parts.staged = staged_outputs_on(g, nullptr);
    if (!winograd_image_parts_pay(H, W)) return parts;
    const long want = std::max(1, wanted);
    const long bands = std::clamp(g.tiles / kLeastBandTiles, 1L, want);
    // Bands of whole register tiles, so that only the last one has a part-filled tile.
    parts.band_tiles = round_up((g.tiles + bands - 1) / bands, g.mr);
    parts.bands = static_cast<int>((g.tiles + parts.band_tiles - 1) / parts.band_tiles);
    const int groups = static_cast<int>(std::min<long>(g.panels, (want + parts.bands - 1) / parts.bands));
    parts.group_panels = (g.panels + groups - 1) / groups;
    parts.groups = (g.panels + parts.group_panels - 1) / parts.group_panels;
    return parts;
}

WinogradParts winograd_batch_parts(const WinogradFilters &f, int H, int W, int batch) {
    constexpr int kPartsPerThread = 4;
    const int images = std::max(1, batch);
    return winograd_image_parts(f, H, W, (kPartsPerThread * parallel_threads() + images - 1) / images);
}

// In the small detector's training step at batch 8 on eight threads the forward of its 26x26 and larger maps ran
// faster in parts; 13x13 maps (16 tiles, 256 filters over 128 and 256 channels) ran slower, each part reading its
// share of the prepared filters back from memory for 16 tiles, where an image a thread transforms them in cache.
bool winograd_image_parts_pay(int H, int W) {
    return static_cast<long>((H + 3) / 4) * ((W + 3) / 4) >= kLeastBandTiles;
}

void winograd_convolve_part(const WinogradFilters &f, const WinogradParts &parts, int H, int W, const float *in,
                            float *out, int k) {
    if (f.M <= 0 || H <= 0 || W <= 0) return;
    const Family fam = family_of(f.family, f.nr);
    const Geometry g = geometry_of(fam, f.nr, f.M, f.C, H, W);
    const WinogradF4Output o = output_of(g, nullptr, out, work);
    const PartRange r = range_of(g, parts, k);
    const bool staged = r.p0 == 0 && r.p1 == g.panels && parts.staged;
    const long block = part_block(g, (r.p1 - r.p0) * g.nr);
    for (long t = r.t0; t < r.t1; t += block)
        part_tiles(g, fam, f, in, o, t, std::min(r.t1, t + block), r.p0, r.p1, staged);
}

void winograd_add_part(const WinogradFilters &f, const WinogradParts &parts, int H, int W, const float *src,
                       float *dst, int k) {
    if (f.M <= 0 || H <= 0 || W <= 0) return;
    const Geometry g = geometry_of_filters(f, H, W);
    const PartRange r = range_of(g, parts, k);
    const long hw = static_cast<long>(H) * W;
    for (long t = r.t0; t < r.t1;) {
        // A run of tiles along one tile row: 4 image rows of its columns.
        const long ty = t / g.tw, a = t % g.tw, b = std::min<long>(g.tw, a + (r.t1 - t));
        const long x0 = 4 * a, x1 = std::min<long>(W, 4 * b), y1 = std::min<long>(H, 4 * ty + 4);
        for (int m = r.m0; m < r.m1; ++m)
            for (long y = 4 * ty; y < y1; ++y) {
                const long at = m * hw + y * W;
                for (long x = x0; x < x1; ++x) dst[at + x] += src[at + x];
            }
        t += b - a;
    }
}
