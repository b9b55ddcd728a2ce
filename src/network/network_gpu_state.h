// What the GPU driver keeps per network beside the record: its captured graph, its timing tables and the sizes of
// its training buffers. Keyed by the network's graph cell, which every copy of the record shares; released by
// release_network_gpu_state. Private to the network modules.
#pragma once

#include <cstddef>
#include <vector>

#include "gpu/gpu.h"
#include "network/network_gpu.h"

struct network_gpu_state {
    cudaGraph_t graph = nullptr;
    cudaGraphExec_t graph_exec = nullptr;
    bool graph_refusal_shown = false;
    std::vector<layer_time_stat> forward_times, forward_sorted;
    std::vector<layer_time_stat> backward_times, backward_sorted;
    std::size_t train_input_capacity = 0;  // floats of the buffer in the train_input_gpu cell
    std::size_t train_truth_capacity = 0;
};

// The state of this network (created empty on first use). The reference stays valid until the network's state is
// released; one network is driven by one thread at a time.
network_gpu_state &gpu_state_of(const network &net);

// Stops with a message naming the first layer (position and kind) whose device slot the pass needs but lacks.
void require_device_forward(const network &net);
void require_device_backward(const layer &l, int index);
