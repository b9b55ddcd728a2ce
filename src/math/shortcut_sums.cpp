// Weighted multi-input shortcut sums on the host.
#include "math/shortcut_sums.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "core/lanes.h"
#include "math/blas.h"
#include "quillax/network.h"

namespace {

// The normalised weights of the n + 1 groups used at offset src_i, written into w.
void normalised_weights(const float *weights, int nweights, int n, int src_outputs, int src_i,
                        int weights_normalization, std::vector<float> &w) {
    // Each group holds layer_step weights, and each weight covers step consecutive offsets. With 6
    // weights, n = 1 and 12 outputs, layer_step is 3 and step is 4, so offset 9 uses weights 2 and
    // 5. There must be at least n + 1 weights, and layer_step must divide src_outputs: a zero step
    // would divide by zero, and a remainder could push base into the next group.
    const int layer_step = nweights / (n + 1);
    const int step = src_outputs / layer_step;
    const int base = src_i / step;
    float max_val = -FLT_MAX;
    float sum = 1;
    if (weights_normalization == NORMALIZATION_SOFTMAX)
        for (int g = 0; g <= n; ++g) {
            // Subtracting the largest weight keeps every exponent at or below zero, so exp cannot
            // overflow; the shift cancels in the ratio.
            const float v = weights[base + g * layer_step];
            if (v > max_val) max_val = v;
        }
    if (weights_normalization != NORMALIZATION_NONE) {
        // The small start value avoids 0 / 0 when relu zeroes every weight. It also leaves the
        // normalised weights summing to slightly under 1: two equal softmax weights each become 1
        // / 2.0001.
        sum = 0.0001f;
        for (int g = 0; g <= n; ++g) {
            const float v = weights[base + g * layer_step];
            sum += weights_normalization == NORMALIZATION_RELU ? relu_scalar(v) : std::exp(v - max_val);
        }
    }
    for (int g = 0; g <= n; ++g) {
        const float v = weights[base + g * layer_step];
        if (weights_normalization == NORMALIZATION_RELU)
            w[static_cast<std::size_t>(g)] = relu_scalar(v) / sum;
        else if (weights_normalization == NORMALIZATION_SOFTMAX)
            w[static_cast<std::size_t>(g)] = std::exp(v - max_val) / sum;
        else
            w[static_cast<std::size_t>(g)] = v;
    }
}

}  // namespace

void shortcut_multilayer_cpu(int size, int src_outputs, int /*batch*/, int n, const int *outputs_of_layers,
                             float **layers_output, float *out, const float *in, const float *weights, int nweights,
                             int weights_normalization) {
    const bool weighted = weights && nweights > 0;
    // Every value on its own: chunks of positions over the threads, each thread with its weight row (grown once).
    constexpr long kChunk = 1L << 14;
    // A thread_local is not captured by the lambda, so the name inside it means the executing
    // thread's own vector and no two threads share a weight row.
    thread_local std::vector<float> row;
    // The chunk count rounds up: 40000 positions make 3 chunks, the last running from 32768 to
    // 40000. Each position is written by one chunk alone, so the split does not affect the values.
    for_each_index((size + kChunk - 1) / kChunk, worth_threads(static_cast<long>(size) * (n + 1)), [&](long c) {
        std::vector<float> &w = row;
        w.assign(static_cast<std::size_t>(n) + 1, 1.0f);
        const int end = static_cast<int>(std::min<long>(size, (c + 1) * kChunk));
        for (int id = static_cast<int>(c * kChunk); id < end; ++id) {
            const int src_b = id / src_outputs, src_i = id % src_outputs;
            if (weighted) normalised_weights(weights, nweights, n, src_outputs, src_i, weights_normalization, w);
            float acc = weighted ? in[id] * w[0] : in[id];
            for (int i = 0; i < n; ++i) {
                const int add_outputs = outputs_of_layers[i];
                if (src_i >= add_outputs) continue;
                // Items of an extra input lie add_outputs apart, not src_outputs. With 5 source
                // outputs and 3 in the extra input, id 7 is item 1, offset 2, and reads entry 5.
                const float v = layers_output[i][add_outputs * src_b + src_i];
                acc += weighted ? v * w[static_cast<std::size_t>(i) + 1] : v;
            }
            out[id] = acc;
        }
    });
}

// A plain serial loop, since positions from different items add into the same weight_updates
// entry. The weights, in and layers_output must still hold what the forward pass used, because the
// normalised weights are recomputed here.
void backward_shortcut_multilayer_cpu(int size, int src_outputs, int /*batch*/, int n, const int *outputs_of_layers,
                                      float **layers_delta, float *delta_out, const float *delta_in,
                                      const float *weights, float *weight_updates, int nweights, const float *in,
                                      float **layers_output, int weights_normalization) {
    const bool weighted = weights && nweights > 0;
    // Without weights the value 1 only keeps the division defined; neither number is used then.
    const int layer_step = weighted ? nweights / (n + 1) : 1;
    const int step = weighted ? src_outputs / layer_step : 1;
    std::vector<float> w(static_cast<std::size_t>(n) + 1, 1.0f);
    for (int id = 0; id < size; ++id) {
        const int src_b = id / src_outputs, src_i = id % src_outputs;
        const float grad = delta_in[id];
        if (weighted) {
            normalised_weights(weights, nweights, n, src_outputs, src_i, weights_normalization, w);
            if (delta_out) delta_out[id] += grad * w[0];
            if (weight_updates) weight_updates[src_i / step] += grad * in[id];
        } else if (delta_out) {
            delta_out[id] += grad;
        }
        for (int i = 0; i < n; ++i) {
            const int add_outputs = outputs_of_layers[i];
            if (src_i >= add_outputs) continue;
            const int a = add_outputs * src_b + src_i;
            if (layers_delta[i]) layers_delta[i][a] += weighted ? grad * w[static_cast<std::size_t>(i) + 1] : grad;
            // Group 0 belongs to in, so extra input i updates group i + 1: in the example of 6
            // weights, offset 9 and i = 0 give 2 + 3 = 5, the weight that normalised_weights read.
            // This runs even when layers_delta[i] is null.
            if (weighted && weight_updates)
                weight_updates[src_i / step + (i + 1) * layer_step] += grad * layers_output[i][a];
        }
    }
}
