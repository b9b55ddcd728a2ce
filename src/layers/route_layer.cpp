// Route layer on the host.
#include "layers/route_layer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "math/blas.h"
#include "layers/layer_common.h"
#include "layers/storing_backward.h"
#include "core/lanes.h"
#include "core/parallel.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "math/blas_kernels.h"

namespace {

void make_device_arrays(layer &l) {
    const std::size_t n = static_cast<std::size_t>(l.outputs) * l.batch;
    l.delta_gpu = cuda_make_array(l.delta, n);
    l.output_gpu = cuda_make_array(l.output, n);
}

}  // namespace

layer make_route_layer(int batch, int n, int *input_layers, int *input_sizes, int groups, int group_id) {
    std::fprintf(stderr, "route ");
    for (int i = 0; i < n; ++i) std::fprintf(stderr, " %d", input_layers[i]);
    if (n < 1) QX_LAYER_FATAL("Route Layer must specify input layers");
    if (groups < 1) QX_LAYER_FATAL("[route] groups = %d must be at least 1", groups);
    if (group_id < 0 || group_id >= groups)
        QX_LAYER_FATAL("[route] group_id = %d must be between 0 and groups - 1 = %d", group_id, groups - 1);
    layer l{};
    l.type = LAYER_ROUTE;
    l.batch = batch;
    l.n = n;
    l.input_layers = input_layers;
    l.input_sizes = input_sizes;
    l.groups = groups;
    l.group_id = group_id;
    l.wait_stream = -1;
    l.stream = -1;
    int outputs = 0;
    for (int i = 0; i < n; ++i) outputs += input_sizes[i];
    outputs /= groups;
    l.outputs = l.inputs = outputs;
    l.delta = xcalloc_t(float, static_cast<std::size_t>(outputs) * batch);
    l.output = xcalloc_t(float, static_cast<std::size_t>(outputs) * batch);
    l.forward = forward_route_layer;
    l.backward = backward_route_layer;
    if (current_gpu_index >= 0) {
        make_device_arrays(l);
        l.forward_gpu = forward_route_layer_gpu;
        l.backward_gpu = backward_route_layer_gpu;
    }
    return l;
}

void route_output_shape(const network &net, const int *input_layers, int n, int groups, int *out_w, int *out_h,
                        int *out_c) {
    const layer &first = net.layers[input_layers[0]];
    int c = 0;
    for (int i = 0; i < n; ++i) {
        const layer &next = net.layers[input_layers[i]];
        if (next.out_w != first.out_w || next.out_h != first.out_h)
            QX_LAYER_FATAL("[route] The width and height of the input layers are different: layer %d is %d x %d, "
                           "layer %d is %d x %d",
                           input_layers[i], next.out_w, next.out_h, input_layers[0], first.out_w, first.out_h);
        if (groups < 1 || next.out_c % groups != 0)
            QX_LAYER_FATAL("[route] groups = %d does not divide the %d channels of layer %d", groups, next.out_c,
                           input_layers[i]);
        c += next.out_c;
    }
    *out_w = first.out_w;
    *out_h = first.out_h;
    *out_c = c / groups;
}

void resize_route_layer(layer *l, network *net) {
    const std::size_t old_n = static_cast<std::size_t>(l->outputs) * l->batch;
    // A resize that leaves the inputs misaligned announces it in the words users know from earlier releases; the
    // shape check below then ends the process.
    const layer &first = net->layers[l->input_layers[0]];
    for (int i = 1; i < l->n; ++i) {
        const layer &next = net->layers[l->input_layers[i]];
        if (next.out_w != first.out_w || next.out_h != first.out_h)
            std::printf("Error: Different size of input layers: %d x %d, %d x %d\n", next.out_w, next.out_h,
                        first.out_w, first.out_h);
    }
    std::fflush(stdout);
    route_output_shape(*net, l->input_layers, l->n, l->groups, &l->out_w, &l->out_h, &l->out_c);
    int outputs = 0;
    for (int i = 0; i < l->n; ++i) {
        l->input_sizes[i] = net->layers[l->input_layers[i]].outputs;
        outputs += l->input_sizes[i];
    }
    l->outputs = l->inputs = outputs / l->groups;
    const std::size_t n = static_cast<std::size_t>(l->outputs) * l->batch;
    l->delta = resize_floats(l->delta, old_n, n);
    l->output = resize_floats(l->output, old_n, n);
    if (l->output_gpu) {
        cuda_free(l->output_gpu);
        if (l->delta_gpu) cuda_free(l->delta_gpu);
        make_device_arrays(*l);
    }
}

namespace {

// A run of consecutive values a pass moves between this layer's array (`route`) and an input layer's (`input`).
struct Piece {
    float *route, *input;
    long count;
};

constexpr long kPiece = 1L << 14;

// The runs of the plain walk (inputs in order, images in order, each image's slice of each input), cut into
// pieces of at most kPiece values so that one loop over the threads moves them all. Kept per thread, grown once.
thread_local std::vector<Piece> pieces;

long cut_pieces(const layer &l, const network &net, bool gradient) {
    pieces.clear();
    long total = 0;
    int offset = 0;
    for (int i = 0; i < l.n; ++i) {
        const layer &from = net.layers[l.input_layers[i]];
        float *src = gradient ? from.delta : from.output;
        const int size = l.input_sizes[i];
        const int part = size / l.groups;
        // An input without a gradient buffer (a frozen layer) takes no gradient.
        if (src)
            for (int j = 0; j < l.batch; ++j) {
                float *mine = (gradient ? l.delta : l.output) + offset + static_cast<long>(j) * l.outputs;
                float *theirs = src + static_cast<long>(j) * size + static_cast<long>(part) * l.group_id;
                for (long at = 0; at < part; at += kPiece)
                    pieces.push_back({mine + at, theirs + at, std::min<long>(kPiece, part - at)});
                total += part;
            }
        offset += part;
    }
    return total;
}

bool inputs_distinct(const layer &l) {
    for (int i = 0; i < l.n; ++i)
        for (int k = i + 1; k < l.n; ++k)
            if (l.input_layers[i] == l.input_layers[k]) return false;
    return true;
}

// Distinct inputs: every piece adds into (or, `store`, replaces) values no other piece touches. Stored, each value
// is the gradient plus zero, which is what adding it to a cleared gradient gives (a negative zero included).
void add_or_store_pieces(const layer &l, network_state state, bool store) {
    const long total = cut_pieces(l, state.net, true);
    const std::vector<Piece> &p = pieces;
    for_each_index(static_cast<long>(p.size()), worth_threads(total), [&](long k) {
        float *dst = p[k].input;
        const float *src = p[k].route;
        if (store)
            for (long i = 0; i < p[k].count; ++i) dst[i] = src[i] + 0.f;
        else
            for (long i = 0; i < p[k].count; ++i) dst[i] += src[i];
    });
}

}  // namespace

void forward_route_layer(layer l, network_state state) {
    const long total = cut_pieces(l, state.net, false);
    const std::vector<Piece> &p = pieces;
    for_each_index(static_cast<long>(p.size()), worth_threads(total), [&](long k) {
        std::memcpy(p[k].route, p[k].input, sizeof(float) * p[k].count);
    });
}

void backward_route_layer(layer l, network_state state) {
    if (!inputs_distinct(l)) {
        // An input named twice receives its shares in the walk's order: images over the threads, the inputs of
        // one image in turn.
        for_each_index(l.batch, worth_threads((long)l.outputs * l.batch), [&](long j) {
            int offset = 0;
            for (int i = 0; i < l.n; ++i) {
                float *dst = state.net.layers[l.input_layers[i]].delta;
                const int size = l.input_sizes[i];
                const int part = size / l.groups;
                if (dst) axpy_cpu(part, 1, l.delta + offset + j * l.outputs, 1, dst + j * size + part * l.group_id, 1);
                offset += part;
            }
        });
        return;
    }
    add_or_store_pieces(l, state, false);
}

void backward_route_layer_storing(layer l, network_state state) { add_or_store_pieces(l, state, true); }

layer_op_t route_storing_backward(const layer &l) {
    const bool plain = l.backward == backward_route_layer && l.groups == 1 && inputs_distinct(l);
    return plain ? backward_route_layer_storing : nullptr;
}

void forward_route_layer_gpu(layer l, network_state state) {
    if (l.stream >= 0) switch_stream(l.stream);
    if (l.wait_stream >= 0) wait_stream(l.wait_stream);
    int offset = 0;
    for (int i = 0; i < l.n; ++i) {
        const float *src = state.net.layers[l.input_layers[i]].output_gpu;
        const int size = l.input_sizes[i];
        const int part = size / l.groups;
        for (int j = 0; j < l.batch; ++j)
            simple_copy_ongpu(part, src + (std::size_t)j * size + part * l.group_id,
                              l.output_gpu + offset + (std::size_t)j * l.outputs);
        offset += part;
    }
}

void backward_route_layer_gpu(layer l, network_state state) {
    int offset = 0;
    for (int i = 0; i < l.n; ++i) {
        float *dst = state.net.layers[l.input_layers[i]].delta_gpu;
        const int size = l.input_sizes[i];
        const int part = size / l.groups;
        // An input without a gradient buffer (a frozen layer) takes no gradient.
        if (dst)
            for (int j = 0; j < l.batch; ++j)
                axpy_ongpu(part, 1, l.delta_gpu + offset + (std::size_t)j * l.outputs, 1,
                           dst + (std::size_t)j * size + part * l.group_id, 1);
        offset += part;
    }
}
