// Winograd F(2x2, 3x3) for 3x3 convolutions with stride 1 and padding 1 (the output has the input's size): each
// 2x2 block of the output comes from a 4x4 block of the input with 16 multiplies per channel pair instead of 36.
// The filters and the input blocks are transformed into 16 planes, each plane is one fused multiply (M x C by
// C x tiles), and the 16 products are transformed back into the output, where the epilogue (scale, bias,
// activation) is applied. Every step has a fixed order of operations, so the result is the same on every thread
// count; it is within rounding of the direct convolution (the transforms only add, subtract and halve).
#pragma once

#include <vector>

#include "math/gemm_fused.h"

// Whether the transforms cost less than the multiplies they save for M filters over C channels of H x W.
bool winograd_f2_pays(int M, int C, int H, int W);

// out (M planes of H x W) = the 3x3, stride-1, pad-1 convolution of in (C planes of H x W) with weights (M
// filters of C planes of 3x3), then the epilogue (null: none). Working arrays are the calling thread's own and
// are kept for the next call.
void winograd_f2_convolve(const float *weights, int M, int C, int H, int W, const float *in, float *out,
                          const FusedEpilogue *epilogue);

// Winograd F(4x4, 3x3), the same convolution with 36 multiplies per channel pair for every 4x4 block of the output
// instead of 144: the filters become 36 planes of M x C, each 6x6 block of the input 36 values per channel, the
// 36 products (tiles x M each) run on the fused multiply's register kernels, and the output transform applies
// the epilogue. Vectorised transforms (AVX-512, AVX2, plain, following the fused multiply's kernel family),
// threads over blocks of tiles or over planes; the result is the same on every thread count, and within about
// 1e-5 of the largest output magnitude of the direct convolution on trained-like layers (512 channels).

// Filters transformed for the multiply's kernel family of the moment (kept with them, so a later call uses the
// same family). Reused across calls: nothing is allocated once it has grown.
struct WinogradFilters {
    std::vector<float> u;  // 36 planes of panels of nr filters by C channels
    long plane = 0;        // floats between planes
    long first = 0;        // floats from u.data() to the first plane (a cache-line boundary when prepared)
    int M = 0, C = 0, nr = 0;
    FusedKernel family = FusedKernel::kPlain;
};
void winograd_prepare_filters(const float *weights, int M, int C, WinogradFilters &filters);
// The same preparation as items of a caller's own loop: winograd_filters_begin sizes `filters` for M filters of C
// channels and gives the item count; item k (any thread, any order) transforms a panel of filters for a run of
// channels.
int winograd_filters_begin(int M, int C, WinogradFilters &filters);
void winograd_filters_item(const float *weights, WinogradFilters &filters, int k);
// Item k for the filters of the transposed convolution, read from a layer's weights of C filters of M channels
// (filter m, channel c: the layer's filter c, channel m, taps reversed): the bits of winograd_filters_item on that
// flipped copy, without making it.
void winograd_filters_item_flipped(const float *layer_weights, WinogradFilters &filters, int k);

// out (M planes of H x W) = the 3x3, stride-1, pad-1 convolution of in (C planes of H x W), then the epilogue (null:
// none; scale and bias per filter; kCustom applied to the output's rows or to runs of whole planes; kMish, the bits of
// mish_array_vector with its input kept, computed from staged rows where the call stages them, else through
// `apply` as kCustom). Working arrays are the calling thread's own and are kept for the next call.
void winograd_convolve_prepared(const WinogradFilters &filters, int H, int W, const float *in, float *out,
                                const FusedEpilogue *epilogue);
// The weights (M filters of C planes of 3x3) with the taps of each group of `lanes` filters (the transforms' vector
// width of the kernel family) side by side: tap e of filter m, channel c at taps[((m / lanes * C + c) * 9 + e) *
// lanes + m % lanes], zeros past M to the end of the multiply's last panel of filters. As many floats as the
// weights (give or take that panel), kept by a layer whose filters are transformed on every call: the transform
// then reads one stream instead of turning `lanes` filters' runs of taps into lanes itself.
struct WinogradTaps {
    std::vector<float> taps;
    int M = 0, C = 0;
    FusedKernel family = FusedKernel::kPlain;
};
void winograd_prepare_taps(const float *weights, int M, int C, WinogradTaps &taps);

// Whether winograd_convolve_prepared_rows takes these filters over H x W: images of tiles enough for the blocked
// path, whose blocks of tiles can start at any tile row.
bool winograd_rows_take(const WinogradFilters &filters, int H, int W);
// Output rows [y0, y1) of winograd_convolve_prepared (y0 a multiple of 4; y1 too, or H), with the same bits: the
// blocks of the whole call's size over those rows' tiles alone, each copying its own pixels (input rows y0 - 1 to
// y1 + 4 at most). For a pass that runs several layers a band of rows at a time.
// in_plane > 0: the input's channel planes lie that many floats apart (a window of the rows the band reads, row y of
// channel c at in + c * in_plane + y * W), else H x W.
void winograd_convolve_prepared_rows(const WinogradFilters &filters, int H, int W, const float *in, float *out,
                                     const FusedEpilogue *epilogue, int y0, int y1, long in_plane = 0);
// The same from plain weights (M filters of C planes of 3x3), transformed on every call: once for all blocks of
// an image of many tiles, else depth block by depth block inside the multiply (where they stay in cache), from
// `taps` when given (prepared from these weights; ignored when prepared for another shape or kernel family).
void winograd_convolve(const float *weights, int M, int C, int H, int W, const float *in, float *out,
                       const FusedEpilogue *epilogue, const WinogradTaps *taps = nullptr);

// Whether winograd_convolve (filters transformed on the call) is faster than the fused multiply's direct
// convolution for M filters over C channels of H x W, measured on the benchmark detectors' layers.
bool winograd_pays(int M, int C, int H, int W);
// The same for winograd_convolve_prepared, with the filters transformed beforehand.
bool winograd_prepared_pays(int M, int C, int H, int W);
// Whether filters prepared once and kept (four times the weights' memory) beat transforming them on every call,
// on the thread count of the moment: on images of few tiles the multiply reads each prepared value only a few
// times, so the filters are faster transformed in cache on the call than read back from memory.
bool winograd_keeps_filters(int M, int C, int H, int W);

// One image's convolution (no epilogue) cut into parts of about equal work, for a caller that spreads the parts of
// several images over the threads (a training batch of an image per thread or more, where an image per thread
// leaves every thread idle from its own image's end to the slowest one's): bands of tiles by groups of filter
// panels. Each part copies and transforms its own tiles' pixels, multiplies its panels' 36 planes and transforms
// them back on the calling thread alone; every output value has the arithmetic of winograd_convolve_prepared, so
// the bits do not depend on the cut or on the thread that runs a part.
struct WinogradParts {
    long band_tiles = 0;  // tiles per band (the last may have fewer)
    int group_panels = 0;  // filter panels per group (the last may have fewer)
    int bands = 1, groups = 1;
    bool staged = false;  // parts of every filter go through the staged output (decided once for all parts)
    int count() const { return bands * groups; }
};
// About `wanted` parts (at least one) of an H x W image for these filters; fewer where a band would be too small
// to keep the multiply's register tiles full, and one (the whole image) where winograd_image_parts_pay says no.
WinogradParts winograd_image_parts(const WinogradFilters &filters, int H, int W, int wanted);
// The parts of each of a batch's `batch` images when all of them go to the threads at once: about four parts a
// thread in all, so that threads that finish early take over from slower ones.
WinogradParts winograd_batch_parts(const WinogradFilters &filters, int H, int W, int batch);
// Whether an H x W image has tiles enough to pay for parts (32).
bool winograd_image_parts_pay(int H, int W);
// Part k of the image in (C planes of H x W) into out (M planes of H x W): only its filters' pixels of its tiles
// are written.
void winograd_convolve_part(const WinogradFilters &filters, const WinogradParts &parts, int H, int W,
                            const float *in, float *out, int k);
// dst += src over the pixels part k writes (both M planes of H x W).
void winograd_add_part(const WinogradFilters &filters, const WinogradParts &parts, int H, int W, const float *src,
                       float *dst, int k);
