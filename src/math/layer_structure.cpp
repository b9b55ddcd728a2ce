// Host twins of the GPU layer-structure routines.
#include "math/layer_structure.h"

#include <cmath>

#include "math/blas.h"

namespace {
// With scale_wh, batch_size acts as the number of values in one item, not a count of items: i /
// batch_size picks the item and i % channel_size the position, so all channels of an item share
// one scale per position. With channel_size 4 and batch_size 12, i = 17 gives 1 + 1 * 4 = 5;
// without scale_wh it gives 17 / 4 = 4.
int scale_index(int i, int channel_size, int batch_size, int scale_wh) {
    return scale_wh ? i % channel_size + (i / batch_size) * channel_size : i / channel_size;
}
}  // namespace

void scale_channels_cpu(const float *input, int size, int channel_size, int batch_size, int scale_wh,
                        const float *scales, float *output) {
    for (int i = 0; i < size; ++i) output[i] = input[i] * scales[scale_index(i, channel_size, batch_size, scale_wh)];
}

// Both gradient arrays are written unconditionally, so neither may be null here, unlike in the GPU
// form. Many values of i map to one k, so scales_delta[k] gathers a sum on top of what it already
// holds.
void backward_scale_channels_cpu(const float *delta, int size, int channel_size, int batch_size, int scale_wh,
                                 const float *scales, float *input_delta, const float *input, float *scales_delta) {
    for (int i = 0; i < size; ++i) {
        const int k = scale_index(i, channel_size, batch_size, scale_wh);
        scales_delta[k] += scale_wh ? delta[i] * input[i] / static_cast<float>(channel_size) : delta[i] * input[i];
        input_delta[i] += scales[k] * delta[i];
    }
}

void sam_cpu(const float *input, int size, const float *scales, float *output) {
    for (int i = 0; i < size; ++i) output[i] = input[i] * scales[i];
}

void backward_sam_cpu(const float *delta, int size, const float *scales, float *input_delta, const float *input,
                      float *scales_delta) {
    for (int i = 0; i < size; ++i) {
        scales_delta[i] += delta[i] * input[i];
        input_delta[i] += scales[i] * delta[i];
    }
}

// With 3 weights and a batch of 2, outputs 1 and 4 both read weight 1; the backward pass sums
// delta[1] and delta[4] back into it.
void forward_implicit_cpu(int batch, int nweights, const float *weights, float *output) {
    for (int i = 0; i < batch * nweights; ++i) output[i] = weights[i % nweights];
}

void backward_implicit_cpu(int batch, int nweights, float *weight_updates, const float *delta) {
    for (int i = 0; i < nweights; ++i)
        for (int b = 0; b < batch; ++b) weight_updates[i] += delta[i + b * nweights];
}

// The batch count is not needed, because k wraps modulo chan at each new item. For w = 4, h = 2,
// chan = 3, t = 13 gives x = 1, y = 1, k = 1.
void coord_conv_cpu(float *dst, int size, int w, int h, int chan, int /*batch*/, int type) {
    for (int t = 0; t < size; ++t) {
        const int x = t % w, y = (t / w) % h, k = (t / (w * h)) % chan;
        if (k > 2) continue;
        if (type == 1) dst[t] = 0;
        if (type != 0) continue;
        // The range starts at -1 and stops one step short of 1: w = 4 yields -1, -0.5, 0, 0.5.
        const float x_val = 2.0f * static_cast<float>(x) / static_cast<float>(w) - 1;
        const float y_val = 2.0f * static_cast<float>(y) / static_cast<float>(h) - 1;
        dst[t] = k == 0 ? x_val : k == 1 ? y_val : std::sqrt(x_val * x_val + y_val * y_val);
    }
}

void softmax_tree_cpu(const float *input, int spatial, int batch, int stride, float temp, float *output,
                      const tree *hier) {
    for (int b = 0; b < batch; ++b)
        for (int g = 0; g < hier->group_count; ++g)
            for (int s = 0; s < spatial; ++s) {
                // Here stride is the distance between batch items. With spatial 4, stride 20,
                // group offset 3, b = 1 and s = 2 the group starts at 12 + 20 + 2 = 34, and its
                // members follow at 38, 42 and so on.
                const int offset = hier->group_offset[g] * spatial + b * stride + s;
                softmax(input + offset, hier->group_size[g], temp, output + offset, spatial);
            }
}
