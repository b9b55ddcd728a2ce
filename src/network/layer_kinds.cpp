// The table of layer kinds: one row per LAYER_TYPE code, checked complete and in order at compile time.
#include "network/layer_kinds.h"

#include "gpu/quil_cuda.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "core/option_list.h"
#include "core/tree.h"
#include "layers/avgpool_layer.h"
#include "layers/batchnorm_layer.h"
#include "layers/convolutional/convolutional_backward.h"
#include "layers/convolutional/convolutional_cache.h"
#include "layers/convolutional/convolutional_layer.h"
#include "layers/convolutional/convolutional_scratch.h"
#include "layers/cost_layer.h"
#include "layers/crop_layer.h"
#include "layers/deconvolutional_layer.h"
#include "layers/dropout_layer.h"
#include "layers/local_layer.h"
#include "layers/maxpool_layer.h"
#include "layers/normalization_layer.h"
#include "layers/reorg_layer.h"
#include "layers/route_layer.h"
#include "layers/sam_layer.h"
#include "layers/storing_backward.h"
#include "layers/scale_channels_layer.h"
#include "layers/shortcut_layer.h"
#include "layers/upsample_layer.h"
#include "heads/gaussian_vorn_layer.h"
#include "heads/region_layer.h"
#include "heads/vorn_layer.h"
#include "recurrent/conv_lstm_layer.h"
#include "recurrent/crnn_layer.h"
#include "recurrent/gru_layer.h"
#include "recurrent/lstm_layer.h"
#include "recurrent/recurrent_readers.h"
#include "recurrent/rnn_layer.h"
#include "network/layer.h"
#include "network/parser.h"

namespace {

// ---- weights-file arrays ----

int count_n(const layer &l) { return l.n; }
int count_c(const layer &l) { return l.c; }
int count_outputs(const layer &l) { return l.outputs; }
int count_nweights(const layer &l) { return l.nweights; }
int count_connected_weights(const layer &l) { return l.outputs * l.inputs; }
// Weights are not shared between positions: each of the out_w * out_h output positions has its own
// n filters of size * size * c.
int count_local_weights(const layer &l) { return l.size * l.size * l.c * l.n * l.out_w * l.out_h; }

// Each row gives the name, host array, averaged host copy, element count, whether the array exists
// only with batch_normalize, device array, and the host and device updates. Null updates mark
// statistics that no gradient step changes, and sync_arrays leaves those out. Callers of
// weight_blocks see the blocks in this order.
constexpr param_block kConvolutional[] = {
    {"biases", &layer::biases, &layer::biases_ema, count_n, false, &layer::biases_gpu, &layer::bias_updates,
     &layer::bias_updates_gpu},
    {"scales", &layer::scales, &layer::scales_ema, count_n, true, &layer::scales_gpu, &layer::scale_updates,
     &layer::scale_updates_gpu},
    {"rolling_mean", &layer::rolling_mean, nullptr, count_n, true, &layer::rolling_mean_gpu, nullptr, nullptr},
    {"rolling_variance", &layer::rolling_variance, nullptr, count_n, true, &layer::rolling_variance_gpu, nullptr,
     nullptr},
    {"weights", &layer::weights, &layer::weights_ema, count_nweights, false, &layer::weights_gpu,
     &layer::weight_updates, &layer::weight_updates_gpu},
};
// The weights come before the scales here, unlike in kConvolutional, so code walking the blocks
// must not assume one order for both kinds. Biases and scales are per output.
constexpr param_block kConnected[] = {
    {"biases", &layer::biases, nullptr, count_outputs, false, &layer::biases_gpu, &layer::bias_updates,
     &layer::bias_updates_gpu},
    {"weights", &layer::weights, nullptr, count_connected_weights, false, &layer::weights_gpu,
     &layer::weight_updates, &layer::weight_updates_gpu},
    {"scales", &layer::scales, nullptr, count_outputs, true, &layer::scales_gpu, &layer::scale_updates,
     &layer::scale_updates_gpu},
    {"rolling_mean", &layer::rolling_mean, nullptr, count_outputs, true, &layer::rolling_mean_gpu, nullptr,
     nullptr},
    {"rolling_variance", &layer::rolling_variance, nullptr, count_outputs, true, &layer::rolling_variance_gpu,
     nullptr, nullptr},
};
// One value per channel. The batch_normalize flag is false even for the scales and rolling
// statistics, because these arrays are the layer itself and must be listed whatever
// l.batch_normalize says.
constexpr param_block kBatchnorm[] = {
    {"biases", &layer::biases, nullptr, count_c, false, &layer::biases_gpu, &layer::bias_updates,
     &layer::bias_updates_gpu},
    {"scales", &layer::scales, nullptr, count_c, false, &layer::scales_gpu, &layer::scale_updates,
     &layer::scale_updates_gpu},
    {"rolling_mean", &layer::rolling_mean, nullptr, count_c, false, &layer::rolling_mean_gpu, nullptr, nullptr},
    {"rolling_variance", &layer::rolling_variance, nullptr, count_c, false, &layer::rolling_variance_gpu, nullptr,
     nullptr},
};
// Shared by the shortcut and implicit rows, whose only learned array is weights.
constexpr param_block kWeightsOnly[] = {
    {"weights", &layer::weights, nullptr, count_nweights, false, &layer::weights_gpu, &layer::weight_updates,
     &layer::weight_updates_gpu},
};
// Biases are counted per output value, not per filter as in a convolution.
constexpr param_block kLocal[] = {
    {"biases", &layer::biases, nullptr, count_outputs, false, &layer::biases_gpu, &layer::bias_updates,
     &layer::bias_updates_gpu},
    {"weights", &layer::weights, nullptr, count_local_weights, false, &layer::weights_gpu, &layer::weight_updates,
     &layer::weight_updates_gpu},
};

// ---- inner layers ----

std::vector<layer *> rnn_inner(const layer &l) { return {l.input_layer, l.self_layer, l.output_layer}; }
// The pointers are handed out as they stand, without a null check; release_recurrent tests each
// one before reading it.
std::vector<layer *> gru_inner(const layer &l) {
    return {l.input_z_layer, l.input_r_layer, l.input_h_layer, l.state_z_layer, l.state_r_layer, l.state_h_layer};
}
std::vector<layer *> lstm_inner(const layer &l) { return {l.wf, l.wi, l.wg, l.wo, l.uf, l.ui, l.ug, l.uo}; }
// Peephole layers (vf, vi, vo) only with peephole; wi, wg, wo only without bottleneck (wf then serves all four).
std::vector<layer *> conv_lstm_inner(const layer &l) {
    // The two tests below go by position: 0 to 2 are the peephole layers, 3 is wf, 4 to 6 are wi,
    // wg and wo, and 7 to 10 are always kept. Reordering this list means changing those index
    // ranges too.
    const std::array<layer *, 11> all = {l.vf, l.vi, l.vo, l.wf, l.wi, l.wg, l.wo, l.uf, l.ui, l.ug, l.uo};
    std::vector<layer *> inner;
    inner.reserve(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        // With peephole and no bottleneck all 11 layers are listed; with bottleneck and no
        // peephole only wf, uf, ui, ug and uo remain.
        if (i < 3 && !l.peephole) continue;
        if (i >= 4 && i < 7 && l.bottleneck) continue;
        inner.push_back(all[i]);
    }
    return inner;
}

// ---- freeing ----

// The output and delta of these kinds are an inner layer's: drop the borrowed pointers first so that they are
// released once, with their owner.
bool release_recurrent(layer &l) {
    // The inner list is called without a null check, so a row that names release_recurrent must
    // also set .inner, as the rnn, gru, lstm and crnn rows do.
    std::vector<layer *> inner = kind_of(l.type).inner(l);
    for (layer *in : inner) {
        if (!in) continue;
        // Clearing the pointer turns the later release of l.output in free_layer_custom into a
        // no-op. The device pointers below are cleared for the same reason.
        if (l.output == in->output) l.output = nullptr;
        if (l.delta == in->delta) l.delta = nullptr;
        if (l.output_gpu == in->output_gpu) l.output_gpu = nullptr;
        if (l.delta_gpu == in->delta_gpu) l.delta_gpu = nullptr;
    }
    // Freeing waits for a second loop so that the comparisons above have finished with every inner
    // record before any of them is gone.
    for (layer *in : inner) free_sublayer(in);
    // True lets free_layer_custom go on to the arrays the outer layer holds itself.
    return true;
}

bool release_conv_lstm(layer &l) {
    // conv_lstm_inner leaves these three out when there is no peephole, so the loop below would
    // never reach their heap records. They hold no arrays, hence plain free instead of
    // free_sublayer.
    if (!l.peephole) {
        // Built zero-filled: the records only.
        std::free(l.vf);
        std::free(l.vi);
        std::free(l.vo);
    }
    for (layer *in : conv_lstm_inner(l)) free_sublayer(in);
    return true;
}

// Its output and gradient are the previous layer's; the random mask is its own.
bool release_dropout(layer &l) {
    // These buffers must go here because the false return below keeps free_layer_custom from
    // reaching its own lists, where rand and the device buffers would otherwise be released.
    std::free(l.rand);
    l.rand = nullptr;
    if (l.rand_gpu) cuda_free(l.rand_gpu);
    if (l.dropblock_scale_gpu) cuda_free(l.dropblock_scale_gpu);
    // The host side of the dropblock scale is released with cuda_free_host, not free, so it has to
    // be allocated with the matching CUDA host call.
    if (l.dropblock_scale) cuda_free_host(l.dropblock_scale);
    // False ends the freeing at this point. Going on would release the output and delta that the
    // previous layer still owns.
    return false;
}

// The false return stops free_layer_custom before it touches the borrowed output and delta; an
// [empty] layer has nothing else to release.
bool release_nothing(layer &) { return false; }

// The kind's own routine runs first; returning true then sends the layer through the common host
// and device release.
bool release_deconvolutional(layer &l) {
    free_deconvolutional_layer_gpu(l);
    return true;
}

bool release_local(layer &l) {
    free_local_layer_gpu(l);
    return true;
}

// The convolution's cache goes first, while the layer's fields are still intact; the common lists
// then release its weights, updates and buffers.
bool release_convolutional(layer &l) {
    free_convolutional_cache(l);
    return true;
}

// The per-element loss on the device is the softmax layer's own (other kinds borrow theirs).
bool release_softmax(layer &l) {
    // The common device list in free_layer_custom leaves loss_gpu out, so a softmax layer's buffer
    // has to be released before returning to it.
    if (l.loss_gpu) cuda_free(l.loss_gpu);
    l.loss_gpu = nullptr;
    return true;
}

// The region head owns the class tree its reader read.
bool release_region(layer &l) {
    // The tree pointer is in neither common list, so it needs its own release. The null test
    // covers a region head without a tree.
    if (l.softmax_tree) free_tree(l.softmax_tree);
    l.softmax_tree = nullptr;
    return true;
}

// ---- section readers ----

template <layer (*parse)(list *, size_params)>
layer read_plain(cfg_section *s, const size_params &params, network &, int) {
    // Adapts a parser that needs only the options and the input size to the reader signature the
    // table stores; the network and the layer number are dropped.
    return parse(s->options, params);
}

// For parsers that look at layers built earlier. The network is passed by value, which copies the
// record but shares its layers: a parser can read or change those layers, while a change to the
// record's own fields is lost.
template <layer (*parse)(list *, size_params, network)>
layer read_with_network(cfg_section *s, const size_params &params, network &net, int) {
    return parse(s->options, params, net);
}

// [empty] and [silence] pass their input through untouched; the builder lends them the previous layer's arrays.
layer read_empty(cfg_section *, const size_params &params, network &, int) {
    // Zero-filled, so that every pointer not set below is null until the builder lends the
    // previous layer's arrays.
    layer l{};
    l.type = LAYER_EMPTY;
    l.w = l.out_w = params.w;
    l.h = l.out_h = params.h;
    l.c = l.out_c = params.c;
    l.batch = params.batch;
    // Inputs and outputs are equal because the borrowed array is passed on as it is.
    l.inputs = l.outputs = params.inputs;
    // Real functions rather than null pointers, so a pass can call them like those of any other
    // layer.
    l.forward = l.backward = l.forward_gpu = l.backward_gpu = empty_layer_op;
    std::fprintf(stderr, "empty \n");
    return l;
}

// Never returns, since config_error ends the process. That is why read_unrecognized, which must
// produce a layer, needs no return statement.
[[noreturn]] void refuse_unrecognized(const char *header, int count) {
    std::fprintf(stderr, "Type not recognized: %s\n", header);
    config_error("%s (layer %d): unknown section type", header, count);
}

// A second [net] section, or a header that names no kind.
layer read_unrecognized(cfg_section *s, const size_params &, network &, int count) {
    // Its address also serves as a marker: buildable_kind compares a row's reader with it and
    // refuses the section before any parsing.
    refuse_unrecognized(s->type, count);
}

// ---- resizing ----

template <void (*resize)(layer *, int, int)>
void resize_to(layer &l, network *, int w, int h, int) { resize(&l, w, h); }

// The deconvolutional layer's resize takes the height first.
void resize_deconvolutional(layer &l, network *, int w, int h, int) { resize_deconvolutional_layer(&l, h, w); }

// For kinds that depend only on the number of inputs; the new width and height are ignored.
template <void (*resize)(layer *, int)>
void resize_inputs(layer &l, network *, int, int, int inputs) { resize(&l, inputs); }

// For kinds whose new size comes from the layers they read. Those layers stand earlier in the
// network and must already have been resized when this runs.
template <void (*resize)(layer *, network *)>
void resize_from_network(layer &l, network *net, int, int, int) { resize(&l, net); }

// The shortcut needs both forms: the new width and height and the network holding the layers it
// adds.
void resize_shortcut(layer &l, network *net, int w, int h, int) { resize_shortcut_layer(&l, w, h, net); }

void resize_empty(layer &l, network *, int, int, int inputs) { l.inputs = l.outputs = inputs; }

// The per-element error keeps its input's image shape, as when it was built.
void resize_cost(layer &l, network *, int w, int h, int inputs) {
    // Only the input count is passed on, so the image shape has to be stored separately
    // afterwards.
    resize_cost_layer(&l, inputs);
    l.w = l.out_w = w;
    l.h = l.out_h = h;
}

// A softmax keeps its size: behind a global pooling its input count does not change with the picture size, and a
// network whose count would change cannot be resized.
void resize_softmax(layer &l, network *, int, int, int inputs) {
    // An unchanged count passes silently, and any other count is fatal.
    if (inputs != l.inputs) {
        std::fprintf(stderr, "Resizing type %d \n", l.type);
        QX_FATAL_AT("Cannot resize this softmax layer from %d to %d inputs", l.inputs, inputs);
    }
}

// ---- the builder's gradient bookkeeping ----

void note_hierarchy(layer &l, network &net, int, bool) { net.hierarchy = l.softmax_tree; }

// Covers every layer the route reads, not just the previous one. use_bin_output is cleared even
// for a frozen route, since its forward pass reads those outputs as well; only the gradient flag
// depends on training.
void note_route_inputs(layer &l, network &net, int, bool trained) {
    for (int k = 0; k < l.n; ++k) {
        layer &in = net.layers[l.input_layers[k]];
        in.use_bin_output = 0;
        // A trained route adds gradient into this layer's delta. The flag also matters on release:
        // for optimized_memory 1 and 2, release_device_arrays frees delta_gpu only when it is set.
        if (trained) in.keep_delta_gpu = 1;
    }
}

// The previous layer and the layer at l.index are read; the latter's gradient is written by this layer's
// backward pass, so it must survive the shared-buffer memory plan (always, or only when this layer trains).
void note_read_layers(layer &l, network &net, int count, bool keep_delta) {
    // count is this layer's own position, so the test guards the first layer, which has no
    // predecessor at count - 1.
    if (count > 0) net.layers[count - 1].use_bin_output = 0;
    net.layers[l.index].use_bin_output = 0;
    // Only the layer at l.index gets the flag here; the previous layer's setting is left alone.
    // The flag is never cleared, so a later reader that does not train cannot undo an earlier one.
    if (keep_delta) net.layers[l.index].keep_delta_gpu = 1;
}
// Every layer a shortcut reads gets the gradient of the sum added into its delta, not only the first: under the
// shared-gradient memory plan such a delta must be the layer's own, or the sum's gradient would land in the buffer
// that holds the shortcut's own gradient. A frozen input needs one only under that plan.
void note_shortcut_inputs(layer &l, network &net, int count, bool trained) {
    // For a shortcut at position 10 with index 7 and input_layers {7, 4}, this call handles layers
    // 9 and 7, and the loop below adds layer 4.
    note_read_layers(l, net, count, trained);
    if (!trained || !l.input_layers) return;
    for (int k = 0; k < l.n; ++k) {
        layer &in = net.layers[l.input_layers[k]];
        // With optimized_memory 0 a frozen input is skipped in this loop, though the input at
        // l.index was already flagged above.
        if (in.train || net.optimized_memory) in.keep_delta_gpu = 1;
    }
}
// Passes true instead of the training state, so the scaled layer keeps its gradient buffer even
// when this layer is frozen.
void note_scaling_inputs(layer &l, network &net, int count, bool) { note_read_layers(l, net, count, true); }

// ---- the rows, indexed by code ----

constexpr layer_kind kKinds[] = {
    {.code = LAYER_CONVOLUTIONAL, .name = "convolutional", .keywords = {"[conv]", "[convolutional]"},
     .read = read_plain<parse_convolutional>, .params = kConvolutional,
     .resize = resize_to<resize_convolutional_layer>, .release = release_convolutional,
     .writes = gradient_writes::previous, .storing_backward = convolutional_storing_backward,
     .scratch = convolutional_scratch},
    {.code = LAYER_DECONVOLUTIONAL, .name = "deconvolutional", .resize = resize_deconvolutional,
     .release = release_deconvolutional},
    {.code = LAYER_CONNECTED, .name = "connected", .keywords = {"[conn]", "[connected]"},
     .read = read_plain<parse_connected>, .params = kConnected},
    {.code = LAYER_MAXPOOL, .name = "maxpool", .keywords = {"[max]", "[maxpool]"}, .read = read_plain<parse_maxpool>,
     .resize = resize_to<resize_maxpool_layer>, .writes = gradient_writes::previous,
     .storing_backward = maxpool_storing_backward},
    {.code = LAYER_LOCAL_AVGPOOL, .keywords = {"[local_avg]", "[local_avgpool]"},
     .read = read_plain<parse_local_avgpool>, .resize = resize_to<resize_maxpool_layer>},
    {.code = LAYER_SOFTMAX, .name = "softmax", .keywords = {"[soft]", "[softmax]"},
     .read = read_plain<parse_softmax>, .resize = resize_softmax, .release = release_softmax, .keeps_delta = true,
     .note = note_hierarchy},
    {.code = LAYER_DETECTION, .name = "detection", .keywords = {"[detection]"}, .read = read_plain<parse_detection>,
     .keeps_delta = true, .pulls_output = true, .host_pass = true, .writes = gradient_writes::loss},
    {.code = LAYER_DROPOUT, .name = "dropout", .keywords = {"[dropout]"}, .read = read_plain<parse_dropout>,
     .resize = resize_inputs<resize_dropout_layer>, .release = release_dropout, .in_place = true},
    {.code = LAYER_CROP, .name = "crop", .keywords = {"[crop]"}, .read = read_plain<parse_crop>,
     .resize = resize_to<resize_crop_layer>},
    {.code = LAYER_ROUTE, .name = "route", .keywords = {"[route]"}, .read = read_plain<parse_route>,
     .resize = resize_from_network<resize_route_layer>, .note = note_route_inputs, .writes = gradient_writes::inputs,
     .storing_backward = route_storing_backward},
    {.code = LAYER_COST, .name = "cost", .keywords = {"[cost]"}, .read = read_plain<parse_cost>,
     .resize = resize_cost, .keeps_delta = true, .writes = gradient_writes::loss},
    {.code = LAYER_NORMALIZATION, .name = "normalization", .keywords = {"[lrn]", "[normalization]"},
     .read = read_plain<parse_normalization>, .resize = resize_to<resize_normalization_layer>},
    {.code = LAYER_AVGPOOL, .name = "avgpool", .keywords = {"[avg]", "[avgpool]"}, .read = read_plain<parse_avgpool>,
     .resize = resize_to<resize_avgpool_layer>},
    {.code = LAYER_LOCAL, .name = "local", .keywords = {"[local]"}, .read = read_plain<parse_local>,
     .params = kLocal, .release = release_local},
    {.code = LAYER_SHORTCUT, .name = "shortcut", .keywords = {"[shortcut]"},
     .read = read_with_network<parse_shortcut>, .params = kWeightsOnly, .resize = resize_shortcut,
     .note = note_shortcut_inputs, .writes = gradient_writes::previous_and_inputs,
     .storing_backward = shortcut_storing_backward},
    {.code = LAYER_SCALE_CHANNELS, .name = "scale_channels", .keywords = {"[scale_channels]"},
     .read = read_with_network<parse_scale_channels>, .resize = resize_from_network<resize_scale_channels_layer>,
     .note = note_scaling_inputs},
    {.code = LAYER_SAM, .name = "sam", .keywords = {"[sam]"}, .read = read_with_network<parse_sam>,
     .resize = resize_to<resize_sam_layer>, .note = note_scaling_inputs},
    {.code = LAYER_ACTIVATION, .name = "activation", .keywords = {"[activation]"},
     .read = read_plain<parse_activation>},
    {.code = LAYER_RNN, .name = "rnn", .keywords = {"[rnn]"}, .read = read_plain<parse_rnn>, .inner = rnn_inner,
     .release = release_recurrent, .reset_stream = reset_rnn_stream},
    {.code = LAYER_GRU, .name = "gru", .keywords = {"[gru]"}, .read = read_plain<parse_gru>, .inner = gru_inner,
     .release = release_recurrent, .reset_stream = reset_gru_stream},
    {.code = LAYER_LSTM, .name = "lstm", .keywords = {"[lstm]"}, .read = read_plain<parse_lstm>, .inner = lstm_inner,
     .release = release_recurrent, .reset_stream = reset_lstm_stream},
    {.code = LAYER_CONV_LSTM, .keywords = {"[conv_lstm]"}, .read = read_plain<parse_conv_lstm>,
     .inner = conv_lstm_inner, .resize = resize_to<resize_conv_lstm_layer>, .release = release_conv_lstm,
     .reset_stream = reset_lstm_stream},
    {.code = LAYER_HISTORY, .keywords = {"[history]"}, .read = read_plain<parse_history>},
    {.code = LAYER_CRNN, .name = "crnn", .keywords = {"[crnn]"}, .read = read_plain<parse_crnn>, .inner = rnn_inner,
     .resize = resize_to<resize_crnn_layer>, .release = release_recurrent, .reset_stream = reset_rnn_stream},
    {.code = LAYER_BATCHNORM, .name = "batchnorm", .keywords = {"[batchnorm]"}, .read = read_plain<parse_batchnorm>,
     .params = kBatchnorm, .resize = resize_to<resize_batchnorm_layer>, .writes = gradient_writes::previous},
    {.code = LAYER_NETWORK, .keywords = {"[net]", "[network]"}, .read = read_unrecognized},
    {.code = 26},
    {.code = LAYER_REGION, .name = "region", .keywords = {"[region]"}, .read = read_plain<parse_region>,
     .resize = resize_to<resize_region_layer>, .release = release_region, .keeps_delta = true, .pulls_output = true,
     .host_pass = true, .writes = gradient_writes::loss},
    {.code = LAYER_VORN, .name = "vorn", .keywords = {"[vorn]"}, .read = read_plain<parse_vorn>,
     .resize = resize_to<resize_vorn_layer>, .keeps_delta = true, .pulls_output = true,
     .writes = gradient_writes::loss},
    {.code = LAYER_GAUSSIAN_VORN, .name = "Gaussian_vorn", .keywords = {"[Gaussian_vorn]"},
     .read = read_plain<parse_gaussian_vorn>, .resize = resize_to<resize_gaussian_vorn_layer>, .keeps_delta = true,
     .pulls_output = true, .host_pass = true, .writes = gradient_writes::loss},
    {.code = 30},
    {.code = LAYER_REORG, .name = "reorg", .keywords = {"[reorg3d]"}, .read = read_plain<parse_reorg>,
     .resize = resize_to<resize_reorg_layer>},
    {.code = LAYER_REORG_OLD, .keywords = {"[reorg]"}, .read = read_plain<parse_reorg_old>,
     .resize = resize_to<resize_reorg_old_layer>},
    {.code = LAYER_UPSAMPLE, .keywords = {"[upsample]"}, .read = read_with_network<parse_upsample>,
     .resize = resize_to<resize_upsample_layer>, .writes = gradient_writes::previous},
    {.code = 34},
    {.code = 35},
    {.code = LAYER_EMPTY, .keywords = {"[empty]", "[silence]"}, .read = read_empty, .resize = resize_empty,
     .release = release_nothing, .in_place = true},
    {.code = LAYER_BLANK, .read = read_unrecognized},
    {.code = LAYER_CONTRASTIVE, .keywords = {"[contrastive]"}, .read = read_with_network<parse_contrastive>,
     .keeps_delta = true, .host_pass = true},
    {.code = LAYER_IMPLICIT, .keywords = {"[implicit]"}, .read = read_with_network<parse_implicit>,
     .params = kWeightsOnly},
};

// kind_of uses the type code as a plain array index, so one misplaced row would give a layer
// another kind's reader, resize and release. Codes without a kind, such as 26 and 30, hold bare
// rows to keep later rows in position.
constexpr bool rows_in_code_order() {
    for (size_t i = 0; i < std::size(kKinds); ++i)
        if (kKinds[i].code != static_cast<int>(i)) return false;
    return true;
}

// string_to_layer_type takes the first match, so a keyword used twice would make the later row
// unreachable. The buffer allows two keywords per row; writing past it during constant evaluation
// would stop the build.
constexpr bool keywords_unique() {
    std::string_view seen[2 * std::size(kKinds)];
    size_t count = 0;
    for (const layer_kind &k : kKinds)
        for (const char *word : k.keywords) {
            // A row may fill fewer than its keyword slots, and the empty ones are null.
            if (!word) continue;
            std::string_view w(word);
            // A length of at least 3 rules out "[]", which would leave no name between the
            // brackets.
            if (w.size() < 3 || w.front() != '[' || w.back() != ']') return false;
            for (size_t i = 0; i < count; ++i)
                if (seen[i] == w) return false;
            seen[count++] = w;
        }
    return true;
}

// Needed beside the order check: a row missing at the very end leaves the remaining rows in order
// and shows up only in the count.
static_assert(std::size(kKinds) == static_cast<size_t>(LAYER_TYPE_COUNT),
              "every LAYER_TYPE code needs its row in kKinds");
static_assert(rows_in_code_order(), "the row of code i must be kKinds[i]");
static_assert(keywords_unique(), "a section keyword is \"[...]\" and names one kind only");

// Stands in for codes outside the table. Apart from the code -1 its members keep their defaults,
// so callers of kind_of get a row to inspect and never a null reference.
constexpr layer_kind kUnknownKind{.code = -1};

}  // namespace

// Both results have static lifetime, so the reference may be kept. An out-of-range code such as -1
// is tested before the index is used.
const layer_kind &kind_of(int type) {
    if (type < 0 || type >= static_cast<int>(std::size(kKinds))) return kUnknownKind;
    return kKinds[type];
}

std::span<const layer_kind> layer_kinds() { return kKinds; }

// The header must match exactly, with its brackets and case: "[reorg3d]" gives LAYER_REORG,
// "[reorg]" gives LAYER_REORG_OLD, and "[Conv]" falls through to LAYER_BLANK. type must not be
// null, as strcmp reads it.
LAYER_TYPE string_to_layer_type(const char *type) {
    for (const layer_kind &k : kKinds)
        for (const char *word : k.keywords)
            if (word && std::strcmp(type, word) == 0) return static_cast<LAYER_TYPE>(k.code);
    // LAYER_BLANK has a row whose reader is read_unrecognized, so an unknown header is refused
    // through the same path as a second [net] section.
    return LAYER_BLANK;
}

const char *layer_type_to_string(int type) { return kind_of(type).name; }

// Returns only a row with a usable reader; both failures end the process with the header and layer
// number in the message.
const layer_kind &buildable_kind(const char *header, int count) {
    const layer_kind &kind = kind_of(string_to_layer_type(header));
    if (kind.read == read_unrecognized) refuse_unrecognized(header, count);
    // Catches a row that has keywords but no reader, which would otherwise lead to a call through
    // a null pointer.
    if (!kind.read) config_error("%s (layer %d): this layer kind is not available in this build", header, count);
    return kind;
}

std::span<const param_block> weight_blocks(LAYER_TYPE type) { return kind_of(type).params; }

// For walking layers nested in recurrent kinds, whose own rows list no parameter blocks. The
// pointers still belong to l and must not be freed by the caller; other kinds give an empty list.
std::vector<layer *> inner_weight_layers(const layer &l) {
    const layer_kind &k = kind_of(l.type);
    return k.inner ? k.inner(l) : std::vector<layer *>{};
}

// A layer with share_layer set reports no blocks, in line with free_layer_custom, which releases
// nothing for it. Otherwise a convolution offers all five blocks with batch_normalize, and only
// biases and weights without it.
bool block_present(const layer &l, const param_block &b) {
    if (l.share_layer) return false;
    return !b.batchnorm_triple || l.batch_normalize;
}

// Lists member pointers, not addresses, so the result stays usable if the layer's arrays are
// reallocated. A batch-normalized convolution gives 8 entries: five arrays plus updates for
// biases, scales and weights.
std::vector<device_array> push_pull_arrays(const layer &l) {
    std::vector<device_array> arrays;
    for (const param_block &b : kind_of(l.type).params) {
        if (!block_present(l, b)) continue;
        arrays.push_back({b.name, false, b.array, b.array_gpu, b.count});
        // The updates entry shares the block's name and count; the true flag is what tells it from
        // the values.
        if (b.updates) arrays.push_back({b.name, true, b.updates, b.updates_gpu, b.count});
    }
    return arrays;
}

// Like push_pull_arrays, but values only, and only where updates exist. A batch-normalized
// convolution gives biases, scales and weights; the rolling mean and variance are left out. Inner
// layers are not visited, so a recurrent layer gives an empty list and its parts must be asked one
// by one.
std::vector<device_array> sync_arrays(const layer &l) {
    std::vector<device_array> arrays;
    for (const param_block &b : kind_of(l.type).params)
        if (block_present(l, b) && b.updates) arrays.push_back({b.name, false, b.array, b.array_gpu, b.count});
    return arrays;
}
