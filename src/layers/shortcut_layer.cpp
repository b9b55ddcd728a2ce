// Shortcut layer on the host.
#include "layers/shortcut_layer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "math/blas.h"
#include "layers/layer_common.h"
#include "math/shortcut_sums.h"
#include "core/parallel.h"
#include "core/utils.h"

namespace {

// The "from" layers' arrays are read from the network at every pass: a layer can get (or change) its host
// gradient after this layer was built, and a frozen layer may have none at all.
void refresh_tables(const layer &l, const network &net) {
    for (int i = 0; i < l.n; ++i) {
        const layer &from = net.layers[l.input_layers[i]];
        l.layers_output[i] = from.output;
        l.layers_delta[i] = from.delta;
    }
}

}  // namespace

layer make_shortcut_layer(int batch, int n, int *input_layers, int *input_sizes, int w, int h, int c,
                          float **layers_output, float **layers_delta, float ** /*layers_output_gpu*/,
                          float ** /*layers_delta_gpu*/, int weights_type, int weights_normalization, int activation,
                          int train) {
    std::fprintf(stderr, "Shortcut Layer: ");
    for (int i = 0; i < n; ++i) std::fprintf(stderr, "%d, ", input_layers[i]);
    if (n < 1) QX_LAYER_FATAL("Route Layer must specify input layers: from = ...");
    layer l{};
    l.type = LAYER_SHORTCUT;
    l.train = train;
    l.batch = batch;
    l.activation = activation;
    l.n = n;
    l.input_layers = input_layers;
    l.input_sizes = input_sizes;
    l.layers_output = layers_output;
    l.layers_delta = layers_delta;
    l.weights_type = weights_type;
    l.weights_normalization = weights_normalization;
    l.learning_rate_scale = 1;
    l.w = l.out_w = w;
    l.h = l.out_h = h;
    l.c = l.out_c = c;
    l.outputs = l.inputs = w * h * c;
    l.index = input_layers[0];
    const std::size_t size = static_cast<std::size_t>(l.outputs) * batch;
    if (train) l.delta = xcalloc_t(float, size);
    l.output = xcalloc_t(float, size);
    if (activation_needs_input(static_cast<ACTIVATION>(activation))) l.activation_input = xcalloc_t(float, size);
    l.nweights = weights_type == WEIGHTS_PER_FEATURE   ? n + 1
                 : weights_type == WEIGHTS_PER_CHANNEL ? (n + 1) * c
                                                       : 0;
    if (l.nweights > 0) {
        l.weights = xcalloc_t(float, static_cast<std::size_t>(l.nweights));
        for (int i = 0; i < l.nweights; ++i) l.weights[i] = 1;
        if (train) l.weight_updates = xcalloc_t(float, static_cast<std::size_t>(l.nweights));
        l.update = update_shortcut_layer;
    }
    l.forward = forward_shortcut_layer;
    l.backward = backward_shortcut_layer;
    const std::int64_t ops = static_cast<std::int64_t>(l.out_w) * l.out_h * l.out_c * n;
    l.bflops = static_cast<float>(static_cast<double>(ops) / 1000000000.);
    if (weights_type) l.bflops *= 2;
    std::fprintf(stderr, " wt = %d, wn = %d, outputs:%4d x%4d x%4d %5.3f BF\n", weights_type, weights_normalization,
                 l.out_w, l.out_h, l.out_c, l.bflops);
    return l;
}

void resize_shortcut_layer(layer *l, int w, int h, network *net) {
    const std::size_t old_n = static_cast<std::size_t>(l->outputs) * l->batch;
    l->w = l->out_w = w;
    l->h = l->out_h = h;
    l->outputs = l->inputs = w * h * l->out_c;
    const std::size_t n = static_cast<std::size_t>(l->outputs) * l->batch;
    if (l->train) l->delta = resize_floats(l->delta, old_n, n);
    l->output = resize_floats(l->output, old_n, n);
    if (activation_needs_input(static_cast<ACTIVATION>(l->activation)))
        l->activation_input = resize_floats(l->activation_input, old_n, n);
    for (int i = 0; i < l->n; ++i) {
        const int index = l->input_layers[i];
        const layer &from = net->layers[index];
        if (from.out_w != w || from.out_h != h)
            QX_LAYER_FATAL("[shortcut] from layer %d is %d x %d, the input is %d x %d "
                           "(l->w == net->layers[index].out_w && l->h == net->layers[index].out_h)",
                           index, from.out_w, from.out_h, w, h);
        l->input_sizes[i] = from.outputs;
    }
    refresh_tables(*l, *net);
}

void forward_shortcut_layer(layer l, network_state state) {
    const int size = l.outputs * l.batch;
    const layer &from = state.net.layers[l.index];
    refresh_tables(l, state.net);
    if (l.nweights == 0 && l.n == 1 && from.out_w == l.w && from.out_h == l.h && from.out_c == l.c) {
        constexpr long kChunk = 1L << 14;
        parallel_for(
            (size + kChunk - 1) / kChunk,
            [&](long c) {
                const long end = std::min<long>(size, (c + 1) * kChunk);
                for (long i = c * kChunk; i < end; ++i) l.output[i] = state.input[i] + from.output[i];
            },
            2);
    } else {
        shortcut_multilayer_cpu(size, l.outputs, l.batch, l.n, l.input_sizes, l.layers_output, l.output,
                                state.input, l.weights, l.nweights, l.weights_normalization);
    }
    activate_output(l);
}

void backward_shortcut_layer(layer l, network_state state) {
    refresh_tables(l, state.net);
    gradient_output(l);
    backward_shortcut_multilayer_cpu(l.outputs * l.batch, l.outputs, l.batch, l.n, l.input_sizes, l.layers_delta,
                                     state.delta, l.delta, l.weights, l.weight_updates, l.nweights, state.input,
                                     l.layers_output, l.weights_normalization);
}

void update_shortcut_layer(layer l, int batch, float learning_rate, float momentum, float decay) {
    if (l.nweights <= 0 || !l.weight_updates) return;
    const float rate = learning_rate * l.learning_rate_scale;
    axpy_cpu(l.nweights, -decay * batch, l.weights, 1, l.weight_updates, 1);
    axpy_cpu(l.nweights, rate / batch, l.weight_updates, 1, l.weights, 1);
    scal_cpu(l.nweights, momentum, l.weight_updates, 1);
}
