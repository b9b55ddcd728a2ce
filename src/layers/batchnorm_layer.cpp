// Batch normalization on the host: per-channel statistics over the batch and the spatial positions, a learned
// scale and bias, and the four backward routines. Rolling statistics serve inference.
#include "layers/batchnorm_layer.h"

#include <immintrin.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/cpu_features.h"
#include "core/lanes.h"
#include "core/utils.h"
#include "math/blas.h"
#include "gpu/quil_cuda.h"
#include "layers/layer_common.h"

static const float kEpsilon = .00001f;

void allocate_batchnorm_arrays(layer *l, int n, size_t total) {
    l->scales = xcalloc_t(float, n);
    std::fill(l->scales, l->scales + n, 1.f);
    l->scale_updates = xcalloc_t(float, n);
    l->mean = xcalloc_t(float, n);
    l->variance = xcalloc_t(float, n);
    l->rolling_mean = xcalloc_t(float, n);
    l->rolling_variance = xcalloc_t(float, n);
    l->mean_delta = xcalloc_t(float, n);
    l->variance_delta = xcalloc_t(float, n);
    l->bn_input = xcalloc_t(float, total);
    l->bn_normalized = xcalloc_t(float, total);
}

layer make_batchnorm_layer(int batch, int w, int h, int c, int train) {
    fprintf(stderr, "Batch Normalization Layer: %d x %d x %d image\n", w, h, c);
    layer l{};
    l.type = LAYER_BATCHNORM;
    l.batch = batch;
    l.train = train;
    l.h = l.out_h = h;
    l.w = l.out_w = w;
    l.c = l.out_c = l.n = c;
    l.inputs = l.outputs = h * w * c;
    const size_t total = (size_t)batch * l.outputs;
    l.output = xcalloc_t(float, total);
    l.delta = xcalloc_t(float, total);
    l.biases = xcalloc_t(float, c);
    l.bias_updates = xcalloc_t(float, c);
    allocate_batchnorm_arrays(&l, c, total);
    l.learning_rate_scale = 1;
    l.forward = forward_batchnorm_layer;
    l.backward = backward_batchnorm_layer;
    l.update = update_batchnorm_layer;
    if (current_gpu_index >= 0) make_batchnorm_gpu_arrays(&l);
    return l;
}

void batch_statistics(float *x, int batch, int filters, int spatial, float *mean, float *variance) {
    mean_cpu(x, batch, filters, spatial, mean);
    if ((long long)batch * spatial > 1) variance_cpu(x, mean, batch, filters, spatial, variance);
    else std::fill(variance, variance + filters, 0.f);
}

void roll_statistics(float *rolling, const float *current, int n, float keep) {
    scal_cpu(n, keep, rolling, 1);
    axpy_cpu(n, 1 - keep, const_cast<float *>(current), 1, rolling, 1);
}

// bn_normalized is read again only by a later backward pass: on AVX-512 its values go to memory with streaming
// stores, which neither read the lines they replace nor take cache space from the values the next layer reads.
static bool streaming_stores() {
    static const bool usable = cpu_has_avx512() != 0;
    return usable;
}

// p is 64-byte aligned.
__attribute__((target("avx512f"))) static void stream_lanes(float *p, const lanes16 &v) {
    __m512 r;
    std::memcpy(&r, &v, sizeof r);
    _mm512_stream_ps(p, r);
}

__attribute__((target("avx512f"))) static void stream_fence() { _mm_sfence(); }

// The sixteen-lane passes below are built for the widest vectors the processor has (AVX-512, AVX2, or the base
// instruction set), chosen once at load; their arithmetic is element-wise and unfused, so every choice gives the
// same bits. Built for the base set alone, the lanes live on the stack and the passes cost more than the
// convolution they follow.
#define QX_LANE_CLONES QX_TARGET_CLONES

namespace {

// The passes below work channel by channel (a channel's planes of every image are one task) or plane by plane,
// spread over the threads. A channel's sums run in the fixed lane order of lane_sums, so every result is the
// same whatever the thread count; each value is written by one task only. The arithmetic differs from the
// documented routines (kept above as references and for the GPU twins) only in the order of the sums and in
// multiplying by reciprocals.
struct Planes {
    int batch, channels, spatial;
    size_t at(int b, int f) const { return ((size_t)b * channels + f) * spatial; }
    long count() const { return (long)batch * channels * spatial; }
};

template <int N, typename Vec, typename One>
__attribute__((always_inline)) inline std::array<double, N> channel_sums(const Planes &g, int f, Vec vec, One one) {
    return lane_sums<N>(g.batch, g.spatial, [&](int b) { return g.at(b, f); }, vec, one);
}

// y, or y * .1 in the lanes whose sign bit is set: the leaky activation pass's values (in place).
__attribute__((always_inline)) inline void leaky_lanes(lanes16 &y) {
    for (lanes8 &h : y.half) {
        const lanes8 scaled = h * .1f;
        ilanes8 bits, scaled_bits;
        std::memcpy(&bits, &h, sizeof bits);
        std::memcpy(&scaled_bits, &scaled, sizeof scaled_bits);
        const ilanes8 negative = bits < 0;
        const ilanes8 r = (scaled_bits & negative) | (bits & ~negative);
        std::memcpy(&h, &r, sizeof h);
    }
}

// Training: the batch statistics of channel f of `src`, the rolling averages, and in one pass over its planes
// the kept input, the normalized values and the scaled and biased output; with an element-wise activation `a`
// other than LINEAR each plane is then activated while it is still in cache (as the layer's activation pass
// would do it plane by plane, keeping the activation's input where the layer has room for it).
QX_LANE_CLONES void normalize_channel_training(const layer &l, const Planes &g, int f, const float *src,
                                               ACTIVATION a) {
    const double n = (double)g.batch * g.spatial;
    // Plane by plane, so that the second look at a plane finds it in cache: its sum, then the sum of squared
    // deviations from its own (float) mean and of the deviations themselves; the planes are then combined in
    // order, in double: Σ(x − mean)² = Σ over planes of S + 2·(m − mean)·D + count·(m − mean)², exact algebra for
    // any plane mean m. The order is fixed by the shape alone, whatever the thread.
    static thread_local std::vector<double> plane_stats;
    if (plane_stats.size() < 3 * (size_t)g.batch) plane_stats.resize(3 * (size_t)g.batch);
    double *sums = plane_stats.data(), *squares = sums + g.batch, *deviations = squares + g.batch;
    using S1 = std::array<float, 1>;
    using S2 = std::array<float, 2>;
    double total = 0;
    for (int b = 0; b < g.batch; ++b) {
        const float *x = src + g.at(b, f);
        sums[b] = lane_sums<1>(
            1, g.spatial, [](int) { return (size_t)0; },
            [&](size_t k, lanes16 *acc) {
                lanes16 v;
                load_lanes(v, x + k);
                acc[0] += v;
            },
            [&](size_t k) { return S1{x[k]}; })[0];
        const float m = (float)(sums[b] / g.spatial);
        const std::array<double, 2> sd = lane_sums<2>(
            1, g.spatial, [](int) { return (size_t)0; },
            [&](size_t k, lanes16 *acc) {
                lanes16 v;
                load_lanes(v, x + k);
                const lanes16 d = v - m;
                acc[0] += d * d;
                acc[1] += d;
            },
            [&](size_t k) {
                const float d = x[k] - m;
                return S2{d * d, d};
            });
        squares[b] = sd[0];
        deviations[b] = sd[1];
        total += sums[b];
    }
    const double exact_mean = total / n;
    const float mean = (float)(total * (1.0 / n));
    float variance = 0;
    if (n > 1) {
        double m2 = 0;
        for (int b = 0; b < g.batch; ++b) {
            const double shift = (double)(float)(sums[b] / g.spatial) - exact_mean;
            m2 += squares[b] + 2 * shift * deviations[b] + g.spatial * shift * shift;
        }
        variance = (float)(std::max(m2, 0.0) * (1.0 / (n - 1)));
    }
    l.mean[f] = mean;
    l.variance[f] = variance;
    const float keep = .9f;
    l.rolling_mean[f] *= keep;
    l.rolling_mean[f] += (1 - keep) * mean;
    l.rolling_variance[f] *= keep;
    l.rolling_variance[f] += (1 - keep) * variance;
    const float inv_sd = 1.f / std::sqrt(variance + kEpsilon), scale = l.scales[f], bias = l.biases[f];
    const bool stream = streaming_stores();
    // Leaky is applied in registers as the values are stored, with the activation pass's arithmetic (negative
    // values, by their sign bit, times .1; the others kept): one pass over the planes fewer.
    const bool leaky = a == LEAKY || a == REVLEAKY;
    for (int b = 0; b < g.batch; ++b) {
        const size_t at = g.at(b, f);
        const float *x = src + at;
        float *kept = l.bn_input + at, *normalized = l.bn_normalized + at, *out = l.output + at;
        // Values that are already in bn_input need no copy there.
        const bool copy = x != kept;
        auto one = [&](int i) {
            const float v = x[i], xn = (v - mean) * inv_sd;
            kept[i] = v;
            normalized[i] = xn;
            const float y = xn * scale + bias;
            out[i] = leaky && std::signbit(y) ? y * .1f : y;
        };
        // Value by value up to the first 64-byte boundary of the normalized plane, which the streaming stores
        // need; every value gets the same arithmetic whichever loop computes it.
        const int head = stream ? std::min(g.spatial, (int)((64 - ((uintptr_t)normalized & 63)) & 63) / 4) : 0;
        int i = 0;
        for (; i < head; ++i) one(i);
        for (; i + 16 <= g.spatial; i += 16) {
            lanes16 v;
            load_lanes(v, x + i);
            const lanes16 xn = (v - mean) * inv_sd;
            if (copy) store_lanes(kept + i, v);
            if (stream) stream_lanes(normalized + i, xn);
            else store_lanes(normalized + i, xn);
            lanes16 y = xn * scale + bias;
            if (leaky) leaky_lanes(y);
            store_lanes(out + i, y);
        }
        for (; i < g.spatial; ++i) one(i);
        if (a != LINEAR && !leaky)
            activate_layer_output(out, l.activation_input ? l.activation_input + at : nullptr, g.spatial, 1, 1,
                                  g.spatial, a);
    }
    // The streamed values are in memory before any other thread can read them.
    if (stream) stream_fence();
}

// Inference: the rolling statistics, the scale and the bias over one plane of channel f.
void normalize_plane_inference(const layer &l, const Planes &g, int b, int f, const float *src) {
    const float mean = l.rolling_mean[f], sd = std::sqrt(l.rolling_variance[f] + kEpsilon);
    const float scale = l.scales[f], bias = l.biases[f];
    const size_t at = g.at(b, f);
    const float *x = src + at;
    float *out = l.output + at;
    for (int i = 0; i < g.spatial; ++i) {
        const float xn = (x[i] - mean) / sd;
        out[i] = xn * scale + bias;
    }
}

// d times the leaky slope at y, lane for lane: 1 where y > 0, .1 elsewhere (a NaN y takes .1, as one at a time).
__attribute__((always_inline)) inline void leaky_gate(lanes16 &d, const lanes16 &y) {
    const lanes8 one = lanes8{} + 1.f, tenth = lanes8{} + .1f;
    ilanes8 a, b;
    std::memcpy(&a, &one, sizeof a);
    std::memcpy(&b, &tenth, sizeof b);
    for (int i = 0; i < 2; ++i) {
        const ilanes8 positive = y.half[i] > 0.f;
        const ilanes8 slope_bits = (a & positive) | (b & ~positive);
        lanes8 slope;
        std::memcpy(&slope, &slope_bits, sizeof slope);
        d.half[i] *= slope;
    }
}

// Where the leaky activation's slope comes from in the backward pass: none (no activation folded in), the
// layer's leaky output, or recomputed from the kept input.
enum class Gate { kNone, kOutput, kRecomputed };

// Channel f of the backward pass: the bias and scale gradients, then the gradient through the normalization
// with the batch statistics, in place in `delta`. One pass gathers the three sums the routines need (the sums
// of the scaled gradient are the scale times these), a second writes the new gradient. With a gate the first
// pass also takes the gradient through the activation, so the activation's gradient costs no pass of its own;
// the values are those of the two passes one after the other. Read from the leaky output, the gated gradient is
// written back for the second pass; recomputed, the slope comes from the normalized output the forward pass
// computed from the same kept input with the same arithmetic (the leaky output is positive exactly where that
// is), in both passes, and nothing is written until the end: two streams over the channel fewer.
template <Gate G>
__attribute__((always_inline)) inline void backward_channel(const layer &l, const Planes &g, int f,
                                                            const float *gate) {
    const float *x = l.bn_input;
    float *delta = l.delta;
    const float mean = l.mean[f], variance = l.variance[f], scale = l.scales[f];
    // The forward pass's normalized and scaled value, bit for bit.
    const float inv_sd = 1.f / std::sqrt(variance + kEpsilon), bias = l.biases[f];
    auto slope_of = [&](float v) {
        const float y = (v - mean) * inv_sd * scale + bias;
        return y > 0 ? 1.f : .1f;
    };
    const std::array<double, 2> sums = channel_sums<2>(
        g, f,
        [&](size_t k, lanes16 *acc) {
            lanes16 d, v;
            load_lanes(d, delta + k);
            load_lanes(v, x + k);
            if constexpr (G == Gate::kOutput) {
                lanes16 y;
                load_lanes(y, gate + k);
                leaky_gate(d, y);
                store_lanes(delta + k, d);
            } else if constexpr (G == Gate::kRecomputed) {
                leaky_gate(d, (v - mean) * inv_sd * scale + bias);
            }
            acc[0] += d;
            acc[1] += d * (v - mean);
        },
        [&](size_t k) {
            if constexpr (G == Gate::kOutput) delta[k] *= gate[k] > 0 ? 1.f : .1f;
            const float d = G == Gate::kRecomputed ? delta[k] * slope_of(x[k]) : delta[k];
            return std::array<float, 2>{d, d * (x[k] - mean)};
        });
    // The normalized values are (x − mean) / sqrt(variance + ε): the scale gradient Σ delta·x̂ is the second sum
    // times that factor, without reading the kept normalized values back.
    const double sum_d = sums[0], sum_dxm = sums[1];
    const double sum_dxn = sum_dxm / std::sqrt((double)(variance + kEpsilon));
    l.bias_updates[f] += (float)sum_d;
    l.scale_updates[f] += (float)sum_dxn;
    const float mean_delta = (float)(sum_d * scale) * (-1.f / std::sqrt(variance + kEpsilon));
    const float variance_delta = (float)(sum_dxm * scale) * -.5f * std::pow(variance + kEpsilon, -1.5f);
    l.mean_delta[f] = mean_delta;
    l.variance_delta[f] = variance_delta;
    // delta·scale / (sqrt(variance) + ε) + variance_delta·2·(x − mean) / count + mean_delta / count, with the
    // per-channel factors taken once.
    const float count = (float)(g.batch * g.spatial);
    const float gain = scale / (std::sqrt(variance) + kEpsilon), slope = variance_delta * 2.f / count;
    const float shift = mean_delta / count;
    for (int b = 0; b < g.batch; ++b) {
        const size_t at = g.at(b, f);
        float *d = delta + at;
        const float *xb = x + at;
        for_lanes(
            g.spatial,
            [&](int i) {
                lanes16 dv, xv;
                load_lanes(dv, d + i);
                load_lanes(xv, xb + i);
                if constexpr (G == Gate::kRecomputed) leaky_gate(dv, (xv - mean) * inv_sd * scale + bias);
                store_lanes(d + i, dv * gain + (xv - mean) * slope + shift);
            },
            [&](int i) {
                const float dv = G == Gate::kRecomputed ? d[i] * slope_of(xb[i]) : d[i];
                d[i] = dv * gain + (xb[i] - mean) * slope + shift;
            });
    }
}

QX_LANE_CLONES void backward_channel_plain(const layer &l, const Planes &g, int f) {
    backward_channel<Gate::kNone>(l, g, f, nullptr);
}

QX_LANE_CLONES void backward_channel_gated(const layer &l, const Planes &g, int f, const float *gate) {
    backward_channel<Gate::kOutput>(l, g, f, gate);
}

QX_LANE_CLONES void backward_channel_recomputed(const layer &l, const Planes &g, int f) {
    backward_channel<Gate::kRecomputed>(l, g, f, nullptr);
}

Planes planes_of(const layer &l) {
    // A connected layer normalizes each output over the batch: one channel per output, one value per plane.
    if (l.type == LAYER_CONNECTED) return {l.batch, l.outputs, 1};
    return {l.batch, l.out_c, l.out_h * l.out_w};
}

}  // namespace

void forward_batchnorm_layer(layer l, network_state state) { forward_batchnorm_activated(l, state, LINEAR); }

void forward_batchnorm_activated(layer l, network_state state, ACTIVATION a, bool kept) {
    const Planes g = planes_of(l);
    // A convolutional layer built without training (a frozen layer of a training network) has no arrays for
    // batch statistics: it normalizes with its rolling statistics, which therefore stay as loaded.
    const bool batch_stats = state.train && (l.type != LAYER_CONVOLUTIONAL || l.train);
    // A batch-norm layer of its own normalizes its input into its output; the other kinds their own output, or
    // what they already keep in bn_input.
    const float *src = l.type == LAYER_BATCHNORM ? state.input : kept && batch_stats ? l.bn_input : l.output;
    const bool threads = worth_threads(g.count());
    if (batch_stats) {
        for_each_index(g.channels, threads, [&](long f) { normalize_channel_training(l, g, (int)f, src, a); });
        return;
    }
    const long planes = (long)g.batch * g.channels;
    for_each_index(planes, threads, [&](long p) {
        const int b = (int)(p / g.channels), f = (int)(p % g.channels);
        normalize_plane_inference(l, g, b, f, src);
        if (a == LINEAR) return;
        const size_t at = g.at(b, f);
        activate_layer_output(l.output + at, l.activation_input ? l.activation_input + at : nullptr, g.spatial, 1,
                              1, g.spatial, a);
    });
}

void backward_batchnorm_layer(layer l, network_state state) {
    const Planes g = planes_of(l);
    const bool threads = worth_threads(g.count());
    for_each_index(g.channels, threads, [&](long f) { backward_channel_plain(l, g, (int)f); });
    // Another consumer of the previous layer's output may already have added its share.
    if (l.type == LAYER_BATCHNORM && state.delta) {
        add_into_threaded(g.count(), l.delta, state.delta);
    }
}

void backward_batchnorm_after_leaky(layer l, const float *leaky_output) {
    const Planes g = planes_of(l);
    for_each_index(g.channels, worth_threads(g.count()),
                   [&](long f) { backward_channel_gated(l, g, (int)f, leaky_output); });
}

void backward_batchnorm_after_leaky_recomputed(layer l) {
    const Planes g = planes_of(l);
    for_each_index(g.channels, worth_threads(g.count()), [&](long f) { backward_channel_recomputed(l, g, (int)f); });
}

void fold_batchnorm_statistics(layer l, int n, int per_filter, float epsilon) {
    for (int i = 0; i < n; ++i) {
        const float s = l.scales[i] / (float)std::sqrt((double)(l.rolling_variance[i] + epsilon));
        for (int j = 0; j < per_filter; ++j) l.weights[(size_t)i * per_filter + j] *= s;
        l.biases[i] -= l.rolling_mean[i] * s;
        l.scales[i] = 1;
        l.rolling_mean[i] = 0;
        l.rolling_variance[i] = 1;
    }
}

void update_batchnorm_layer(layer l, int batch, float learning_rate, float momentum, float) {
    momentum_step_cpu(l.c, learning_rate / batch, momentum, l.bias_updates, l.biases);
    momentum_step_cpu(l.c, learning_rate / batch, momentum, l.scale_updates, l.scales);
}

void resize_batchnorm_layer(layer *l, int w, int h) {
    l->out_h = l->h = h;
    l->out_w = l->w = w;
    l->outputs = l->inputs = h * w * l->c;
    const size_t bytes = (size_t)l->batch * l->outputs * sizeof(float);
    l->output = (float *)xrealloc(l->output, bytes);
    l->delta = (float *)xrealloc(l->delta, bytes);
    l->bn_input = (float *)xrealloc(l->bn_input, bytes);
    l->bn_normalized = (float *)xrealloc(l->bn_normalized, bytes);
    if (l->output_gpu) resize_batchnorm_gpu_arrays(l);
}

void backward_scale_cpu(float *x_norm, float *delta, int batch, int n, int size, float *scale_updates) {
    for (int f = 0; f < n; ++f) {
        float sum = 0;
        for (int b = 0; b < batch; ++b)
            for (int i = 0; i < size; ++i) {
                const size_t index = ((size_t)b * n + f) * size + i;
                sum += delta[index] * x_norm[index];
            }
        scale_updates[f] += sum;
    }
}

void mean_delta_cpu(float *delta, float *variance, int batch, int filters, int spatial, float *mean_delta) {
    for (int f = 0; f < filters; ++f) {
        float sum = 0;
        for (int b = 0; b < batch; ++b)
            for (int i = 0; i < spatial; ++i) sum += delta[((size_t)b * filters + f) * spatial + i];
        mean_delta[f] = sum * (-1.f / std::sqrt(variance[f] + kEpsilon));
    }
}

void variance_delta_cpu(float *x, float *delta, float *mean, float *variance, int batch, int filters, int spatial,
                        float *variance_delta) {
    for (int f = 0; f < filters; ++f) {
        float sum = 0;
        for (int b = 0; b < batch; ++b)
            for (int i = 0; i < spatial; ++i) {
                const size_t index = ((size_t)b * filters + f) * spatial + i;
                sum += delta[index] * (x[index] - mean[f]);
            }
        variance_delta[f] = sum * -.5f * std::pow(variance[f] + kEpsilon, -1.5f);
    }
}

void normalize_delta_cpu(float *x, float *mean, float *variance, float *mean_delta, float *variance_delta, int batch,
                         int filters, int spatial, float *delta) {
    const int count = batch * spatial;
    for (int b = 0; b < batch; ++b)
        for (int f = 0; f < filters; ++f)
            for (int i = 0; i < spatial; ++i) {
                const size_t index = ((size_t)b * filters + f) * spatial + i;
                delta[index] = delta[index] / (std::sqrt(variance[f]) + kEpsilon) +
                               variance_delta[f] * 2.f * (x[index] - mean[f]) / count +
                               mean_delta[f] / count;
            }
}
