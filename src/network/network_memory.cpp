// The device memory plan under optimized_memory: pinned layer buffers, the shared gradient buffers, and the device
// pointer tables rebuilt after the buffers moved.
#include "network/network_memory.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "gpu/quil_cuda.h"
#include "math/blas_kernels.h"
#include "network/layer.h"
#include "network/layer_kinds.h"

namespace {

// Decides where a training network's layer buffers live and keeps the pointers between layers
// consistent when they move. After a layer is built, rehome_layer_buffers drops or moves its
// arrays; plan_device_gradients later hands out gradients, refreshes in-place layers and rewrites
// the pointer tables. A resize needs detach, the kind's own routine, reattach and then the plan
// again, in that order. Networks holding pinned memory are recorded in one process-wide set
// guarded by this mutex, and the blocks are released when the set empties.
std::mutex pool_mutex;
// The set is created on first use. Callers must hold pool_mutex while they touch it.
std::set<const void *> &pool_users() {
    static std::set<const void *> users;
    return users;
}

size_t buffer_size(const layer &l) { return static_cast<size_t>(l.outputs) * static_cast<size_t>(l.batch); }

// The contents are not copied, and an array the layer does not have stays null.
void move_to_pinned(float *&array, size_t count) {
    if (!array) return;
    cuda_free(array);
    array = cuda_make_array_pinned_preallocated(nullptr, count);
}

// The count is cast to int for the fill, so it must fit in one.
float *zeroed_device_array(size_t count) {
    float *a = cuda_make_array(nullptr, count);
    fill_ongpu(static_cast<int>(count), 0, a, 1);
    return a;
}

bool in_place(const layer &l) { return kind_of(l.type).in_place; }

// The buffers grow but never shrink: after a size of 1000, a request for 600 changes nothing and
// one for 1500 replaces both. Layers still hold the old address afterwards, so the caller must
// reassign their gradients.
void grow_shared_buffers(network &net, size_t size) {
    if (size <= net.max_delta_gpu_size) return;
    if (net.shared_delta_gpu) cuda_free(net.shared_delta_gpu);
    if (net.shared_state_delta_gpu) cuda_free(net.shared_state_delta_gpu);
    net.max_delta_gpu_size = size;
    // Backward passes add into the state buffer: both start at zero.
    net.shared_delta_gpu = zeroed_device_array(size);
    net.shared_state_delta_gpu = zeroed_device_array(size);
}

void give_own_gradient(network &net, layer &l) {
    // A gradient that is not the shared one already belongs to this layer and is kept.
    if (l.delta_gpu && l.delta_gpu != net.shared_delta_gpu) return;
    const size_t count = buffer_size(l);
    if (l.optimized_memory >= 3) {
        l.delta_gpu = cuda_make_array_pinned_preallocated(nullptr, count);
        note_pinned_pool_user(net);
    } else {
        l.delta_gpu = zeroed_device_array(count);
    }
}

}  // namespace

// At network level 3, a layer that trains gets 3 and a frozen one gets 1; without a training build
// both get 0.
int layer_memory_level(int network_level, bool training_build, bool layer_trains) {
    if (!training_build) return 0;
    return layer_trains ? network_level : std::min(network_level, 1);
}

void rehome_layer_buffers(network &net, layer &l) {
    if (net.gpu_index < 0 || !l.train || in_place(l) || l.optimized_memory < 1) return;
    // Level 2 is left out, so its gradient stays in place until plan_device_gradients decides
    // about it.
    if (l.optimized_memory == 1 || l.optimized_memory >= 3) {
        if (l.delta_gpu) cuda_free(l.delta_gpu);
        l.delta_gpu = nullptr;
    }
    if (l.optimized_memory >= 2) {
        const size_t count = buffer_size(l);
        move_to_pinned(l.output_gpu, count);
        move_to_pinned(l.activation_input_gpu, count);
        move_to_pinned(l.bn_input_gpu, count);
        note_pinned_pool_user(net);
    }
}

void plan_device_gradients(network &net, int last_stop_backward, bool training_build) {
    if (net.gpu_index < 0) return;
    for (int k = 0; k < last_stop_backward && k < net.n; ++k) {
        layer &l = net.layers[k];
        if (l.keep_delta_gpu && !in_place(l) && !l.delta_gpu) l.delta_gpu = zeroed_device_array(buffer_size(l));
    }
    if (net.optimized_memory && training_build) {
        size_t largest = 0;
        for (int i = 0; i < net.n; ++i) {
            const layer &l = net.layers[i];
            if (!in_place(l) && !l.keep_delta_gpu) largest = std::max(largest, buffer_size(l));
        }
        // Saved before the growth, which may free this buffer while layers still carry its
        // address. Comparing with the saved value keeps them from freeing it a second time.
        float *old_shared = net.shared_delta_gpu;
        grow_shared_buffers(net, largest);
        for (int i = 0; i < net.n; ++i) {
            layer &l = net.layers[i];
            if (in_place(l)) continue;
            if (l.keep_delta_gpu) {
                give_own_gradient(net, l);
                continue;
            }
            // A gradient of its own (from the constructor or a resize) is device memory: never pinned for these.
            if (l.delta_gpu && l.delta_gpu != old_shared) cuda_free(l.delta_gpu);
            l.delta_gpu = net.shared_delta_gpu;
        }
    }
    // Must follow the gradient assignment. Going upward lets a run of in-place layers pass the
    // same arrays down the chain.
    for (int k = 1; k < net.n; ++k)
        if (in_place(net.layers[k])) borrow_previous_arrays(net.layers[k], net.layers[k - 1]);
    rebuild_device_pointer_tables(net);
}

planned_buffers detach_planned_buffers(const network &net, layer &l) {
    planned_buffers d;
    if (net.gpu_index < 0 || in_place(l)) return d;
    auto hide = [](float *&a, bool &flag) {
        flag = a != nullptr;
        a = nullptr;
    };
    const bool pinned_gradient = l.keep_delta_gpu && l.train && l.optimized_memory >= 3;
    if (l.delta_gpu && (l.delta_gpu == net.shared_delta_gpu || pinned_gradient)) hide(l.delta_gpu, d.delta);
    if (l.train && l.optimized_memory >= 2) {
        hide(l.output_gpu, d.output);
        hide(l.activation_input_gpu, d.activation_input);
        hide(l.bn_input_gpu, d.bn_input);
    }
    return d;
}

void reattach_planned_buffers(network &net, layer &l, planned_buffers d) {
    // The layer already has its new size here, so the count is the resized one.
    const size_t count = buffer_size(l);
    auto repin = [count](float *&a, bool was) {
        if (!was) return;
        // The kind's routine saw a null pointer and may have made a device array of its own, which
        // is replaced by a pinned one.
        if (a) cuda_free(a);
        a = cuda_make_array_pinned_preallocated(nullptr, count);
    };
    repin(l.output_gpu, d.output);
    repin(l.activation_input_gpu, d.activation_input);
    repin(l.bn_input_gpu, d.bn_input);
    if (d.output || d.activation_input || d.bn_input) note_pinned_pool_user(net);
    // The gradient is left null, so the next plan treats the layer as having none of its own.
    if (d.delta) {
        if (l.delta_gpu) cuda_free(l.delta_gpu);
        l.delta_gpu = nullptr;
    }
}

void rebuild_device_pointer_tables(const network &net) {
    if (net.gpu_index < 0) return;
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        // Only layers that list their inputs and have at least one device table need work.
        if (!l.input_layers || l.n <= 0 || (!l.layers_output_gpu && !l.layers_delta_gpu)) continue;
        std::vector<float *> outputs(static_cast<size_t>(l.n)), deltas(static_cast<size_t>(l.n));
        for (int k = 0; k < l.n; ++k) {
            // The tables hold plain addresses, so they go stale whenever an input layer's array is
            // reallocated.
            const layer &from = net.layers[l.input_layers[k]];
            outputs[static_cast<size_t>(k)] = from.output_gpu;
            deltas[static_cast<size_t>(k)] = from.delta_gpu;
        }
        const size_t bytes = sizeof(float *) * static_cast<size_t>(l.n);
        if (l.layers_output_gpu)
            CHECK_CUDA(cudaMemcpy(l.layers_output_gpu, outputs.data(), bytes, cudaMemcpyHostToDevice));
        if (l.layers_delta_gpu)
            CHECK_CUDA(cudaMemcpy(l.layers_delta_gpu, deltas.data(), bytes, cudaMemcpyHostToDevice));
    }
}

void note_pinned_pool_user(const network &net) {
    std::lock_guard<std::mutex> lock(pool_mutex);
    // The address of the flag cell identifies the network, because by-value copies share it.
    // Noting the same network twice has no effect.
    pool_users().insert(net.graph_captured);
}

void release_pinned_pool_user(const network &net) {
    std::lock_guard<std::mutex> lock(pool_mutex);
    // A network that was not recorded erases nothing and returns here, so it cannot trigger the
    // release.
    if (!pool_users().erase(net.graph_captured)) return;
    if (pool_users().empty()) release_pinned_blocks();
}
