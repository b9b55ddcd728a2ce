// Prediction on the GPU: the input through the pinned staging array, one forward pass (or, with use_cuda_graph,
// the network's captured graph replayed), and the output brought back to the host.
#include <cstdio>
#include <cstring>

#include "gpu/quil_cuda.h"
#include "network/layer_kinds.h"
#include "network/network.h"
#include "network/network_gpu.h"
#include "network/network_gpu_internal.h"
#include "network/network_gpu_state.h"

namespace {

int output_layer(const network &net) {
    int i = net.n - 1;
    while (i > 0 && net.layers[i].type == LAYER_COST) --i;
    return i;
}

// A graph replays device work only: a layer that runs host code in its forward pass, or an input staged in
// ordinary memory (copied by the host at issue time), cannot be recorded.
bool graph_possible(const network &net, network_gpu_state &gs) {
    const char *reason = nullptr;
    int where = -1;
    for (int i = 0; i < net.n && !reason; ++i)
        if (kind_of(net.layers[i].type).host_pass) {
            reason = "runs host code in its forward pass";
            where = i;
        }
    if (!reason && !net.predict_input_is_pinned) reason = "the input staging array is not pinned memory";
    if (!reason) return true;
    if (!gs.graph_refusal_shown) {
        if (where >= 0)
            std::fprintf(stderr, " CUDA graph off for this network: layer %d (%s) %s \n", where,
                         layer_type_to_string(net.layers[where].type), reason);
        else
            std::fprintf(stderr, " CUDA graph off for this network: %s \n", reason);
        gs.graph_refusal_shown = true;
    }
    return false;
}

void launch_graph(network_gpu_state &gs) {
    cudaStream_t s = switch_stream(0);
    CHECK_CUDA(cudaGraphLaunch(gs.graph_exec, s));
    CHECK_CUDA(cudaStreamSynchronize(s));
}

// Records the input copy and the forward pass into this network's graph, then runs it once so that this call,
// too, computes the output.
void capture_forward(const network &net, network_state state, size_t size, network_gpu_state &gs) {
    for (int i = 0; i < QX_SWITCH_STREAMS; ++i) (void)switch_stream(i);
    cudaStream_t s = switch_stream(0);
    CHECK_CUDA(cudaDeviceSynchronize());
    std::printf("Try to capture graph... \n");
    CHECK_CUDA(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal));
    cuda_push_array(net.predict_input_gpu, net.predict_input_pinned, size);
    forward_pass_gpu(net, state, true);
    s = switch_stream(0);
    CHECK_CUDA(cudaStreamEndCapture(s, &gs.graph));
    CHECK_CUDA(cudaGraphInstantiate(&gs.graph_exec, gs.graph, 0));
    *net.graph_captured = 1;
    std::printf(" graph is captured... \n");
    CHECK_CUDA(cudaDeviceSynchronize());
    launch_graph(gs);
}

// After a replay the heads that normally bring their output to the host in their forward pass did so only while
// the graph was recorded: bring theirs over now.
void pull_head_outputs(const network &net) {
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        if (kind_of(l.type).pulls_output && l.output && l.output_gpu)
            cuda_pull_array(l.output_gpu, l.output, static_cast<size_t>(l.outputs) * l.batch);
    }
}

}  // namespace

float *network_predict_gpu(network net, float *input) {
    if (cuda_get_device() != net.gpu_index) cuda_set_device(net.gpu_index);
    require_device_forward(net);
    const size_t size = static_cast<size_t>(get_network_input_size(net)) * static_cast<size_t>(net.batch);
    network_state state{};
    state.index = 0;
    state.net = net;
    state.input = net.predict_input_gpu;
    state.truth = nullptr;
    state.delta = nullptr;
    state.train = 0;
    std::memcpy(net.predict_input_pinned, input, size * sizeof(float));

    network_gpu_state &gs = gpu_state_of(net);
    if (*net.graph_captured && gs.graph_exec) {
        launch_graph(gs);
        pull_head_outputs(net);
    } else if (net.use_cuda_graph == 1 && graph_possible(net, gs)) {
        capture_forward(net, state, size, gs);
        pull_head_outputs(net);
    } else {
        cuda_push_array(net.predict_input_gpu, net.predict_input_pinned, size);
        forward_network_gpu(net, state);
        CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream()));
    }
    float *out = get_network_output_gpu(net);
    reset_wait_stream_events();
    return out;
}

float *get_network_output_gpu(network net) { return get_network_output_layer_gpu(net, output_layer(net)); }

float *get_network_output_layer_gpu(network net, int i) {
    const layer &l = net.layers[i];
    // Heads bring their output over in their own forward pass (and after each replay, above).
    if (!kind_of(l.type).pulls_output && l.output && l.output_gpu)
        cuda_pull_array(l.output_gpu, l.output, static_cast<size_t>(l.outputs) * l.batch);
    return l.output;
}
