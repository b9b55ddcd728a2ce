// The GPU driver's per-network state, the checks that every layer has device passes, and the moves of a layer's
// parameter arrays between host and device as the layer-kind table lists them.
#include "network/network_gpu_state.h"

#include <map>
#include <mutex>
#include <string_view>

#include "core/fatal.h"
#include "gpu/quil_cuda.h"
#include "layers/convolutional/convolutional_cache.h"
#include "network/layer_kinds.h"

namespace {
// Held only while the map is searched, inserted into or erased from. The reference gpu_state_of
// hands out is used after the lock is gone, so it does not protect the fields of a state.
std::mutex registry_mutex;
// std::map keeps references to its values valid while other networks come and go.
std::map<const void *, network_gpu_state> &registry() {
    static std::map<const void *, network_gpu_state> states;
    return states;
}

const char *kind_text(const layer &l) {
    const char *name = layer_type_to_string(l.type);
    // The null test must come first, since building a string_view from a null pointer is
    // undefined.
    return name && std::string_view(name) != "none" ? name : "unnamed";
}

// Calls f(device, host, count) for each listed array that exists on both sides with a positive
// count, then recurses into the inner layers with the same f, so push and pull cover the same
// arrays.
template <typename F>
void for_each_device_array(const layer &l, F &&f) {
    for (const device_array &a : push_pull_arrays(l)) {
        float *host = l.*a.host;
        float *device = l.*a.device;
        size_t count = static_cast<size_t>(a.count(l));
        if (host && device && count > 0) f(device, host, count);
    }
    for (const layer *inner : inner_weight_layers(l))
        if (inner) for_each_device_array(*inner, f);
}
}  // namespace

network_gpu_state &gpu_state_of(const network &net) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    return registry()[net.graph_captured];
}

void release_network_gpu_state(network net) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto it = registry().find(net.graph_captured);
    if (it == registry().end()) return;
    // Both handles stay null unless a graph was captured. Erasing the entry afterwards ends every
    // reference gpu_state_of returned for this network.
    if (it->second.graph_exec) CHECK_CUDA(cudaGraphExecDestroy(it->second.graph_exec));
    if (it->second.graph) CHECK_CUDA(cudaGraphDestroy(it->second.graph));
    registry().erase(it);
}

void require_device_forward(const network &net) {
    // Checks the whole network up front, so network_predict_gpu stops before it copies any input
    // or starts device work.
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        if (!l.forward_gpu)
            QX_FATAL_AT("layer %d (%s) has no GPU forward pass: this network cannot run on GPU %d; run it on the "
                        "CPU instead (-i -1)",
                        i, kind_text(l), net.gpu_index);
    }
}

void require_device_backward(const layer &l, int index) {
    if (!l.backward_gpu)
        QX_FATAL_AT("layer %d (%s) has no GPU backward pass: this network cannot be trained on the GPU; train it on "
                    "the CPU instead (-i -1)",
                    index, kind_text(l));
}

void push_layer_arrays(const layer &l) {
    for_each_device_array(l, [](float *device, float *host, size_t count) { cuda_push_array(device, host, count); });
}

// Unlike a push, this overwrites the host arrays, so the convolution code must then be told that
// the parameters changed, for the layer and its inner layers.
void pull_layer_arrays(const layer &l) {
    for_each_device_array(l, [](float *device, float *host, size_t count) { cuda_pull_array(device, host, count); });
    convolutional_parameters_changed(l);
    for (const layer *inner : inner_weight_layers(l))
        if (inner) convolutional_parameters_changed(*inner);
}
