// Upsample layer on the host.
#include "layers/upsample_layer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "math/blas.h"
#include "layers/layer_common.h"
#include "core/lanes.h"
#include "core/parallel.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "math/blas_kernels.h"
#include "math/layer_kernels.h"

namespace {

// Derives all sizes from w, h, c, stride and reverse, which must be set before. A 26 x 26 input
// with stride 2 becomes 52 x 52, or 13 x 13 in reverse.
void set_output_size(layer &l) {
    // A width of 13 with stride 2 would be cut to 6, leaving the last column without an output
    // value, so such sizes end the process.
    if (l.reverse != 0 && (l.w % l.stride != 0 || l.h % l.stride != 0))
        QX_LAYER_FATAL("[upsample] stride = -%d needs an input whose width and height are multiples of %d, got %d x %d",
                       l.stride, l.stride, l.w, l.h);
    l.out_w = l.reverse != 0 ? l.w / l.stride : l.w * l.stride;
    l.out_h = l.reverse != 0 ? l.h / l.stride : l.h * l.stride;
    l.out_c = l.c;
    l.outputs = l.out_w * l.out_h * l.out_c;
    l.inputs = l.w * l.h * l.c;
}

void make_device_arrays(layer &l) {
    const std::size_t n = static_cast<std::size_t>(l.outputs) * l.batch;
    l.delta_gpu = cuda_make_array(l.delta, n);
    l.output_gpu = cuda_make_array(l.output, n);
}

}  // namespace

layer make_upsample_layer(int batch, int w, int h, int c, int stride) {
    // Checked before set_output_size, where a zero stride would be a divisor.
    if (stride == 0) QX_LAYER_FATAL("[upsample] stride = 0 is neither an upsample nor a downsample");
    if (batch < 1 || w < 1 || h < 1 || c < 1)
        QX_LAYER_FATAL("Layer before upsample layer must output image (got %d x %d x %d, batch %d).", w, h, c, batch);
    layer l{};
    l.type = LAYER_UPSAMPLE;
    l.batch = batch;
    l.w = w;
    l.h = h;
    l.c = c;
    // The sign of the configured stride selects the direction and only its size is kept: -2
    // becomes stride 2 with reverse set.
    l.stride = std::abs(stride);
    l.reverse = stride < 0 ? 1.0f : 0.0f;
    // Passes in both directions multiply by this factor, so a value set later changes output and
    // gradient alike.
    l.scale = 1;
    set_output_size(l);
    const std::size_t n = static_cast<std::size_t>(l.outputs) * batch;
    l.delta = xcalloc_t(float, n);
    l.output = xcalloc_t(float, n);
    l.forward = forward_upsample_layer;
    l.backward = backward_upsample_layer;
    if (current_gpu_index >= 0) {
        make_device_arrays(l);
        l.forward_gpu = forward_upsample_layer_gpu;
        l.backward_gpu = backward_upsample_layer_gpu;
    }
    std::fprintf(stderr, l.reverse != 0 ? "downsample              %2dx  %4d x%4d x%4d -> %4d x%4d x%4d\n"
                                        : "upsample                %2dx  %4d x%4d x%4d -> %4d x%4d x%4d\n",
                 l.stride, w, h, c, l.out_w, l.out_h, l.out_c);
    return l;
}

void resize_upsample_layer(layer *l, int w, int h) {
    // The old length has to be read before set_output_size replaces outputs.
    const std::size_t old_n = static_cast<std::size_t>(l->outputs) * l->batch;
    l->w = w;
    l->h = h;
    set_output_size(*l);
    const std::size_t n = static_cast<std::size_t>(l->outputs) * l->batch;
    l->delta = resize_floats(l->delta, old_n, n);
    l->output = resize_floats(l->output, old_n, n);
    // Host arrays are resized first because make_device_arrays builds the new twins from them.
    // Both device arrays are made together, so testing one is enough.
    if (l->output_gpu) {
        cuda_free(l->output_gpu);
        cuda_free(l->delta_gpu);
        make_device_arrays(*l);
    }
}

void forward_upsample_layer(layer l, network_state state) {
    if (l.reverse != 0) {
        // The downsampling direction of upsample_cpu adds into its target, so old output must be
        // cleared. Each output is the sum of its block times scale, not the mean: a block of 1, 2,
        // 3, 4 with scale 1 gives 10.
        fill_cpu(l.outputs * l.batch, 0, l.output, 1);
        upsample_cpu(l.output, l.out_w, l.out_h, l.c, l.batch, l.stride, 0, l.scale, state.input);
        return;
    }
    // Every output value is written: plane by plane over the threads, nothing to clear first. Each output row is
    // made once per input row and copied to the rows below it.
    const int s = l.stride, w = l.w, h = l.h, out_w = w * s;
    const long in_plane = static_cast<long>(w) * h, out_plane = in_plane * s * s;
    const float scale = l.scale;
    // One task is one channel of one image. The last argument falls as planes grow: 48 for a 26 x
    // 26 output plane, 3 for 104 x 104, and never below 2.
    parallel_for(
        static_cast<long>(l.c) * l.batch,
        [&](long p) {
            const float *in = state.input + p * in_plane;
            float *out = l.output + p * out_plane;
            for (int y = 0; y < h; ++y) {
                // First of the s output rows that input row y fills. The step is s * out_w because
                // each input row takes up s rows of the wider output.
                float *row = out + static_cast<long>(y) * s * out_w;
                const float *src = in + static_cast<long>(y) * w;
                // Stride 2 has its own loop with a fixed step; it writes the same values as the
                // general loop below.
                if (s == 2)
                    for (int x = 0; x < w; ++x) row[2 * x] = row[2 * x + 1] = scale * src[x];
                else
                    for (int x = 0; x < w; ++x)
                        for (int t = 0; t < s; ++t) row[x * s + t] = scale * src[x];
                // Starts at 1 because row 0 of the block has just been made and serves as the
                // source of the copies.
                for (int r = 1; r < s; ++r) std::memcpy(row + static_cast<long>(r) * out_w, row, sizeof(float) * out_w);
            }
        },
        std::max(2L, (1L << 15) / std::max(1L, out_plane)));
}

void backward_upsample_layer(layer l, network_state state) {
    // Null when the layer before takes no gradient, so there is nothing to add into.
    if (!state.delta) return;
    if (l.reverse == 0) {
        // Each input plane gathers from its own output plane: planes spread over the threads, the sums into a
        // value in the order upsample_cpu takes them.
        const int s = l.stride, w = l.w, h = l.h;
        // Images and channels are counted as one run of planes. For a 13 x 13 input and stride 2,
        // plane p starts at p * 169 in the input's gradient and at p * 676 in the layer's own.
        const long planes = (long)l.batch * l.c;
        for_each_index(planes, worth_threads(planes * w * h * s * s), [&](long p) {
            float *in = state.delta + p * w * h;
            const float *out = l.delta + p * w * h * s * s;
            const float scale = l.scale;
            // Rows of the block, then columns: the order in which upsample_cpu adds them.
            for (int y = 0; y < h; ++y)
                for (int r = 0; r < s; ++r) {
                    float *dst = in + y * w;
                    // Row r of the block below input row y. With w = 3, s = 2, y = 1 and r = 1
                    // this is output row 3, which starts at value 18.
                    const float *src = out + (y * s + r) * w * s;
                    if (s == 2)
                        for (int x = 0; x < w; ++x) {
                            // Two separate additions on purpose: adding the pair first and then
                            // the sum would round differently and could change the last bits of
                            // the result.
                            dst[x] += scale * src[2 * x];
                            dst[x] += scale * src[2 * x + 1];
                        }
                    else
                        for (int x = 0; x < w; ++x)
                            for (int t = 0; t < s; ++t) dst[x] += scale * src[x * s + t];
                }
        });
        return;
    }
    // Downsample: every input of a block gains scale times the block's gradient (added, like every backward).
    const int s = l.stride;
    for (int b = 0; b < l.batch; ++b)
        for (int k = 0; k < l.c; ++k)
            for (int j = 0; j < l.h; ++j)
                for (int i = 0; i < l.w; ++i) {
                    // Integer division maps a block of inputs onto one output. With l.w = 4, out_w
                    // = 2 and s = 2, input column 3 of row 2 has index 11 and takes its gradient
                    // from output index 3.
                    const int in_index = i + l.w * (j + l.h * (k + l.c * b));
                    const int out_index = i / s + l.out_w * (j / s + l.out_h * (k + l.c * b));
                    state.delta[in_index] += l.scale * l.delta[out_index];
                }
}

void forward_upsample_layer_gpu(layer l, network_state state) {
    // The device routine adds into its target: clear the output first.
    fill_ongpu(l.outputs * l.batch, 0, l.output_gpu, 1);
    // The first argument of upsample_gpu is the small map and the last the large one, whichever is
    // being written. The flag before scale gives the direction: 1 spreads small to large, 0
    // gathers large into small.
    if (l.reverse != 0)
        upsample_gpu(l.output_gpu, l.out_w, l.out_h, l.c, l.batch, l.stride, 0, l.scale, state.input);
    else
        upsample_gpu(state.input, l.w, l.h, l.c, l.batch, l.stride, 1, l.scale, l.output_gpu);
}

void backward_upsample_layer_gpu(layer l, network_state state) {
    if (!state.delta) return;
    // The flags are the opposite of those in the forward pass, as gradients flow back the other
    // way. Nothing is cleared here, because the previous layer's gradient may already hold
    // contributions from other layers.
    if (l.reverse != 0)
        upsample_gpu(l.delta_gpu, l.out_w, l.out_h, l.c, l.batch, l.stride, 1, l.scale, state.delta);
    else
        upsample_gpu(state.delta, l.w, l.h, l.c, l.batch, l.stride, 0, l.scale, l.delta_gpu);
}
