// Helpers shared by the feed-forward layers.
#include "layers/layer_common.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/parallel.h"
#include "math/activations.h"
#include "math/blas.h"
#include "math/gemm_avx.h"

// Routes a layer's activation and its derivative to the matching math routine, and resizes the
// zero-filled arrays that layers work on. For element-wise kinds, activate_output and
// bias_and_activate cut the output into pieces for parallel_for, and each piece goes through
// activate_layer_output. The channel normalisations go there as one whole array, since a value
// depends on the other channels. The forward side has to run before gradient_output, which reads
// the outputs and activation_input that it left. No state is held here: results live in the
// caller's arrays.
bool activation_needs_input(ACTIVATION a) { return a == SWISH || a == MISH || a == HARD_MISH; }

void activate_layer_output(float *output, float *activation_input, int count, int batch, int channels, int spatial,
                           ACTIVATION a) {
    // output is both source and destination, so the pre-activation values are gone afterwards,
    // except for what a routine kept in activation_input.
    switch (a) {
        case SWISH: activate_array_swish(output, count, activation_input, output); break;
        case MISH: activate_array_mish(output, count, activation_input, output); break;
        case HARD_MISH: activate_array_hard_mish(output, count, activation_input, output); break;
        case NORMALIZE_CHANNELS:
            activate_array_normalize_channels(output, count, batch, channels, spatial, output);
            break;
        case NORMALIZE_CHANNELS_SOFTMAX:
            activate_array_normalize_channels_softmax(output, count, batch, channels, spatial, output, 0);
            break;
        // The last argument is all that separates the two softmax kinds: 1 here, 0 above.
        case NORMALIZE_CHANNELS_SOFTMAX_MAXVAL:
            activate_array_normalize_channels_softmax(output, count, batch, channels, spatial, output, 1);
            break;
        case LOGISTIC: case RELU: case RELU6: case RELIE: case LINEAR: case RAMP: case TANH: case PLSE:
        case REVLEAKY: case LEAKY: case ELU: case LOGGY: case STAIR: case HARDTAN: case LHTAN: case SELU:
        case GELU:
            activate_array_cpu_avx(output, count, a);
            break;
    }
}

void gradient_layer_output(float *output, float *activation_input, int count, int batch, int channels, int spatial,
                           ACTIVATION a, float *delta) {
    switch (a) {
        case NORMALIZE_CHANNELS:
            gradient_array_normalize_channels(output, count, batch, channels, spatial, delta);
            break;
        case NORMALIZE_CHANNELS_SOFTMAX:
        case NORMALIZE_CHANNELS_SOFTMAX_MAXVAL:
            gradient_array_normalize_channels_softmax(output, count, batch, channels, spatial, delta);
            break;
        case LOGISTIC: case RELU: case RELU6: case RELIE: case LINEAR: case RAMP: case TANH: case PLSE:
        case REVLEAKY: case LEAKY: case ELU: case LOGGY: case STAIR: case HARDTAN: case LHTAN: case SELU:
        case GELU: case SWISH: case MISH: case HARD_MISH:
            // Swish, mish and hard-mish need no cases of their own here, because this routine is
            // also handed activation_input.
            gradient_array_threaded(a, output, activation_input, count, delta);
            break;
    }
}

bool activation_is_elementwise(ACTIVATION a) {
    switch (a) {
        case NORMALIZE_CHANNELS: case NORMALIZE_CHANNELS_SOFTMAX: case NORMALIZE_CHANNELS_SOFTMAX_MAXVAL:
            return false;
        case LOGISTIC: case RELU: case RELU6: case RELIE: case LINEAR: case RAMP: case TANH: case PLSE:
        case REVLEAKY: case LEAKY: case ELU: case LOGGY: case STAIR: case HARDTAN: case LHTAN: case SELU:
        case GELU: case SWISH: case MISH: case HARD_MISH:
            return true;
    }
    // Reached only by a value outside the listed kinds, which then counts as element-wise.
    return true;
}

void bias_and_activate(float *output, float *activation_input, const float *biases, int batch, int channels,
                       int spatial, ACTIVATION a) {
    const long planes = (long)batch * channels;
    const long count = planes * spatial;
    // A normalisation mixes channels, so every bias must be added before the single call over all
    // planes.
    if (!activation_is_elementwise(a)) {
        if (biases) add_bias(output, biases, batch, channels, spatial);
        activate_layer_output(output, activation_input, (int)count, batch, channels, spatial, a);
        return;
    }
    // The larger the planes, the fewer of them justify threads: spatial = 1024 gives 32768 / 1024
    // = 32, and from 16384 up the floor of 2 holds. The inner max avoids a division by zero.
    const long min_planes = std::max(2L, (1L << 15) / std::max(spatial, 1));
    parallel_for(
        planes,
        [&](long p) {
            float *o = output + p * spatial;
            if (biases) {
                // Planes run image by image, so the remainder is the channel: with 3 channels,
                // plane 4 is channel 1 of image 1.
                const float bias = biases[p % channels];
                for (int i = 0; i < spatial; ++i) o[i] += bias;
            }
            activate_layer_output(o, activation_input ? activation_input + p * spatial : nullptr, spatial, 1, 1,
                                  spatial, a);
        },
        min_planes);
}

void activate_output(const layer &l) {
    const ACTIVATION a = static_cast<ACTIVATION>(l.activation);
    if (a == LINEAR) return;
    if (activation_is_elementwise(a)) {
        // Value by value: contiguous chunks over the threads.
        constexpr long kChunk = 1L << 14;
        const long n = static_cast<long>(l.outputs) * l.batch;
        // Rounding up counts a partial last chunk: n = 40000 gives 3 chunks, the last with 40000 -
        // 32768 = 7232 values.
        parallel_for(
            (n + kChunk - 1) / kChunk,
            [&](long c) {
                const long begin = c * kChunk, len = std::min(n, begin + kChunk) - begin;
                // The kept array is offset like the output, so that the backward pass finds each
                // value at the same index.
                float *keep = l.activation_input ? l.activation_input + begin : nullptr;
                activate_layer_output(l.output + begin, keep, static_cast<int>(len), 1, 1, static_cast<int>(len), a);
            },
            2);
        return;
    }
    activate_layer_output(l.output, l.activation_input, l.outputs * l.batch, l.batch, l.out_c, l.out_w * l.out_h,
                          static_cast<ACTIVATION>(l.activation));
}

void gradient_output(const layer &l) {
    // l.delta is scaled in place, so a second call in the same pass would apply the derivative
    // twice.
    gradient_layer_output(l.output, l.activation_input, l.outputs * l.batch, l.batch, l.out_c, l.out_w * l.out_h,
                          static_cast<ACTIVATION>(l.activation), l.delta);
}

float *resize_floats(float *p, std::size_t old_n, std::size_t n) {
    // A new array comes zeroed from the allocator, untouched: address space until a pass writes it.
    if (!p) return xcalloc_t(float, n ? n : 1);
    // The block may move, so the caller must replace its pointer with the result. Asking for at
    // least one float avoids a zero-byte request.
    auto *q = static_cast<float *>(xrealloc(p, (n ? n : 1) * sizeof(float)));
    // old_n must be the length p really had: if it were larger, part of the grown tail would stay
    // uninitialised. Shrinking clears nothing.
    if (n > old_n) std::memset(q + old_n, 0, (n - old_n) * sizeof(float));
    return q;
}

void *cleared_block(void *p, std::size_t bytes) {
    if (!p) return xcalloc(bytes ? bytes : 1, 1);
    p = xrealloc(p, bytes ? bytes : 1);
    std::memset(p, 0, bytes);
    return p;
}

network_state inner_state(network_state state, float *input, float *delta) {
    network_state s = state;
    s.input = input;
    s.delta = delta;
    return s;
}
