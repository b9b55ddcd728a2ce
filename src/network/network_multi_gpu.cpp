// Multi-GPU training: replica threads over slices of one batch, and the periodic averaging of the replicas'
// parameters, one layer per task on a few worker threads.
#include "network/network_multi_gpu.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include "core/fatal.h"
#include "gpu/quil_cuda.h"
#include "layers/convolutional/convolutional_cache.h"
#include "math/blas.h"
#include "network/layer_kinds.h"
#include "network/network.h"
#include "network/network_train.h"

namespace {

// Rows [i·rows/n, (i+1)·rows/n) of d, borrowed.
data slice_of(const data &d, int i, int n) {
    data s = d;
    // The product is taken in 64 bits so that it cannot overflow before the division. Neighbouring
    // slices share a boundary, so no row is lost or repeated: 10 rows over 3 replicas give rows 0
    // to 2, 3 to 5 and 6 to 9.
    const int start = static_cast<int>(static_cast<long long>(i) * d.X.rows / n);
    const int end = static_cast<int>(static_cast<long long>(i + 1) * d.X.rows / n);
    s.X.rows = s.y.rows = end - start;
    s.X.vals = d.X.vals + start;
    // Targets may be absent, and a null pointer must stay null instead of being offset.
    s.y.vals = d.y.vals ? d.y.vals + start : nullptr;
    s.shallow = 1;
    return s;
}

// The std::thread constructor throws std::system_error when no thread can be started; that becomes
// a fatal error with a message.
std::thread start_thread(auto &&f) {
    try {
        return std::thread(std::forward<decltype(f)>(f));
    } catch (const std::system_error &) {
        QX_FATAL("Thread creation failed");
    }
}

// Each device_array names layer members rather than addresses, so one list can be applied to
// several layers. Arrays without host memory or with a count of zero are skipped, but the device
// pointer may still be null and is tested by the callbacks that use it.
template <typename F>
void for_each_array(const std::vector<device_array> &arrays, const layer &l, F &&f) {
    for (const device_array &a : arrays) {
        float *host = l.*a.host;
        float *device = l.*a.device;
        const int count = a.count(l);
        if (host && count > 0) f(a, host, device, count);
    }
}

std::vector<device_array> gradient_arrays(const layer &l) {
    std::vector<device_array> out;
    for (const device_array &a : push_pull_arrays(l))
        if (a.gradient) out.push_back(a);
    return out;
}

void pull_arrays(const std::vector<device_array> &arrays, const layer &l) {
    for_each_array(arrays, l, [](const device_array &, float *host, float *device, int count) {
        if (device) cuda_pull_array(device, host, static_cast<size_t>(count));
    });
}

void push_arrays(const std::vector<device_array> &arrays, const layer &l) {
    for_each_array(arrays, l, [](const device_array &, float *host, float *device, int count) {
        if (device) cuda_push_array(device, host, static_cast<size_t>(count));
    });
}

// Adds host values only, so both layers must have been pulled first. An array the base does not
// have is skipped.
void merge_arrays(const std::vector<device_array> &arrays, const layer &l, const layer &base) {
    for_each_array(arrays, l, [&base](const device_array &a, float *host, float *, int count) {
        if (float *into = base.*a.host) axpy_cpu(count, 1, host, 1, into, 1);
    });
}

// base's host arrays into l's device arrays.
void distribute_arrays(const std::vector<device_array> &arrays, const layer &l, const layer &base) {
    for_each_array(arrays, base, [&l](const device_array &a, float *host, float *, int count) {
        if (float *device = l.*a.device) cuda_push_array(device, host, static_cast<size_t>(count));
    });
}

// The batch must divide exactly among the replicas: batch 8, 2 subdivisions and 4 replicas need 64
// rows. Layer counts must match because sync_layer uses one index for all replicas.
void check_replicas(const network *nets, int n, const data &d) {
    if (n < 1) QX_FATAL_AT("multi-GPU training needs at least one replica, not %d", n);
    const network &base = nets[0];
    if (static_cast<long long>(base.batch) * base.subdivisions * n != d.X.rows)
        QX_FATAL_AT("Assertion failed: batch * subdivisions * n == d.X.rows (%d x %d x %d != %d rows)", base.batch,
                    base.subdivisions, n, d.X.rows);
    for (int i = 1; i < n; ++i)
        if (nets[i].n != base.n)
            QX_FATAL_AT("replica %d has %d layers, the base %d: the replicas must be built from one cfg", i,
                        nets[i].n, base.n);
}

}  // namespace

float train_networks_multi_gpu(network *nets, int n, data d, int interval) {
    check_replicas(nets, n, d);
    std::vector<float> losses(static_cast<size_t>(n), 0.0f);
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        // The thread works on a copy of the struct whose pointers still lead to the replica's own
        // arrays and counters.
        network net = nets[i];
        data part = slice_of(d, i, n);
        // The vector has its final size before the first thread starts, so this address stays
        // valid, and each thread writes only its own element.
        float *loss = &losses[static_cast<size_t>(i)];
        threads.push_back(start_thread([net, part, loss] {
            // The current CUDA device is a per-thread setting, so it has to be chosen inside the
            // new thread.
            cuda_set_device(net.gpu_index);
            *loss = train_network(net, part);
        }));
    }
    float sum = 0;
    for (int i = 0; i < n; ++i) {
        // A loss may be read only after its thread has been joined.
        threads[static_cast<size_t>(i)].join();
        sum += losses[static_cast<size_t>(i)];
    }
    // The counters are changed only after all joins. The base gains n - 1 iterations on top of
    // what its own training counted, so 3 more with 4 replicas, and seen is then recomputed from
    // that iteration count.
    network &base = nets[0];
    *base.current_iteration += n - 1;
    *base.seen = static_cast<uint64_t>(get_current_iteration(base)) * static_cast<uint64_t>(base.batch) *
                 static_cast<uint64_t>(base.subdivisions);
    // Every replica follows the base, so that schedules read from the counters (stopbackward, DropBlock, assisted
    // excitation, the moving average) agree on all devices.
    for (int i = 1; i < n; ++i) {
        *nets[i].seen = *base.seen;
        *nets[i].current_iteration = *base.current_iteration;
    }
    // Testing the interval first also keeps the modulo from dividing by zero.
    if (interval > 0 && get_current_iteration(base) % interval == 0) {
        std::printf("Syncing... ");
        std::fflush(stdout);
        sync_networks(nets, n, interval);
        std::printf("Done!\n");
    }
    return sum / n;
}

void sync_networks(network *nets, int n, int /*interval*/) {
    // The step has already counted every replica's images in the base: the replicas take its counters as they are.
    for (int i = 1; i < n; ++i) {
        *nets[i].seen = *nets[0].seen;
        *nets[i].current_iteration = *nets[0].current_iteration;
    }
    const int layers = nets[0].n;
    // hardware_concurrency may return 0, so at least one worker is forced. With 100 layers on 16
    // hardware threads the result is 8.
    const int workers = std::max(1, std::min({layers, 8, static_cast<int>(std::thread::hardware_concurrency())}));
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(workers));
    for (int t = 0; t < workers; ++t)
        threads.push_back(start_thread([&] {
            // The atomic increment gives each layer index to exactly one worker, so two threads
            // never average the same layer. A worker stops at the first index past the end.
            for (int j = next++; j < layers; j = next++) sync_layer(nets, n, j);
        }));
    // The workers refer to local variables of this function, so they must finish before it
    // returns.
    for (std::thread &t : threads) t.join();
}

// Averages one layer through the base's host arrays: pull, add, scale, then send out. Replica
// values 1, 2, 3 and 6 add up to 12, and the factor 1 / 4 gives 3.
void sync_layer(network *nets, int n, int j) {
    const layer &base = nets[0].layers[j];
    if (sync_arrays(base).empty()) return;
    cuda_set_device(nets[0].gpu_index);
    // The base's host arrays collect the sum, so they are pulled before anything is added; a later
    // pull would overwrite it.
    pull_weights(base);
    for (int i = 1; i < n; ++i) {
        cuda_set_device(nets[i].gpu_index);
        pull_weights(nets[i].layers[j]);
        merge_weights(nets[i].layers[j], base);
    }
    scale_weights(base, static_cast<float>(1.0 / n));
    // Starts at 0 because the base's device also still holds its value from before the averaging.
    // Only device arrays are written, so the other replicas' host arrays keep what was pulled.
    for (int i = 0; i < n; ++i) {
        cuda_set_device(nets[i].gpu_index);
        distribute_weights(nets[i].layers[j], base);
    }
}

// The layer is a by-value copy, but its pointers are shared, so the pulled values land in the real
// arrays.
void pull_weights(layer l) {
    pull_arrays(sync_arrays(l), l);
    convolutional_parameters_changed(l);
}
void push_weights(layer l) { push_arrays(sync_arrays(l), l); }
// It is the base whose host weights change here, so the base gets the notice.
void merge_weights(layer l, layer base) {
    merge_arrays(sync_arrays(l), l, base);
    convolutional_parameters_changed(base);
}
// The list comes from the base, since its host arrays are the source.
void distribute_weights(layer l, layer base) { distribute_arrays(sync_arrays(base), l, base); }

void scale_weights(layer l, float s) {
    for_each_array(sync_arrays(l), l, [s](const device_array &, float *host, float *, int count) {
        scal_cpu(count, s, host, 1);
    });
    convolutional_parameters_changed(l);
}

// The four update functions mirror the weight functions but use only arrays marked as gradients.
// Parameters stay unchanged, so no notice follows.
void pull_updates(layer l) { pull_arrays(gradient_arrays(l), l); }
void push_updates(layer l) { push_arrays(gradient_arrays(l), l); }
void merge_updates(layer l, layer base) { merge_arrays(gradient_arrays(l), l, base); }
void distribute_updates(layer l, layer base) { distribute_arrays(gradient_arrays(base), l, base); }

void update_layer(layer l, network net) {
    if (!l.update_gpu) return;
    // Set on the local copy, which is then passed to update_gpu; the network's stored layer does
    // not change.
    l.adam_step = get_current_batch(net);
    l.update_gpu(l, net.batch * net.subdivisions, get_current_rate(net), net.momentum, net.decay, net.loss_scale);
}
