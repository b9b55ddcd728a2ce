// Max-pool and local average-pool layer on the host.
#include "layers/maxpool_layer.h"

#include <algorithm>
#include <climits>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "math/blas.h"
#include "layers/convolutional/convolutional_layer.h"
#include "layers/layer_common.h"
#include "layers/maxpool_vector.h"
#include "layers/storing_backward.h"
#include "core/lanes.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"

namespace {

const char *section_name(const layer &l) { return l.avgpool ? "[local_avgpool]" : "[maxpool]"; }

// Output size of a spatial pool; the constructor has checked that both are positive.
void set_spatial_output(layer &l) {
    l.out_w = (l.w + l.pad - l.size) / l.stride_x + 1;
    l.out_h = (l.h + l.pad - l.size) / l.stride_y + 1;
    l.out_c = l.c;
}

void check_window(const layer &l) {
    const char *s = section_name(l);
    if (l.w + l.pad < l.size || l.h + l.pad < l.size)
        QX_LAYER_FATAL("%s size = %d is larger than the input %d x %d plus padding = %d", s, l.size, l.w, l.h,
                       l.pad);
}

// With the padding split around the input, a window of 2 x side - 1 or more already covers the whole input at
// every output: a larger one adds nothing but work (its scan and its scratch rows grow with it). Small maps keep
// the spatial pyramid's windows (up to 64) whatever their size.
constexpr int kAlwaysAllowedWindow = 64;

void check_window_reach(const layer &l) {
    const int side = std::max(l.w, l.h);
    const int largest = std::max(kAlwaysAllowedWindow, side > INT_MAX / 2 ? INT_MAX : 2 * side - 1);
    if (l.size > largest)
        QX_LAYER_FATAL("%s size = %d is larger than the %d x %d input can use (at most %d)", section_name(l), l.size,
                       l.w, l.h, largest);
}

void allocate_buffers(layer &l) {
    const std::size_t n = static_cast<std::size_t>(l.outputs) * l.batch;
    l.output = xcalloc_t(float, n);
    if (l.train) {
        l.delta = xcalloc_t(float, n);
        if (!l.avgpool) l.indexes = xcalloc_t(int, n);
    }
}

void print_summary(const layer &l) {
    if (l.avgpool && l.stride_x != l.stride_y)
        std::fprintf(stderr, "avg              %2dx%2d/%2dx%2d %4d x%4d x%4d -> %4d x%4d x%4d %5.3f BF\n", l.size,
                     l.size, l.stride_x, l.stride_y, l.w, l.h, l.c, l.out_w, l.out_h, l.out_c, l.bflops);
    else if (l.avgpool)
        std::fprintf(stderr, "avg               %2dx%2d/%2d   %4d x%4d x%4d -> %4d x%4d x%4d %5.3f BF\n", l.size,
                     l.size, l.stride_x, l.w, l.h, l.c, l.out_w, l.out_h, l.out_c, l.bflops);
    else if (l.maxpool_depth)
        std::fprintf(stderr, "max-depth         %2dx%2d/%2d   %4d x%4d x%4d -> %4d x%4d x%4d %5.3f BF\n", l.size,
                     l.size, l.stride_x, l.w, l.h, l.c, l.out_w, l.out_h, l.out_c, l.bflops);
    else if (l.stride_x != l.stride_y)
        std::fprintf(stderr, "max              %2dx%2d/%2dx%2d %4d x%4d x%4d -> %4d x%4d x%4d %5.3f BF\n", l.size,
                     l.size, l.stride_x, l.stride_y, l.w, l.h, l.c, l.out_w, l.out_h, l.out_c, l.bflops);
    else
        std::fprintf(stderr, "max               %2dx%2d/%2d   %4d x%4d x%4d -> %4d x%4d x%4d %5.3f BF\n", l.size,
                     l.size, l.stride_x, l.w, l.h, l.c, l.out_w, l.out_h, l.out_c, l.bflops);
}

// Calls f(output_index, input_index) for every window position inside the input, output by output.
template <typename F>
void for_each_window(const layer &l, F &&f) {
    const int w_offset = -l.pad / 2, h_offset = -l.pad / 2;
    for (int b = 0; b < l.batch; ++b)
        for (int k = 0; k < l.c; ++k)
            for (int i = 0; i < l.out_h; ++i)
                for (int j = 0; j < l.out_w; ++j) {
                    const int out_index = j + l.out_w * (i + l.out_h * (k + l.c * b));
                    for (int n = 0; n < l.size; ++n)
                        for (int m = 0; m < l.size; ++m) {
                            const int y = h_offset + i * l.stride_y + n;
                            const int x = w_offset + j * l.stride_x + m;
                            if (y < 0 || y >= l.h || x < 0 || x >= l.w) continue;
                            f(out_index, x + l.w * (y + l.h * (k + l.c * b)));
                        }
                }
}

// The blur carries the strides; its activation_input keeps the pooled map from before the blur (the blur's
// input in the backward pass).
void make_blur(layer &l, int stride_x, int stride_y) {
    l.input_layer = make_blur_sublayer(l.batch, 1, l.out_h, l.out_w, l.out_c, l.antialiasing, stride_x, stride_y, 1,
                                       l.train);
    l.input_layer->activation_input = xcalloc_t(float, static_cast<std::size_t>(l.outputs) * l.batch);
    l.workspace_size = l.input_layer->workspace_size;
}

// The device arrays of the current sizes (output, and for training the gradient and the argmax indexes; the
// blurred pool's copy of its input) and the device slots.
void make_device_arrays(layer &l) {
    const std::size_t n = static_cast<std::size_t>(l.outputs) * l.batch;
    l.output_gpu = cuda_make_array(l.output, n);
    if (l.train) {
        l.delta_gpu = cuda_make_array(l.delta, n);
        if (!l.avgpool) l.indexes_gpu = cuda_make_int_array(n);
    }
    if (l.antialiasing) l.antialiasing_input_gpu = cuda_make_array(nullptr, n);
}

void release_device_arrays(layer &l) {
    for (float **p : {&l.output_gpu, &l.delta_gpu, &l.antialiasing_input_gpu}) {
        if (*p) cuda_free(*p);
        *p = nullptr;
    }
    if (l.indexes_gpu) cuda_free(l.indexes_gpu);
    l.indexes_gpu = nullptr;
}

// The blur's fixed weights were set after its constructor made the device copies.
void push_blur(const layer &l) {
    const layer &blur = *l.input_layer;
    if (blur.weights_gpu) cuda_push_array(blur.weights_gpu, blur.weights, static_cast<std::size_t>(blur.nweights));
    if (blur.biases_gpu) cuda_push_array(blur.biases_gpu, blur.biases, static_cast<std::size_t>(blur.n));
}

void set_device_slots(layer &l) {
    // Without a device blur the antialiased pool has no device passes (the network then reports the gap).
    if (l.antialiasing && !(l.input_layer && l.input_layer->forward_gpu && l.input_layer->backward_gpu)) return;
    l.forward_gpu = l.avgpool ? forward_local_avgpool_layer_gpu : forward_maxpool_layer_gpu;
    l.backward_gpu = l.avgpool ? backward_local_avgpool_layer_gpu : backward_maxpool_layer_gpu;
}

}  // namespace

layer make_maxpool_layer(int batch, int h, int w, int c, int size, int stride_x, int stride_y, int pad,
                         int maxpool_depth, int out_channels, int antialiasing, int avgpool, int train) {
    layer l{};
    l.type = avgpool ? LAYER_LOCAL_AVGPOOL : LAYER_MAXPOOL;
    l.avgpool = avgpool;
    l.train = train;
    l.antialiasing = antialiasing;
    l.maxpool_depth = maxpool_depth;
    l.batch = batch;
    l.h = h;
    l.w = w;
    l.c = c;
    l.pad = pad;
    l.size = size;
    const char *s = avgpool ? "[local_avgpool]" : "[maxpool]";
    if (batch < 1 || h < 1 || w < 1 || c < 1)
        QX_LAYER_FATAL("Layer before %s layer must output image (got %d x %d x %d, batch %d).", s, w, h, c, batch);
    // Any non-zero value blurs, as in a convolution: 2 asks for the 2x2 kernel, every other value for the 3x3 one.
    if (antialiasing && (avgpool || maxpool_depth))
        QX_LAYER_FATAL("%s antialiasing = %d: only on a spatial max-pool", s, antialiasing);
    if (stride_x < 1) QX_LAYER_FATAL("%s stride_x = %d must be at least 1", s, stride_x);
    if (stride_y < 1) QX_LAYER_FATAL("%s stride_y = %d must be at least 1", s, stride_y);
    // With antialiasing the pool keeps the resolution and the blur that follows carries the strides.
    const int blur_stride_x = stride_x, blur_stride_y = stride_y;
    if (antialiasing) stride_x = stride_y = 1;
    l.stride = l.stride_x = stride_x;
    l.stride_y = stride_y;
    if (maxpool_depth) {
        if (out_channels < 1 || out_channels > c)
            QX_LAYER_FATAL("%s out_channels = %d must be between 1 and the input's %d channels", s, out_channels,
                           c);
        l.out_w = w;
        l.out_h = h;
        l.out_c = out_channels;
    } else {
        if (size < 1) QX_LAYER_FATAL("%s size = %d must be at least 1", s, size);
        if (pad < 0) QX_LAYER_FATAL("%s padding = %d must not be negative", s, pad);
        // A window that starts or ends a whole window-size away from the input sees no input value at all.
        if (pad / 2 >= size || pad - pad / 2 >= size)
            QX_LAYER_FATAL("%s padding = %d leaves windows of size = %d wholly outside the input", s, pad, size);
        check_window(l);
        check_window_reach(l);
        set_spatial_output(l);
    }
    l.inputs = h * w * c;
    l.outputs = l.out_h * l.out_w * l.out_c;
    allocate_buffers(l);
    if (avgpool) {
        l.forward = forward_local_avgpool_layer;
        l.backward = backward_local_avgpool_layer;
    } else {
        l.forward = forward_maxpool_layer;
        l.backward = backward_maxpool_layer;
    }
    // Counted in double: the product of five ints can pass 64 bits.
    const double ops = static_cast<double>(l.size) * l.size * l.c * l.out_h * l.out_w;
    l.bflops = static_cast<float>(ops / 1000000000.);
    print_summary(l);
    if (antialiasing) make_blur(l, blur_stride_x, blur_stride_y);
    if (current_gpu_index >= 0) {
        make_device_arrays(l);
        if (antialiasing) push_blur(l);
        set_device_slots(l);
    }
    return l;
}

void resize_maxpool_layer(layer *l, int w, int h) {
    const std::size_t old_n = static_cast<std::size_t>(l->outputs) * l->batch;
    l->w = w;
    l->h = h;
    l->inputs = h * w * l->c;
    if (l->maxpool_depth) {
        l->out_w = w;
        l->out_h = h;
    } else {
        check_window(*l);
        set_spatial_output(*l);
    }
    l->outputs = l->out_w * l->out_h * l->out_c;
    const std::size_t n = static_cast<std::size_t>(l->outputs) * l->batch;
    l->output = resize_floats(l->output, old_n, n);
    if (l->train) {
        l->delta = resize_floats(l->delta, old_n, n);
        if (!l->avgpool) l->indexes = static_cast<int *>(xrealloc(l->indexes, n * sizeof(int)));
    }
    if (l->antialiasing && l->input_layer) {
        layer &blur = *l->input_layer;
        resize_convolutional_layer(&blur, l->out_w, l->out_h);
        blur.activation_input = resize_floats(blur.activation_input, old_n, n);
        l->workspace_size = blur.workspace_size;
    }
    if (l->output_gpu) {
        release_device_arrays(*l);
        make_device_arrays(*l);
    }
}

void forward_maxpool_layer_plain(const layer &l, const float *input) {
    const int n = l.outputs * l.batch;
    // Positions outside the input count as the lowest finite float; a strictly greater value wins, so the first
    // of equal maxima in scan order keeps the argmax.
    fill_cpu(n, -FLT_MAX, l.output, 1);
    if (l.indexes) std::fill(l.indexes, l.indexes + n, -1);
    for_each_window(l, [&](int o, int in) {
        if (input[in] > l.output[o]) {
            l.output[o] = input[in];
            if (l.indexes) l.indexes[o] = in;
        }
    });
}

image get_maxpool_image(layer l) { return image{l.out_w, l.out_h, l.c, l.output}; }
image get_maxpool_delta_image(layer l) { return image{l.out_w, l.out_h, l.c, l.delta}; }

void forward_maxpool_layer(layer l, network_state state) {
    if (l.maxpool_depth) {
        forward_maxpool_depth(l, state.input);
        return;
    }
    // Training and inference take the same path: the argmax indexes are recorded whenever the layer has them.
    forward_maxpool_spatial(l, state.input);
    if (l.antialiasing) forward_blur_sublayer(l, state);
}

namespace {

// The backward pass; `store`: the input gradient holds nothing yet, and each input plane is cleared just before
// its own maxima's gradients are added (spatial pooling only, where output plane q reads input plane q alone).
void backward_maxpool(const layer &l, network_state state, bool store) {
    if (!state.delta || !l.indexes) return;
    if (l.antialiasing) backward_blur_sublayer(l, state);
    // An output plane's maxima come from its own image, and from its own channel (or, in depth mode, from a set of
    // channels no other output channel reads): planes spread over the threads touch disjoint inputs, each input
    // receiving its gradients in the same order as on one thread.
    // Small planes go in groups, so that handing out an item costs little next to its work.
    const long planes = (long)l.batch * l.out_c, plane = (long)l.out_h * l.out_w, in_plane = (long)l.h * l.w;
    const long group = std::max(1L, 4096 / std::max(1L, plane));
    for_each_index((planes + group - 1) / group, worth_threads(planes * plane), [&](long g) {
        const long end = std::min(planes, (g + 1) * group);
        if (store) std::fill(state.delta + g * group * in_plane, state.delta + end * in_plane, 0.f);
        for (long i = g * group * plane; i < end * plane; ++i) {
            const int index = l.indexes[i];
            if (index >= 0) state.delta[index] += l.delta[i];
        }
    });
}

}  // namespace

void backward_maxpool_layer(layer l, network_state state) { backward_maxpool(l, state, false); }

void backward_maxpool_layer_storing(layer l, network_state state) { backward_maxpool(l, state, true); }

layer_op_t maxpool_storing_backward(const layer &l) {
    const bool plain = l.backward == backward_maxpool_layer && l.indexes && !l.maxpool_depth && !l.antialiasing &&
                       !l.avgpool && l.out_c == l.c;
    return plain ? backward_maxpool_layer_storing : nullptr;
}

void forward_local_avgpool_layer(layer l, network_state state) {
    const int n = l.outputs * l.batch;
    std::vector<int> count(static_cast<std::size_t>(n), 0);
    fill_cpu(n, 0, l.output, 1);
    for_each_window(l, [&](int o, int in) {
        l.output[o] += state.input[in];
        ++count[static_cast<std::size_t>(o)];
    });
    for (int o = 0; o < n; ++o)
        if (count[static_cast<std::size_t>(o)]) l.output[o] /= static_cast<float>(count[static_cast<std::size_t>(o)]);
}

void backward_local_avgpool_layer(layer l, network_state state) {
    if (!state.delta) return;
    // Each output spreads its gradient over exactly the input positions its forward mean divided among.
    const int n = l.outputs * l.batch;
    std::vector<int> count(static_cast<std::size_t>(n), 0);
    for_each_window(l, [&](int o, int) { ++count[static_cast<std::size_t>(o)]; });
    for_each_window(l, [&](int o, int in) {
        state.delta[in] += l.delta[o] / static_cast<float>(count[static_cast<std::size_t>(o)]);
    });
}
