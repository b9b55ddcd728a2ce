// Hand-built probe networks for the network driver tests (see gpu_probe_net.h).
#include "network/gpu_probe_net.h"

#include <mutex>

#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "math/blas_kernels.h"
#include "network/network.h"

namespace {

// Supplies tiny layers with hand-written passes and wires them into a network that runs on either
// the CPU or the GPU path. A pass gets its layer by value but writes through the layer's pointers,
// so outputs, deltas and bias gradients last from call to call. Forward must come before backward:
// the cost layer computes its delta going forward, and each backward pass adds to the delta array
// in the state it is given. The backward passes also append their layer index to one process-wide
// log, which this mutex guards.
std::mutex log_mutex;

// Replicas of a multi-GPU step run their backward passes on threads at once: the shared log takes one entry at
// a time (a racing push_back corrupts the vector's heap block).
void note_backward(int index) {
    std::lock_guard<std::mutex> lock(log_mutex);
    probe_backward_log().push_back(index);
}

// Widens before multiplying, so the product is not limited to the int range.
size_t values(const layer &l) { return static_cast<size_t>(l.outputs) * l.batch; }

// ---- host twins ----
void bias_forward(layer l, network_state s) {
    for (int b = 0; b < l.batch; ++b)
        for (int i = 0; i < l.outputs; ++i) l.output[b * l.outputs + i] = s.input[b * l.outputs + i] + l.biases[i];
}
void bias_backward(layer l, network_state s) {
    note_backward(s.index);
    // All images add to the same k gradients, and the sum grows over successive backward calls
    // until the update scales it.
    for (int b = 0; b < l.batch; ++b)
        for (int i = 0; i < l.outputs; ++i) l.bias_updates[i] += l.delta[b * l.outputs + i];
    // A null s.delta means there is nowhere to pass the gradient; the bias gradient is still
    // collected.
    if (s.delta)
        for (size_t i = 0; i < values(l); ++i) s.delta[i] += l.delta[i];
}
void bias_update(layer l, int batch, float rate, float momentum, float) {
    for (int i = 0; i < l.outputs; ++i) {
        // Dividing by the batch turns the summed gradient into a mean: rate 0.5, batch 4 and sum 8
        // add 1 to the bias. The step is added because the cost layer's delta is truth - input,
        // which already points downhill.
        l.biases[i] += rate / batch * l.bias_updates[i];
        // Runs after the bias has used the gradient. With the momentum of 0 set by
        // make_probe_network it clears the sum for the next step.
        l.bias_updates[i] *= momentum;
    }
}
void double_forward(layer l, network_state s) {
    for (size_t i = 0; i < values(l); ++i) l.output[i] = 2 * s.input[i];
}
void double_backward(layer l, network_state s) {
    note_backward(s.index);
    if (s.delta)
        for (size_t i = 0; i < values(l); ++i) s.delta[i] += 2 * l.delta[i];
}
void cost_forward(layer l, network_state s) {
    float sum = 0;
    for (size_t i = 0; i < values(l); ++i) {
        l.output[i] = s.input[i];
        // Without truth the pass only copies its input: delta keeps its old values and the cost
        // becomes 0.
        if (s.truth) {
            l.delta[i] = s.truth[i] - s.input[i];
            sum += l.delta[i] * l.delta[i];
        }
    }
    l.cost[0] = sum;
}
void cost_backward(layer l, network_state s) {
    note_backward(s.index);
    if (s.delta)
        for (size_t i = 0; i < values(l); ++i) s.delta[i] += l.delta[i];
}

// ---- device passes ----
void bias_forward_gpu(layer l, network_state s) {
    // The k biases are added to each image in turn, since one axpy call covers a single run of k
    // values.
    for (int b = 0; b < l.batch; ++b) {
        copy_ongpu(l.outputs, s.input + b * l.outputs, 1, l.output_gpu + b * l.outputs, 1);
        axpy_ongpu(l.outputs, 1, l.biases_gpu, 1, l.output_gpu + b * l.outputs, 1);
    }
}
void bias_backward_gpu(layer l, network_state s) {
    note_backward(s.index);
    // Sums the batch into one set of k gradients, as the two host loops do.
    for (int b = 0; b < l.batch; ++b) axpy_ongpu(l.outputs, 1, l.delta_gpu + b * l.outputs, 1, l.bias_updates_gpu, 1);
    if (s.delta) axpy_ongpu(static_cast<int>(values(l)), 1, l.delta_gpu, 1, s.delta, 1);
}
void bias_update_gpu(layer l, int batch, float rate, float momentum, float, float) {
    axpy_ongpu(l.outputs, rate / batch, l.bias_updates_gpu, 1, l.biases_gpu, 1);
    scal_ongpu(l.outputs, momentum, l.bias_updates_gpu, 1);
}
void double_forward_gpu(layer l, network_state s) {
    copy_ongpu(static_cast<int>(values(l)), s.input, 1, l.output_gpu, 1);
    scal_ongpu(static_cast<int>(values(l)), 2, l.output_gpu, 1);
}
void double_backward_gpu(layer l, network_state s) {
    note_backward(s.index);
    if (s.delta) axpy_ongpu(static_cast<int>(values(l)), 2, l.delta_gpu, 1, s.delta, 1);
}
void cost_forward_gpu(layer l, network_state s) {
    const int n = static_cast<int>(values(l));
    copy_ongpu(n, s.input, 1, l.output_gpu, 1);
    // Unlike the host twin, a pass without truth leaves the previous cost in place.
    if (!s.truth) return;
    copy_ongpu(n, s.truth, 1, l.delta_gpu, 1);
    // Subtracts the input from the copied truth, so delta_gpu holds truth - input; the copy has to
    // come first.
    axpy_ongpu(n, -1, s.input, 1, l.delta_gpu, 1);
    // The squares are summed on the host, so the delta is pulled back first; this also refreshes
    // the host array.
    cuda_pull_array(l.delta_gpu, l.delta, values(l));
    float sum = 0;
    for (int i = 0; i < n; ++i) sum += l.delta[i] * l.delta[i];
    l.cost[0] = sum;
}
void cost_backward_gpu(layer l, network_state s) {
    note_backward(s.index);
    if (s.delta) axpy_ongpu(static_cast<int>(values(l)), 1, l.delta_gpu, 1, s.delta, 1);
}

// The device arrays start as copies of the host ones, so the biases must have their values before
// this is called. Bias arrays are made only for layers that have them.
void give_device_arrays(layer &l) {
    const size_t n = values(l);
    l.output_gpu = cuda_make_array(l.output, n);
    l.delta_gpu = cuda_make_array(l.delta, n);
    if (l.biases) {
        l.biases_gpu = cuda_make_array(l.biases, static_cast<size_t>(l.outputs));
        l.bias_updates_gpu = cuda_make_array(l.bias_updates, static_cast<size_t>(l.outputs));
    }
}

}  // namespace

std::vector<int> &probe_backward_log() {
    // Created on first use and kept for the life of the process, so entries pile up across
    // networks until a caller clears it.
    static std::vector<int> log;
    return log;
}

std::vector<float> pull(const float *device, std::size_t count) {
    std::vector<float> host(count);
    // The cast is needed only because cuda_pull_array takes a non-const pointer; the device array
    // is just read.
    cuda_pull_array(const_cast<float *>(device), host.data(), count);
    return host;
}

network make_probe_network(const std::string &kinds, int k, int batch, bool gpu) {
    network net = make_network(static_cast<int>(kinds.size()));
    net.batch = batch;
    net.subdivisions = 1;
    net.learning_rate = 0.5f;
    net.momentum = 0;
    net.max_batches = 100000;
    net.policy = POLICY_CONSTANT;
    net.inputs = k;
    net.w = k;
    net.h = net.c = 1;
    for (size_t i = 0; i < kinds.size(); ++i) {
        layer &l = net.layers[i];
        l.index = static_cast<int>(i);
        l.batch = batch;
        // Each layer maps k values to k values, so the kinds can follow one another in any order.
        l.inputs = l.outputs = k;
        l.w = l.out_w = k;
        l.h = l.c = l.out_h = l.out_c = 1;
        l.train = 1;
        l.output = xcalloc_t(float, values(l));
        l.delta = xcalloc_t(float, values(l));
        if (kinds[i] == 'b') {
            l.type = LAYER_CONNECTED;
            l.biases = xcalloc_t(float, static_cast<size_t>(k));
            l.bias_updates = xcalloc_t(float, static_cast<size_t>(k));
            // With k = 3 the biases are 0.25, 0.5, 0.75 in layer 0 and -0.25, -0.5, -0.75 in layer
            // 1. Multiples of a quarter are exact in a float, and the differing signs tell
            // neighbouring layers apart.
            for (int j = 0; j < k; ++j) l.biases[j] = 0.25f * static_cast<float>(j + 1) * (i % 2 ? -1.0f : 1.0f);
            l.forward = bias_forward;
            l.backward = bias_backward;
            l.update = bias_update;
            l.forward_gpu = bias_forward_gpu;
            l.backward_gpu = bias_backward_gpu;
            l.update_gpu = bias_update_gpu;
        } else if (kinds[i] == 'd') {
            l.type = LAYER_ACTIVATION;
            l.forward = double_forward;
            l.backward = double_backward;
            l.forward_gpu = double_forward_gpu;
            l.backward_gpu = double_backward_gpu;
        } else {
            // Any letter other than 'b' and 'd' ends up here.
            l.type = LAYER_COST;
            l.cost = xcalloc_t(float, 1);
            l.keep_delta_gpu = 1;
            l.forward = cost_forward;
            l.backward = cost_backward;
            l.forward_gpu = cost_forward_gpu;
            l.backward_gpu = cost_backward_gpu;
        }
        if (gpu) {
            give_device_arrays(l);
            // Clearing the other path's slots means that a driver taking the wrong path meets a
            // null pointer instead of giving a plausible result.
            l.forward = l.backward = nullptr;
            l.update = nullptr;
        } else {
            l.forward_gpu = l.backward_gpu = nullptr;
            l.update_gpu = nullptr;
        }
    }
    // Read from the finished layers, so these two lines must follow the loop.
    net.outputs = get_network_output_size(net);
    net.output = get_network_output_host(net);
    if (gpu) {
        // Records the device current on this thread, the same one on which the arrays above were
        // just made.
        net.gpu_index = cuda_get_device();
        const size_t n = static_cast<size_t>(k) * batch;
        // One value is enough, as none of the probe passes uses the workspace.
        net.workspace = cuda_make_array(nullptr, 1);
        net.predict_input_gpu = cuda_make_array(nullptr, n);
        net.predict_input_pinned = cuda_make_array_pinned(nullptr, n);
        net.predict_input_is_pinned = 1;
    } else {
        net.gpu_index = -1;
        net.workspace = xcalloc_t(float, 1);
    }
    return net;
}
