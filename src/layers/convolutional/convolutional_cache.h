// What the convolution's host forward keeps from one call to the next: the filters transformed for Winograd's
// multiply (or their taps in the transforms' lanes), and the weights packed for the fused multiply and for the
// direct convolution's filter-lane kernel. The rolling statistics are folded again on every call (a few operations
// per filter: not worth a cache that a direct write to those arrays could leave stale). The cache hangs off the
// layer record (forward_cache), made by the constructor and shared with a layer that borrows the parameters
// (share_layer), so that every copy of the record sees one cache.
//
// A stale cache is a wrong result without a message, so the filters are keyed three ways: a version that every
// routine writing the weights bumps (convolutional_parameters_changed), the array's address and size, and a sample
// of the weights themselves, which catches whole-array writers that forgot the call. A layer without a cache (a
// record built by hand) gets null and the caller works from the arrays.
#pragma once

#include <vector>

#include "math/conv/winograd.h"
#include "quillax/network.h"

struct ConvolutionalCache;
struct FusedPackedA;  // math/gemm_fused.h

// A new, empty cache; the constructor hangs it on its layer.
ConvolutionalCache *make_convolutional_cache();
// Releases the cache of a layer that owns it (not one borrowed through share_layer).
void free_convolutional_cache(layer &l);

// Every writer of l's weights calls this afterwards (no-op without a cache, or for another kind of layer).
void convolutional_parameters_changed(const layer &l);

// The filters of l (M = l.n filters over l.c channels of 3x3) prepared for winograd_convolve_prepared, prepared
// now when stale; null without a cache. Safe to call from several threads.
const WinogradFilters *convolutional_winograd_filters(const layer &l);

// The weights of l (M = l.n filters over l.c channels of 3x3) with their taps in the Winograd transforms' lanes, for
// the layers whose filters are transformed on every call (winograd_prepare_taps), prepared now when stale (keyed as
// the Winograd filters); null without a cache. Safe to call from several threads.
const WinogradTaps *convolutional_winograd_taps(const layer &l);

// The weights of l (groups of one) copied into the order the fused multiply's register tiles read them, copied now
// when stale (keyed as the Winograd filters); null without a cache. Safe to call from several threads.
const FusedPackedA *convolutional_packed_weights(const layer &l);

// The weights of l (groups of one, stride 2, 16-64 filters) packed for the direct convolution's filter-lane kernel
// (pack_lanes_weights), packed now when stale (keyed as the Winograd filters); null without a cache or for another
// shape. Safe to call from several threads.
const float *convolutional_lanes_weights(const layer &l);

// Per-filter scale and bias of the epilogue: the rolling statistics folded as the batch-norm pass would apply
// them, (x - mean) / sqrt(variance + 0.00001) * scale + bias = x * s + (bias - mean * s), into `folded` (scale
// at [f], bias at [l.n + f]).
void fold_rolling_statistics(const layer &l, std::vector<float> &folded);
