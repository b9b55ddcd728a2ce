// Small hand-built networks for the network driver tests: three layer kinds made of existing device routines, each
// with its host twin, so that a network can run the same way on the CPU path and on the host GPU back end.
//   'b' bias:   output = input + bias (per value); trains the bias (update: bias += rate/batch · gradient).
//   'd' double: output = 2 · input.
//   'c' cost:   output = input; gradient = truth - input; cost = sum of squared gradients.
// Every backward call is logged (layer index) in probe_backward_log(), under a lock, since the replicas of a
// multi-GPU step log from their threads at once; read or clear the log only while no pass runs.
#pragma once

#include <string>
#include <vector>

#include "quillax/network.h"

// A network of the given kinds, k values per image, `batch` images. With gpu the device arrays are made on the
// calling thread's current device (which the caller selected) and only the GPU slots are set.
network make_probe_network(const std::string &kinds, int k, int batch, bool gpu);
std::vector<int> &probe_backward_log();
// The host values of a device array.
std::vector<float> pull(const float *device, std::size_t count);
