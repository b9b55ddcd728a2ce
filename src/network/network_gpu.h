// The network on the GPU: the forward, backward and update passes through the layers' device slots, one training
// step on a staged batch (with the optional adversarial pass), prediction with an optional CUDA graph captured once
// per network and replayed, the per-layer timing tables, and the device side of the network's parameter arrays.
// Every routine here runs on the calling thread's current device; failures of device calls end the process
// through the status checks of gpu/quil_cuda.h, and a network holding a layer without device passes stops with a
// message naming the layer and its kind.
#pragma once

#include <vector>

#include "quillax/network.h"

// ---- passes ----
void forward_network_gpu(network net, network_state state);
void backward_network_gpu(network net, network_state state);
void update_network_gpu(network net);
// Copies x (batch inputs) and y (batch truth rows) to the device buffers of the network and runs the forward and
// backward passes; with the adversarial flag set, x receives the perturbed input.
void forward_backward_network_gpu(network net, float *x, float *y);
// One training step: counts the images, maybe perturbs the batch adversarially, runs forward and backward and
// returns the network cost. Updates nothing.
float train_network_datum_gpu(network net, float *x, float *y);

// ---- prediction ----
// One forward pass over `input` (batch images); returns the host output of the last non-cost layer.
float *network_predict_gpu(network net, float *input);
float *get_network_output_gpu(network net);
float *get_network_output_layer_gpu(network net, int i);

// ---- per-layer timing (benchmark_layers) ----
struct layer_time_stat {
    float time;  // running average in milliseconds
    int layer_id;
    int layer_type;
};
// 1 when a is faster than b, -1 when slower, 0 when equal: sorts the slowest first.
int compare_time_desc(const layer_time_stat &a, const layer_time_stat &b);
// Copies of the network's forward and backward timing tables (empty until a timed pass ran).
std::vector<layer_time_stat> network_forward_times(network net);
std::vector<layer_time_stat> network_backward_times(network net);

// Releases what the driver keeps for a network (its graph, timing tables, buffer sizes); free_network calls it.
void release_network_gpu_state(network net);

// ---- the device copies of a layer's parameter arrays (as the layer-kind table lists them) ----
// Host to device: every present parameter array and its gradient, inner layers included.
void push_layer_arrays(const layer &l);
// Device to host, the same arrays.
void pull_layer_arrays(const layer &l);
