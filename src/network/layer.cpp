// Layer freeing: what a layer owns, released once.
#include "network/layer.h"

#include <cstdlib>
#include <type_traits>

#include "gpu/quil_cuda.h"
#include "network/layer_kinds.h"

static_assert(std::is_trivially_copyable_v<layer>, "layer records are copied freely and share their arrays");
static_assert(std::is_trivially_copyable_v<network>, "network records are copied freely and share their cells");
static_assert(std::is_standard_layout_v<layer> && std::is_standard_layout_v<network>);

namespace {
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

// Every device array a layer may own, whatever the memory setting (the Adam moments of biases and scales too: they
// are the layer's alone). Not here: the column buffer (never made on the device), the softmax loss (released by
// its kind) and the fused shortcut arrays (borrowed), and the four arrays whose release depends on the memory
// setting (see free_layer_custom).
template <typename F>
void for_each_owned_device_array(layer &l, F &&f) {
    f(l.contrastive_params_gpu); f(l.align_bit_weights_gpu); f(l.mean_arr_gpu); f(l.repacked_input_gpu);
    f(l.transposed_input_bits_gpu); f(l.indexes_gpu);
    f(l.state_gpu); f(l.prev_state_gpu); f(l.z_gate_gpu); f(l.r_gate_gpu); f(l.reset_state_gpu);
    f(l.reset_state_delta_gpu); f(l.hidden_state_gpu); f(l.bottleneck_input_gpu); f(l.bottleneck_delta_gpu);
    f(l.carried_hidden_state_gpu); f(l.carried_cell_state_gpu); f(l.cell_state_gpu); f(l.prev_cell_state_gpu);
    f(l.forget_gate_gpu); f(l.input_gate_gpu); f(l.output_gate_gpu); f(l.candidate_gate_gpu);
    f(l.gate_scratch_gpu); f(l.cell_history_gpu); f(l.hidden_grad_gpu); f(l.cell_grad_gpu);
    f(l.cell_grad_carry_gpu); f(l.prev_step_delta_gpu); f(l.saved_hidden_state_gpu); f(l.saved_cell_state_gpu);
    f(l.m_gpu); f(l.v_gpu); f(l.bias_m_gpu); f(l.bias_v_gpu); f(l.scale_m_gpu); f(l.scale_v_gpu);
    f(l.binary_input_gpu); f(l.binary_weights_gpu);
    f(l.mean_gpu); f(l.variance_gpu); f(l.cbn_mean_avg_gpu); f(l.cbn_variance_avg_gpu); f(l.mean_delta_gpu);
    f(l.variance_delta_gpu); f(l.rolling_variance_gpu); f(l.rolling_mean_gpu); f(l.bn_normalized_gpu);
    f(l.weights_gpu); f(l.weight_updates_gpu); f(l.weight_deform_gpu); f(l.biases_gpu); f(l.bias_updates_gpu);
    f(l.scales_gpu); f(l.scale_updates_gpu); f(l.antialiasing_input_gpu); f(l.rand_gpu);
    f(l.dropblock_scale_gpu); f(l.squared_gpu); f(l.norms_gpu); f(l.truth_mask_gpu); f(l.avg_activation_gpu);
    f(l.input_sizes_gpu); f(l.layers_output_gpu); f(l.layers_delta_gpu);
}

void release_device(auto *&p) {
    if (p) cuda_free(p);
    p = nullptr;
}

void release_device_arrays(layer &l) {
    for_each_owned_device_array(l, [](auto *&p) { release_device(p); });
    // Under memory optimisation these live in buffers the network shares between layers.
    if (l.optimized_memory < 2) {
        release_device(l.bn_input_gpu);
        release_device(l.output_gpu);
        release_device(l.output_avg_gpu);
        release_device(l.activation_input_gpu);
    }
    if (l.optimized_memory < 1 || (l.keep_delta_gpu && l.optimized_memory < 3)) release_device(l.delta_gpu);
}

void release_host(auto *&p) {
    std::free(p);
    p = nullptr;
}
}  // namespace

void empty_layer_op(layer, network_state) {}

void free_sublayer(layer *l) {
    if (!l) return;
    free_layer(*l);
    std::free(l);
}

extern "C" void free_layer(layer l) { free_layer_custom(l, 0); }

extern "C" void free_layer_custom(layer l, int) {
    if (l.share_layer) return;
    if (l.antialiasing) free_sublayer(l.input_layer);
    // Recurrent kinds release their inner layers; in-place kinds own nothing of the arrays they name.
    release_op release = kind_of(l.type).release;
    if (release && !release(l)) return;
    if (l.detection) {
        l.labels = nullptr;
        l.class_ids = nullptr;
    }
    release_host(l.labels);
    release_host(l.class_ids);
    for_each_owned_host_array(l, [](auto *&p) { release_host(p); });
    // Pinned output and delta exist only on a GPU network.
    if (l.output_pinned) cuda_free_host(l.output);
    else release_host(l.output);
    if (l.delta_pinned) cuda_free_host(l.delta);
    else release_host(l.delta);
    release_device_arrays(l);
}

