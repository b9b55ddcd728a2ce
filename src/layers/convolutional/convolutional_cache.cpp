// The convolution's host-forward cache: prepared Winograd filters (or their taps in lanes) and the weights packed
// for the fused multiply and for the filter-lane kernel, each refreshed when its key no longer matches the layer.
#include "layers/convolutional/convolutional_cache.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "math/conv/conv_direct_lanes.h"
#include "math/gemm_fused.h"
#include "math/line_aligned.h"

namespace {

constexpr int kSamples = 64;

// Where the filters were prepared from, and a sample of the weights at that time.
struct FilterKey {
    std::uint64_t version = 0;
    const float *weights = nullptr;
    int nweights = 0, M = 0, C = 0;
    FusedKernel family = FusedKernel::kPlain;
    float sample[kSamples + 1] = {};
};

// Weights at fixed places spread over the whole array, the last one included.
void sample_weights(const layer &l, float *out) {
    const long n = l.nweights;
    for (int i = 0; i < kSamples; ++i) out[i] = l.weights[n * i / kSamples];
    out[kSamples] = l.weights[n - 1];
}

bool same_sample(const float *a, const float *b) {
    // Bit patterns, so that a NaN weight compares equal to itself and -0 differs from 0.
    for (int i = 0; i <= kSamples; ++i)
        if (std::memcmp(a + i, b + i, sizeof(float)) != 0) return false;
    return true;
}

}  // namespace

struct ConvolutionalCache {
    std::mutex lock;
    std::atomic<std::uint64_t> weights_version{1};
    FilterKey filter_key;
    bool filters_ready = false;
    WinogradFilters filters;
    FilterKey taps_key;
    bool taps_ready = false;
    WinogradTaps taps;
    FilterKey packed_key;
    bool packed_ready = false;
    FusedPackedA packed;
    FilterKey lanes_key;
    bool lanes_ready = false;
    std::vector<float> lanes;
};

ConvolutionalCache *make_convolutional_cache() { return new ConvolutionalCache; }

void free_convolutional_cache(layer &l) {
    if (!l.share_layer) delete static_cast<ConvolutionalCache *>(l.forward_cache);
    l.forward_cache = nullptr;
}

namespace {

ConvolutionalCache *cache_of(const layer &l) {
    return l.type == LAYER_CONVOLUTIONAL ? static_cast<ConvolutionalCache *>(l.forward_cache) : nullptr;
}

FilterKey filter_key_of(const layer &l, std::uint64_t version) {
    FilterKey k;
    k.version = version;
    k.weights = l.weights;
    k.nweights = l.nweights;
    k.M = l.n;
    k.C = l.c;
    k.family = gemm_fused_kernel();
    if (l.weights && l.nweights > 0) sample_weights(l, k.sample);
    return k;
}

bool same_filter_key(const FilterKey &a, const FilterKey &b) {
    return a.version == b.version && a.weights == b.weights && a.nweights == b.nweights && a.M == b.M &&
           a.C == b.C && a.family == b.family && same_sample(a.sample, b.sample);
}

}  // namespace

void fold_rolling_statistics(const layer &l, std::vector<float> &folded) {
    folded.resize(2 * (size_t)l.n);
    for (int f = 0; f < l.n; ++f) {
        const float s = l.scales[f] / std::sqrt(l.rolling_variance[f] + .00001f);
        folded[f] = s;
        folded[l.n + f] = l.biases[f] - l.rolling_mean[f] * s;
    }
}

void convolutional_parameters_changed(const layer &l) {
    if (ConvolutionalCache *c = cache_of(l)) c->weights_version.fetch_add(1);
}

const WinogradFilters *convolutional_winograd_filters(const layer &l) {
    ConvolutionalCache *c = cache_of(l);
    if (!c || !l.weights || l.nweights <= 0 || l.nweights != l.n * l.c * 9) return nullptr;
    std::lock_guard<std::mutex> guard(c->lock);
    const FilterKey key = filter_key_of(l, c->weights_version.load());
    if (!c->filters_ready || !same_filter_key(key, c->filter_key)) {
        winograd_prepare_filters(l.weights, l.n, l.c, c->filters);
        c->filter_key = key;
        c->filters_ready = true;
    }
    return &c->filters;
}

const WinogradTaps *convolutional_winograd_taps(const layer &l) {
    ConvolutionalCache *c = cache_of(l);
    if (!c || !l.weights || l.nweights <= 0 || l.nweights != l.n * l.c * 9) return nullptr;
    std::lock_guard<std::mutex> guard(c->lock);
    const FilterKey key = filter_key_of(l, c->weights_version.load());
    if (!c->taps_ready || !same_filter_key(key, c->taps_key)) {
        winograd_prepare_taps(l.weights, l.n, l.c, c->taps);
        c->taps_key = key;
        c->taps_ready = true;
    }
    return &c->taps;
}

const FusedPackedA *convolutional_packed_weights(const layer &l) {
    ConvolutionalCache *c = cache_of(l);
    const int k = l.size * l.size * l.c;
    if (!c || !l.weights || l.nweights <= 0 || l.groups != 1 || l.nweights != l.n * k) return nullptr;
    std::lock_guard<std::mutex> guard(c->lock);
    const FilterKey key = filter_key_of(l, c->weights_version.load());
    if (!c->packed_ready || !same_filter_key(key, c->packed_key)) {
        gemm_fused_pack_a(l.n, k, l.weights, k, c->packed);
        c->packed_key = key;
        c->packed_ready = true;
    }
    return &c->packed;
}

const float *convolutional_lanes_weights(const layer &l) {
    ConvolutionalCache *c = cache_of(l);
    const int k = l.size * l.size * l.c;
    if (!c || !l.weights || l.nweights <= 0 || l.groups != 1 || l.nweights != l.n * k || l.n < kLanesWidth ||
        l.n > std::max(kLanesMostFilters, kAvx2LanesMostFilters))
        return nullptr;
    std::lock_guard<std::mutex> guard(c->lock);
    const FilterKey key = filter_key_of(l, c->weights_version.load());
    // On a cache line, so that the kernel reads the copy as it is (else each call moves it onto one: for 128 filters
    // of 576 taps a serial 0.3 MB before the threads start).
    float *at = line_aligned(c->lanes, (size_t)lanes_padded_filters(l.n) * k);
    if (!c->lanes_ready || !same_filter_key(key, c->lanes_key)) {
        pack_lanes_weights(l.weights, l.n, k, at);
        c->lanes_key = key;
        c->lanes_ready = true;
    }
    return at;
}
