// Layer freeing and the per-kind parameter tables.
#include "network/layer.h"

#include <cstdlib>
#include <type_traits>

static_assert(std::is_trivially_copyable_v<layer>, "layer records are copied freely and share their arrays");
static_assert(std::is_trivially_copyable_v<network>, "network records are copied freely and share their cells");
static_assert(std::is_standard_layout_v<layer> && std::is_standard_layout_v<network>);

namespace {
int count_n(const layer &l) { return l.n; }
int count_c(const layer &l) { return l.c; }
int count_outputs(const layer &l) { return l.outputs; }
int count_nweights(const layer &l) { return l.nweights; }
int count_connected_weights(const layer &l) { return l.outputs * l.inputs; }
int count_local_weights(const layer &l) { return l.size * l.size * l.c * l.n * l.out_w * l.out_h; }

constexpr param_block kConvolutional[] = {
    {"biases", &layer::biases, &layer::biases_ema, count_n, false},
    {"scales", &layer::scales, &layer::scales_ema, count_n, true},
    {"rolling_mean", &layer::rolling_mean, nullptr, count_n, true},
    {"rolling_variance", &layer::rolling_variance, nullptr, count_n, true},
    {"weights", &layer::weights, &layer::weights_ema, count_nweights, false},
};
constexpr param_block kConnected[] = {
    {"biases", &layer::biases, nullptr, count_outputs, false},
    {"weights", &layer::weights, nullptr, count_connected_weights, false},
    {"scales", &layer::scales, nullptr, count_outputs, true},
    {"rolling_mean", &layer::rolling_mean, nullptr, count_outputs, true},
    {"rolling_variance", &layer::rolling_variance, nullptr, count_outputs, true},
};
constexpr param_block kBatchnorm[] = {
    {"biases", &layer::biases, nullptr, count_c, false},
    {"scales", &layer::scales, nullptr, count_c, false},
    {"rolling_mean", &layer::rolling_mean, nullptr, count_c, false},
    {"rolling_variance", &layer::rolling_variance, nullptr, count_c, false},
};
constexpr param_block kWeightsOnly[] = {
    {"weights", &layer::weights, nullptr, count_nweights, false},
};
constexpr param_block kLocal[] = {
    {"biases", &layer::biases, nullptr, count_outputs, false},
    {"weights", &layer::weights, nullptr, count_local_weights, false},
};

// Every host array a layer may own. A visitor over one list keeps freeing (and anything else that walks the
// owned arrays) from drifting apart.
template <typename F>
void for_each_owned_host_array(layer &l, F &&f) {
    f(l.cweights); f(l.indexes); f(l.input_layers); f(l.input_sizes); f(l.layers_output); f(l.layers_delta);
    f(l.map); f(l.rand); f(l.cost); f(l.cos_sim); f(l.exp_cos_sim); f(l.p_constrastive);
    f(l.state); f(l.prev_state); f(l.reset_state); f(l.reset_state_delta); f(l.binary_weights);
    f(l.biases); f(l.bias_updates); f(l.scales); f(l.scale_updates);
    f(l.weights_ema); f(l.biases_ema); f(l.scales_ema); f(l.weights); f(l.weight_updates);
    f(l.align_bit_weights); f(l.mean_arr); f(l.col_buffer); f(l.activation_input); f(l.loss);
    f(l.squared); f(l.norms); f(l.mean); f(l.variance); f(l.mean_delta); f(l.variance_delta);
    f(l.rolling_mean); f(l.rolling_variance); f(l.bn_input); f(l.bn_normalized); f(l.m); f(l.v);
    f(l.bias_m); f(l.bias_v); f(l.scale_m); f(l.scale_v);
    f(l.z_gate); f(l.r_gate); f(l.hidden_state); f(l.prev_state_cpu); f(l.cell_state); f(l.prev_cell_state);
    f(l.forget_gate); f(l.input_gate); f(l.output_gate); f(l.candidate_gate); f(l.gate_scratch);
    f(l.cell_history); f(l.hidden_grad); f(l.cell_grad); f(l.cell_grad_carry); f(l.prev_step_delta);
    f(l.saved_hidden_state); f(l.saved_cell_state); f(l.binary_input); f(l.repacked_input);
    f(l.transposed_input_bits); f(l.classes_multipliers); f(l.embedding_output); f(l.mask);
}

void release_host(auto *&p) {
    std::free(p);
    p = nullptr;
}
}  // namespace

std::span<const param_block> weight_blocks(LAYER_TYPE type) {
    switch (type) {
    case LAYER_CONVOLUTIONAL: return kConvolutional;
    case LAYER_CONNECTED: return kConnected;
    case LAYER_BATCHNORM: return kBatchnorm;
    case LAYER_SHORTCUT:
    case LAYER_IMPLICIT: return kWeightsOnly;
    case LAYER_LOCAL: return kLocal;
    case LAYER_DECONVOLUTIONAL:
    case LAYER_MAXPOOL:
    case LAYER_LOCAL_AVGPOOL:
    case LAYER_SOFTMAX:
    case LAYER_DETECTION:
    case LAYER_DROPOUT:
    case LAYER_CROP:
    case LAYER_ROUTE:
    case LAYER_COST:
    case LAYER_NORMALIZATION:
    case LAYER_AVGPOOL:
    case LAYER_SCALE_CHANNELS:
    case LAYER_SAM:
    case LAYER_ACTIVATION:
    case LAYER_RNN:
    case LAYER_GRU:
    case LAYER_LSTM:
    case LAYER_CONV_LSTM:
    case LAYER_HISTORY:
    case LAYER_CRNN:
    case LAYER_NETWORK:
    case LAYER_REGION:
    case LAYER_VORN:
    case LAYER_GAUSSIAN_VORN:
    case LAYER_REORG:
    case LAYER_REORG_OLD:
    case LAYER_UPSAMPLE:
    case LAYER_EMPTY:
    case LAYER_BLANK:
    case LAYER_CONTRASTIVE:
        break;
    }
    return {};
}

bool block_present(const layer &l, const param_block &b) {
    if (l.share_layer) return false;
    return !b.batchnorm_triple || l.batch_normalize;
}

std::vector<layer *> inner_weight_layers(const layer &l) {
    switch (static_cast<LAYER_TYPE>(l.type)) {
    case LAYER_RNN:
    case LAYER_CRNN:
        return {l.input_layer, l.self_layer, l.output_layer};
    case LAYER_GRU:
        return {l.input_z_layer, l.input_r_layer, l.input_h_layer, l.state_z_layer, l.state_r_layer, l.state_h_layer};
    case LAYER_LSTM:
        return {l.wf, l.wi, l.wg, l.wo, l.uf, l.ui, l.ug, l.uo};
    case LAYER_CONV_LSTM: {
        std::vector<layer *> inner;
        if (l.peephole) inner.insert(inner.end(), {l.vf, l.vi, l.vo});
        inner.push_back(l.wf);
        if (!l.bottleneck) inner.insert(inner.end(), {l.wi, l.wg, l.wo});
        inner.insert(inner.end(), {l.uf, l.ui, l.ug, l.uo});
        return inner;
    }
    case LAYER_CONVOLUTIONAL:
    case LAYER_DECONVOLUTIONAL:
    case LAYER_CONNECTED:
    case LAYER_MAXPOOL:
    case LAYER_LOCAL_AVGPOOL:
    case LAYER_SOFTMAX:
    case LAYER_DETECTION:
    case LAYER_DROPOUT:
    case LAYER_CROP:
    case LAYER_ROUTE:
    case LAYER_COST:
    case LAYER_NORMALIZATION:
    case LAYER_AVGPOOL:
    case LAYER_LOCAL:
    case LAYER_SHORTCUT:
    case LAYER_SCALE_CHANNELS:
    case LAYER_SAM:
    case LAYER_ACTIVATION:
    case LAYER_HISTORY:
    case LAYER_BATCHNORM:
    case LAYER_NETWORK:
    case LAYER_REGION:
    case LAYER_VORN:
    case LAYER_GAUSSIAN_VORN:
    case LAYER_REORG:
    case LAYER_REORG_OLD:
    case LAYER_UPSAMPLE:
    case LAYER_EMPTY:
    case LAYER_BLANK:
    case LAYER_CONTRASTIVE:
    case LAYER_IMPLICIT:
        break;
    }
    return {};
}

void free_sublayer(layer *l) {
    if (!l) return;
    free_layer(*l);
    std::free(l);
}

extern "C" void free_layer(layer l) { free_layer_custom(l, 0); }

extern "C" void free_layer_custom(layer l, int) {
    if (l.share_layer) return;
    if (l.antialiasing) free_sublayer(l.input_layer);
    switch (static_cast<LAYER_TYPE>(l.type)) {
    case LAYER_CONV_LSTM:
        if (!l.peephole) {
            // Built zero-filled: the records only.
            std::free(l.vf);
            std::free(l.vi);
            std::free(l.vo);
        }
        for (layer *inner : inner_weight_layers(l)) free_sublayer(inner);
        break;
    case LAYER_RNN:
    case LAYER_GRU:
    case LAYER_LSTM:
    case LAYER_CRNN:
        // The output and delta of these kinds are an inner layer's: drop the borrowed pointers first so that
        // they are released once, with their owner.
        for (layer *inner : inner_weight_layers(l)) {
            if (!inner) continue;
            if (l.output == inner->output) l.output = nullptr;
            if (l.delta == inner->delta) l.delta = nullptr;
        }
        l.output_gpu = l.delta_gpu = nullptr;
        for (layer *inner : inner_weight_layers(l)) free_sublayer(inner);
        break;
    case LAYER_DROPOUT:
        release_host(l.rand);
        return;
    case LAYER_EMPTY:
        return;  // its arrays are the previous layer's
    case LAYER_CONVOLUTIONAL:
    case LAYER_DECONVOLUTIONAL:
    case LAYER_CONNECTED:
    case LAYER_MAXPOOL:
    case LAYER_LOCAL_AVGPOOL:
    case LAYER_SOFTMAX:
    case LAYER_DETECTION:
    case LAYER_CROP:
    case LAYER_ROUTE:
    case LAYER_COST:
    case LAYER_NORMALIZATION:
    case LAYER_AVGPOOL:
    case LAYER_LOCAL:
    case LAYER_SHORTCUT:
    case LAYER_SCALE_CHANNELS:
    case LAYER_SAM:
    case LAYER_ACTIVATION:
    case LAYER_HISTORY:
    case LAYER_BATCHNORM:
    case LAYER_NETWORK:
    case LAYER_REGION:
    case LAYER_VORN:
    case LAYER_GAUSSIAN_VORN:
    case LAYER_REORG:
    case LAYER_REORG_OLD:
    case LAYER_UPSAMPLE:
    case LAYER_BLANK:
    case LAYER_CONTRASTIVE:
    case LAYER_IMPLICIT:
        break;
    }
    if (l.detection) {
        l.labels = nullptr;
        l.class_ids = nullptr;
    }
    release_host(l.labels);
    release_host(l.class_ids);
    for_each_owned_host_array(l, [](auto *&p) { release_host(p); });
    // Pinned output and delta exist only on a GPU network; the GPU driver releases those.
    if (!l.output_pinned) release_host(l.output);
    if (!l.delta_pinned) release_host(l.delta);
}
