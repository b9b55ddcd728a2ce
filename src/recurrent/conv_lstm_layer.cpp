// The [conv_lstm] layer: construction, size checks, resize, its passes (lstm_steps.h, and conv_lstm_bottleneck.h
// for the bottleneck form), update, parameter copies and its state routines.
#include "recurrent/conv_lstm_layer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/fatal.h"
#include "core/random.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "recurrent/conv_lstm_bottleneck.h"
#include "recurrent/lstm_steps.h"

namespace {

// The step arrays only this kind keeps: the h and c that remember_ saves and restore_ brings back.
constexpr std::array<host_device_array, 2> kSavedStateArrays = {{
    {&layer::saved_cell_state, &layer::saved_cell_state_gpu},
    {&layer::saved_hidden_state, &layer::saved_hidden_state_gpu},
}};

// The built inner layers in weights-file (and update) order: vf, vi, vo with peephole; wi, wg, wo without
// bottleneck.
std::vector<layer *> built_inner(const layer &l) {
    std::vector<layer *> inner;
    // Without peephole, vf, vi and vo point to zeroed records that were never built, so they must
    // stay out of any walk that resizes, updates or copies layers.
    if (l.peephole) inner = {l.vf, l.vi, l.vo};
    inner.push_back(l.wf);
    // In the bottleneck form wi, wg and wo are null, and the callers dereference each pointer of
    // this list without a check.
    if (!l.bottleneck) inner.insert(inner.end(), {l.wi, l.wg, l.wo});
    for (layer *x : {l.uf, l.ui, l.ug, l.uo}) inner.push_back(x);
    return inner;
}

// The layer's own arrays for the current size, zeroed on the host and on the device.
void make_arrays(layer &l) {
    // The values of one step, so set_sizes must run first. With outputs = 1352, batch = 2 and
    // steps = 3, n is 2704 and each sequence array holds 8112 values.
    const size_t n = static_cast<size_t>(l.outputs) * l.batch;
    // During construction forward_gpu is not set yet, so the device index alone decides; on a
    // resize either one is enough.
    const bool gpu = current_gpu_index >= 0 || l.forward_gpu;
    auto remake = [&](const host_device_array &a, size_t count) {
        // On the first call the pointers are null from `layer l{}` and the free does nothing. On a
        // resize the old arrays go away, so a copy of the record taken earlier must not be used
        // afterwards.
        std::free(l.*a.first);
        l.*a.first = xcalloc_t(float, count);
        if (l.*a.second) cuda_free(l.*a.second);
        l.*a.second = gpu ? zeroed_device_array(count, true) : nullptr;
    };
    for (const host_device_array &a : lstm_steps::kSequenceArrays) remake(a, n * l.steps);
    for (const host_device_array &a : lstm_steps::kStepArrays) remake(a, n);
    for (const host_device_array &a : kSavedStateArrays) remake(a, n);
    if (l.bottleneck)
        for (const host_device_array &a : kBottleneckArrays) remake(a, 2 * n);
}

// Any built inner layer would give the same output size once require_same_size has passed, so uo
// stands for them all. The inputs come from h, w and c, which must already hold the new size.
void set_sizes(layer &l) {
    l.out_h = l.uo->out_h;
    l.out_w = l.uo->out_w;
    l.outputs = l.uo->outputs;
    l.inputs = l.h * l.w * l.c;
}

}  // namespace

layer make_conv_lstm_layer(int batch, int h, int w, int c, int output_filters, int groups, int steps, int size,
                           int stride, int dilation, int pad, ACTIVATION activation, int batch_normalize,
                           int peephole, int xnor, int bottleneck, int train) {
    std::fprintf(stderr, "CONV_LSTM Layer: %d x %d x %d image, %d filters\n", h, w, c, output_filters);
    if (h < 1 || w < 1 || c < 1) config_error("[conv_lstm] the input of %d x %d x %d is not an image", w, h, c);
    if (output_filters < 1) config_error("[conv_lstm] output = %d: it must be 1 or more", output_filters);
    // wf's input row holds a row of h (filters channels) and a row of the input (c channels) as 2 x filters.
    if (bottleneck && c != output_filters)
        config_error("[conv_lstm] bottleneck = %d needs output = %d equal to the input channels (%d)", bottleneck,
                     output_filters, c);
    layer l{};
    l.type = LAYER_CONV_LSTM;
    l.train = train;
    // From here on batch counts the rows of one step; the passes walk `steps` blocks of outputs x
    // batch values.
    l.batch = per_step_batch("[conv_lstm]", batch, steps);
    l.steps = steps;
    l.h = h;
    l.w = w;
    l.c = c;
    l.size = size;
    l.stride = l.stride_x = l.stride_y = stride;
    l.dilation = dilation;
    l.pad = pad;
    l.groups = groups;
    l.xnor = xnor;
    l.peephole = peephole;
    l.bottleneck = bottleneck ? 1 : 0;
    l.out_c = output_filters;
    // The cell activation is separate from the `activation` argument, which goes only to the inner
    // convolutions.
    l.lstm_activation = TANH;
    // Size, stride, padding and the other settings reach the inner layers only through l, so the
    // fields above must be filled in before this loop.
    for (layer **u : {&l.uf, &l.ui, &l.ug, &l.uo})
        *u = make_inner_convolutional(l, c, output_filters, activation, batch_normalize);
    // The bottleneck form has wf alone (over h and the input side by side); wi, wg, wo stay null.
    if (bottleneck) l.wf = make_inner_convolutional(l, 2 * output_filters, output_filters, activation, batch_normalize);
    else
        for (layer **x : {&l.wf, &l.wi, &l.wg, &l.wo})
            *x = make_inner_convolutional(l, output_filters, output_filters, activation, batch_normalize);
    // Without peephole these pointers are not null, so test l.peephole, not the pointer, to learn
    // whether a V layer exists.
    for (layer **v : {&l.vf, &l.vi, &l.vo})
        *v = peephole ? make_inner_convolutional(l, output_filters, output_filters, activation, batch_normalize)
                      : xcalloc_t(layer, 1);
    l.batch_normalize = batch_normalize;
    require_same_size("[conv_lstm]", l, built_inner(l));
    set_sizes(l);
    double bflops = 0;
    for (const layer *in : built_inner(l)) {
        // The largest need is kept, not the sum, because the inner layers run one after another.
        l.workspace_size = std::max(l.workspace_size, in->workspace_size);
        bflops += in->bflops;
    }
    // The element-wise work of the gates and the state, in billions: 173056 outputs with batch 1
    // add about 0.0016, or 0.0021 with peephole.
    bflops += static_cast<double>(l.outputs) * (peephole ? 12 : 9) * l.batch / 1e9;
    l.bflops = static_cast<float>(bflops);
    make_arrays(l);
    l.forward = forward_conv_lstm_layer;
    l.backward = backward_conv_lstm_layer;
    l.update = update_conv_lstm_layer;
    if (current_gpu_index >= 0) {
        l.forward_gpu = forward_conv_lstm_layer_gpu;
        l.backward_gpu = backward_conv_lstm_layer_gpu;
        l.update_gpu = update_conv_lstm_layer_gpu;
    }
    return l;
}

// Width comes before height here, the reverse of make_conv_lstm_layer. The carried and the
// remembered h and c are lost: make_arrays replaces them with zeros.
void resize_conv_lstm_layer(layer *l, int w, int h) {
    for (layer *in : built_inner(*l)) {
        resize_convolutional_layer(in, w, h);
        l->workspace_size = std::max(l->workspace_size, in->workspace_size);
    }
    l->w = w;
    l->h = h;
    require_same_size("[conv_lstm]", *l, built_inner(*l));
    set_sizes(*l);
    make_arrays(*l);
}

// A negative count moves back, as the backward pass needs when it goes from the last step to the
// first.
void increment_conv_lstm_sublayer(layer *l, int steps) { advance_inner_layer(l, steps); }

// The record is passed by value but its arrays are shared through pointers, so the h and c left by
// this call are where the next one starts.
void forward_conv_lstm_layer(layer l, network_state state) {
    if (l.bottleneck) forward_conv_lstm_bottleneck(l, state, false);
    else lstm_steps::forward<false, convolutional_inner>(l, state);
}
void backward_conv_lstm_layer(layer l, network_state state) {
    if (l.bottleneck) backward_conv_lstm_bottleneck(l, state, false);
    else lstm_steps::backward<false, convolutional_inner>(l, state);
}
void forward_conv_lstm_layer_gpu(layer l, network_state state) {
    if (l.bottleneck) forward_conv_lstm_bottleneck(l, state, true);
    else lstm_steps::forward<true, convolutional_inner>(l, state);
}
void backward_conv_lstm_layer_gpu(layer l, network_state state) {
    if (l.bottleneck) backward_conv_lstm_bottleneck(l, state, true);
    else lstm_steps::backward<true, convolutional_inner>(l, state);
}

// Only the inner layers have parameters, so updating them is the whole update.
void update_conv_lstm_layer(layer l, int batch, float learning_rate, float momentum, float decay) {
    for (layer *in : built_inner(l)) update_convolutional_layer(*in, batch, learning_rate, momentum, decay);
}

void update_conv_lstm_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay,
                                float loss_scale) {
    for (layer *in : built_inner(l))
        update_convolutional_layer_gpu(*in, batch, learning_rate, momentum, decay, loss_scale);
}

void push_conv_lstm_layer(layer l) {
    for (layer *in : built_inner(l)) push_convolutional_layer(*in);
}

void pull_conv_lstm_layer(layer l) {
    for (layer *in : built_inner(l)) pull_convolutional_layer(*in);
}

namespace {

// h and c (host, and pushed to the device) set by `value` for each element.
template <typename Value>
void set_state(const layer &l, Value value) {
    const int n = l.outputs * l.batch;
    // All of h is filled before c, one call of `value` per element, so another loop order would
    // change which random number lands where.
    for (float *a : {l.hidden_state, l.cell_state})
        for (int i = 0; i < n; ++i) a[i] = value();
    // The device gets the host's values instead of drawing its own, so both sides start from the
    // same state.
    if (l.hidden_state_gpu) cuda_push_array(l.hidden_state_gpu, l.hidden_state, n);
    if (l.cell_state_gpu) cuda_push_array(l.cell_state_gpu, l.cell_state, n);
}

void copy_state(const layer &l, bool remember) {
    const int n = l.outputs * l.batch;
    float *h = l.hidden_state, *c = l.cell_state, *sh = l.saved_hidden_state, *sc = l.saved_cell_state;
    // Only the local pointers are swapped, so the copies below serve both directions: they write
    // the saved arrays when remembering and the live ones when restoring.
    if (remember) std::swap(h, sh), std::swap(c, sc);
    std::copy(sh, sh + n, h);
    std::copy(sc, sc + n, c);
    // The device state is copied within the device, because the device passes change only the
    // device arrays and the host's h and c may be out of date.
    if (!l.hidden_state_gpu) return;
    float *hg = l.hidden_state_gpu, *cg = l.cell_state_gpu, *shg = l.saved_hidden_state_gpu;
    float *scg = l.saved_cell_state_gpu;
    if (remember) std::swap(hg, shg), std::swap(cg, scg);
    copy_ongpu(n, shg, 1, hg, 1);
    copy_ongpu(n, scg, 1, cg, 1);
}

}  // namespace

// The remembered copy is left alone, so a restore after this still brings the saved state back.
void clear_conv_lstm_state(layer l) {
    set_state(l, [] { return 0.f; });
}

void randomize_conv_lstm_state(layer l) {
    set_state(l, [] { return random_uniform(-1, 1); });
}

void remember_conv_lstm_state(layer l) { copy_state(l, true); }
// The saved arrays are only read, so a restore can be repeated; before any remember it gives
// zeros, as make_arrays left them.
void restore_conv_lstm_state(layer l) { copy_state(l, false); }
