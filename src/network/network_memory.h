// The device memory plan of a GPU network built for training with optimized_memory: which layer buffers move to
// pinned host memory, which gradients share one device buffer, and the device pointer tables that must follow
// those moves. Nothing here runs for a CPU network (gpu_index < 0): the CPU path makes no CUDA call.
#pragma once

#include "quillax/network.h"

// The optimisation level that governs a layer's own buffers (and so what free_layer releases): the network's level
// for a layer that trains in a training build, at most 1 for a frozen layer (its outputs stay on the device), 0 in
// an inference build (nothing is shared).
int layer_memory_level(int network_level, bool training_build, bool layer_trains);

// Right after a trained layer is built: level 1 drops its device gradient (the shared one replaces it), level 2
// moves its output, activation input and batch-norm input to pinned host memory, level 3 also drops the gradient.
void rehome_layer_buffers(network &net, layer &l);

// After the last layer: frozen layers that keep a gradient get a device one; under optimized_memory the layers
// without a gradient of their own share one device buffer (grown when needed) and the others get theirs; in-place
// layers take their predecessor's arrays again and the device pointer tables are rebuilt. Called by the builder
// and again after a resize.
void plan_device_gradients(network &net, int last_stop_backward, bool training_build);

// Around a layer kind's resize routine: the buffers the memory plan owns (the shared gradient, pinned outputs and
// pinned gradients) are hidden from the kind's routine, which would release them as its own, and afterwards the
// pinned ones are carved anew at the new size (gradients are handed out again by plan_device_gradients).
struct planned_buffers {
    bool output = false, activation_input = false, bn_input = false, delta = false;
};
planned_buffers detach_planned_buffers(const network &net, layer &l);
void reattach_planned_buffers(network &net, layer &l, planned_buffers detached);

// Rewrites every shortcut's device tables of its input layers' output and gradient arrays from the arrays those
// layers hold now.
void rebuild_device_pointer_tables(const network &net);

// The pinned pool is process-wide: it is released when the last network holding memory from it is freed.
void note_pinned_pool_user(const network &net);
void release_pinned_pool_user(const network &net);
