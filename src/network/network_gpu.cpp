// The GPU passes of a network: forward and backward through the layers' device slots (with per-layer timing), the
// weight update, and one training step on a staged batch with the optional adversarial pass.
#include "network/network_gpu.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/random.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "image/display_stubs.h"
#include "image/image.h"
#include "math/blas_kernels.h"
#include "network/network.h"
#include "network/network_gpu_internal.h"
#include "network/network_gpu_state.h"

namespace {

void grow_table(std::vector<layer_time_stat> &times, std::vector<layer_time_stat> &sorted, int n) {
    if (static_cast<int>(times.size()) < n) times.resize(static_cast<size_t>(n), layer_time_stat{0, 0, 0});
    if (static_cast<int>(sorted.size()) < n) sorted.resize(static_cast<size_t>(n), layer_time_stat{0, 0, 0});
}

// Waits for the device and returns the milliseconds since `start` (seconds on the steady clock).
double elapsed_ms(double start) {
    CHECK_CUDA(cudaDeviceSynchronize());
    return (current_time_seconds() - start) * 1000.0;
}

void record_time(std::vector<layer_time_stat> &times, std::vector<layer_time_stat> &sorted, const layer &l, int i,
                 double t, const char *label) {
    layer_time_stat &r = times[static_cast<size_t>(i)];
    if (r.time != 0) {
        r.time = static_cast<float>(0.9 * r.time + (1 - 0.9) * t);
    } else {
        r.layer_id = i;
        r.layer_type = l.type;
        r.time = static_cast<float>(t);
    }
    sorted[static_cast<size_t>(i)] = r;
    std::printf("\n %s-layer %d - type: %d - %lf ms - avg_time %lf ms \n", label, i, l.type, t,
                static_cast<double>(r.time));
}

void print_sorted(std::vector<layer_time_stat> &sorted, int n, const char *direction, const char *label) {
    std::printf("\n\nSorted by time (%s):\n", direction);
    std::stable_sort(sorted.begin(), sorted.begin() + n,
                     [](const layer_time_stat &a, const layer_time_stat &b) { return compare_time_desc(a, b) < 0; });
    for (int k = 0; k < n; ++k) {
        const layer_time_stat &r = sorted[static_cast<size_t>(k)];
        std::printf("%d - %s-sort-layer %d - type: %d - avg_time %lf ms \n", k, label, r.layer_id, r.layer_type,
                    static_cast<double>(r.time));
    }
}

size_t truth_size(const network &net) {
    const layer &last = net.layers[net.n - 1];
    size_t per_image = last.truths ? static_cast<size_t>(last.truths) : static_cast<size_t>(get_network_output_size(net));
    return per_image * static_cast<size_t>(net.batch);
}

size_t input_size(const network &net) {
    return static_cast<size_t>(get_network_input_size(net)) * static_cast<size_t>(net.batch);
}

// Copies `count` floats of `host` into the device buffer held in `cell`, (re)creating it when it is missing or
// too small (a resize clears the cells; a larger batch needs more room).
void stage(float **cell, size_t &capacity, float *host, size_t count) {
    if (*cell && capacity >= count) {
        if (host) cuda_push_array(*cell, host, count);
        return;
    }
    if (*cell) cuda_free(*cell);
    *cell = cuda_make_array(host, count);
    capacity = count;
}

}  // namespace

int compare_time_desc(const layer_time_stat &a, const layer_time_stat &b) {
    if (a.time < b.time) return 1;
    if (a.time > b.time) return -1;
    return 0;
}

std::vector<layer_time_stat> network_forward_times(network net) { return gpu_state_of(net).forward_times; }
std::vector<layer_time_stat> network_backward_times(network net) { return gpu_state_of(net).backward_times; }

void forward_network_gpu(network net, network_state state) { forward_pass_gpu(net, state, false); }

void forward_pass_gpu(network net, network_state state, bool capturing) {
    require_device_forward(net);
    // Neither timing nor stream waits while a graph is recorded: both wait for work that does not run yet.
    const bool timing = net.benchmark_layers && !capturing;
    network_gpu_state *gs = timing ? &gpu_state_of(net) : nullptr;
    if (timing) {
        grow_table(gs->forward_times, gs->forward_sorted, net.n);
        CHECK_CUDA(cudaDeviceSynchronize());
    }
    state.workspace = net.workspace;
    for (int i = 0; i < net.n; ++i) {
        state.index = i;
        layer l = net.layers[i];
        if (l.delta_gpu && state.train) fill_ongpu(l.outputs * l.batch, 0, l.delta_gpu, 1);
        double start = timing ? current_time_seconds() : 0;
        l.forward_gpu(l, state);
        if (timing) record_time(gs->forward_times, gs->forward_sorted, l, i, elapsed_ms(start), "fw");
        if (net.wait_stream && !capturing) (void)cudaStreamSynchronize(get_cuda_stream());
        state.input = l.output_gpu;
    }
    if (timing) print_sorted(gs->forward_sorted, net.n, "forward", "fw");
}

namespace {

// Under memory optimisation a layer without a gradient of its own receives its gradient in the shared state
// buffer; it is copied into the layer's (shared) delta and the state buffer is cleared for the next layer.
void settle_shared_delta(const network &net, const network_state &state, int i) {
    const layer &prev = net.layers[i - 1];
    if (!net.optimized_memory || !state.delta || prev.keep_delta_gpu) return;
    const int count = prev.outputs * prev.batch;
    if (prev.delta_gpu && prev.delta_gpu != state.delta) simple_copy_ongpu(count, state.delta, prev.delta_gpu);
    if (net.shared_state_delta_gpu) fill_ongpu(count, 0, net.shared_state_delta_gpu, 1);
}

// A heat map of `values` (rewritten in place as 4·|mean − value| / (max − min)) blended over `base` by alpha,
// shown under `name`.
void show_attention(float *values, const float *base, int w, int h, int c, float alpha, const char *name) {
    const size_t size = static_cast<size_t>(w) * h * c;
    if (size == 0) return;
    float lo = values[0], hi = values[0];
    double sum = 0;
    for (size_t i = 0; i < size; ++i) {
        lo = std::min(lo, values[i]);
        hi = std::max(hi, values[i]);
        sum += values[i];
    }
    const float mean = static_cast<float>(sum / static_cast<double>(size));
    const float range = hi - lo;
    std::vector<float> blended(size);
    for (size_t i = 0; i < size; ++i) {
        values[i] = range > 0 ? 4 * std::fabs(mean - values[i]) / range : 0.0f;
        blended[i] = values[i] * alpha + (1 - alpha) * base[i];
    }
    show_image(image{w, h, c, blended.data()}, name);
    create_display_window_stub(name, 500, 500);
}

// The first image's input and input gradient as attention maps (the attention display of adversarial training).
void show_input_attention(const network &net, float *input, float *delta) {
    if (!input || !delta) return;
    const size_t size = static_cast<size_t>(net.w) * net.h * net.c;
    std::vector<float> in(size), d(size);
    cuda_pull_array(input, in.data(), size);
    cuda_pull_array(delta, d.data(), size);
    show_attention(d.data(), in.data(), net.w, net.h, net.c, 0.7f, "attention_img");
    show_attention(d.data(), d.data(), net.w, net.h, net.c, 1.0f, "attention_mask_img");
}

void perturb_input(const network &net, float *input, float *delta) {
    const int x_size = static_cast<int>(input_size(net));
    std::printf(" x_size = %d, original_delta = %p, original_input = %p, net.learning_rate = %f \n", x_size,
                static_cast<void *>(delta), static_cast<void *>(input), static_cast<double>(net.learning_rate));
    if (!delta || !input) return;
    axpy_ongpu(x_size, net.learning_rate, delta, 1, input, 1);
    constrain_min_max_ongpu(x_size, 0, 1, input, 1);
}

}  // namespace

void backward_network_gpu(network net, network_state state) {
    const bool timing = net.benchmark_layers != 0;
    network_gpu_state *gs = timing ? &gpu_state_of(net) : nullptr;
    if (timing) {
        grow_table(gs->backward_times, gs->backward_sorted, net.n);
        CHECK_CUDA(cudaDeviceSynchronize());
    }
    state.workspace = net.workspace;
    float *original_input = state.input;
    float *original_delta = state.delta;
    const int64_t iteration = get_current_iteration(net);
    for (int i = net.n - 1; i >= 0; --i) {
        state.index = i;
        layer l = net.layers[i];
        if (layer_stops_backward(l, iteration)) break;
        if (i > 0) {
            const layer &prev = net.layers[i - 1];
            state.input = prev.output_gpu;
            state.delta = prev.delta_gpu;
            if (net.optimized_memory && !prev.keep_delta_gpu) state.delta = net.shared_state_delta_gpu;
        } else {
            state.input = original_input;
            state.delta = original_delta;
        }
        if (l.onlyforward) continue;
        require_device_backward(l, i);
        double start = timing ? current_time_seconds() : 0;
        l.backward_gpu(l, state);
        if (timing) record_time(gs->backward_times, gs->backward_sorted, l, i, elapsed_ms(start), "bw");
        if (i > 0) settle_shared_delta(net, state, i);
    }
    if (net.adversarial && net.attention) show_input_attention(net, original_input, original_delta);
    if (net.adversarial) perturb_input(net, original_input, original_delta);
    if (timing) print_sorted(gs->backward_sorted, net.n, "backward", "bw");
}

void update_network_gpu(network net) {
    cuda_set_device(net.gpu_index);
    const int64_t iteration = static_cast<int64_t>(*net.seen / static_cast<uint64_t>(net.batch * net.subdivisions));
    const int update_batch = net.batch * net.subdivisions * get_sequence_value(net);
    const float rate = get_current_rate(net);
    for (int i = 0; i < net.n; ++i) {
        layer l = net.layers[i];
        if (!l.train) continue;
        l.adam_step = get_current_batch(net);
        if (net.max_batches / 2 < iteration) l.deform = 0;
        if (!l.update_gpu || !layer_update_allowed(l, iteration, net.burn_in)) continue;
        l.update_gpu(l, update_batch, rate, net.momentum, net.decay, net.loss_scale);
    }
}

void forward_backward_network_gpu(network net, float *x, float *y) {
    const size_t x_size = input_size(net);
    const size_t y_size = truth_size(net);
    network_gpu_state &gs = gpu_state_of(net);
    stage(net.train_input_gpu, gs.train_input_capacity, x, x_size);
    stage(net.train_truth_gpu, gs.train_truth_capacity, y, y_size);

    network_state state{};
    state.index = 0;
    state.net = net;
    state.input = *net.train_input_gpu;
    state.truth = *net.train_truth_gpu;
    state.train = 1;
    state.delta = nullptr;
    // The backward pass of the first layer adds the gradient of the input into this buffer: it starts at zero.
    if (net.adversarial) {
        state.delta = cuda_make_array(nullptr, x_size);
        fill_ongpu(static_cast<int>(x_size), 0, state.delta, 1);
    }
    forward_network_gpu(net, state);
    backward_network_gpu(net, state);
    if (net.adversarial) {
        cuda_free(state.delta);
        cuda_pull_array(*net.train_input_gpu, x, x_size);
    }
}

namespace {

// Perturbs x in place along the gradient of the loss against an all-zero truth, at a rate that grows with the
// training progress; with contrastive training only the even images are perturbed.
void adversarial_pass(network net, float *x) {
    const int64_t iteration = get_current_iteration(net);
    const float scale = static_cast<float>(iteration) / static_cast<float>(net.max_batches);
    const size_t y_size = truth_size(net);
    const size_t image_size = static_cast<size_t>(net.w) * net.h * net.c;
    const size_t x_size = image_size * static_cast<size_t>(net.batch);
    std::vector<float> zero_truth(y_size, 0.0f);
    std::vector<float> original(x, x + x_size);
    net.adversarial = 1;
    net.learning_rate = net.adversarial_lr * scale;
    std::printf("\n adversarial training, adversarial_lr = %f \n", static_cast<double>(net.adversarial_lr * scale));
    forward_backward_network_gpu(net, x, zero_truth.data());
    if (net.contrastive) {
        for (int b = 1; b < net.batch; b += 2)
            std::memcpy(x + image_size * b, original.data() + image_size * b, image_size * sizeof(float));
    }
    image shown{net.w, net.h, net.c, x};
    show_image(shown, "adversarial data augmentation");
    create_display_window_stub("adversarial data augmentation", 500, 500);
    wait_key_stub(1);
}

}  // namespace

float train_network_datum_gpu(network net, float *x, float *y) {
    *net.seen += static_cast<uint64_t>(net.batch);
    if (net.adversarial_lr != 0 && random_int(0, 1) == 1 && net.burn_in < get_current_iteration(net))
        adversarial_pass(net, x);
    forward_backward_network_gpu(net, x, y);
    return get_network_cost(net);
}
