// Helpers for the layer tests that build a kind on device 0 of the host back end and compare its device passes
// with the host passes: scoped device choices, an owning layer record, copies both ways, the back end's reset
// around each test, and one forward and backward pass over a whole network on either path.
#pragma once

#include "test_gpu_twin_util.h"

#if QX_GPU_HOST
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "gpu/host/testing.h"
#include "gpu/quil_cuda.h"
#include "network/network.h"
#include "quillax/network.h"

namespace qxgpu {

using gpu_twin::DeviceVector;

// Constructors made in this scope build GPU layers (current_gpu_index 0); the previous choice comes back after.
class OnDevice {
public:
    OnDevice() : saved_(current_gpu_index.load()) { cuda_set_device(0); }
    ~OnDevice() { current_gpu_index.store(saved_); }
    OnDevice(const OnDevice &) = delete;
    OnDevice &operator=(const OnDevice &) = delete;

private:
    int saved_;
};

// Device 0 for the lifetime of the object on a freshly reset back end; the CPU path (index -1) and a reset back
// end afterwards (OnDevice keeps the back end and restores the caller's choice).
class FreshDevice {
public:
    FreshDevice() {
        gpu_host::reset_for_tests();
        cuda_set_device(0);
    }
    ~FreshDevice() {
        current_gpu_index.store(-1);
        gpu_host::reset_for_tests();
    }
    FreshDevice(const FreshDevice &) = delete;
    FreshDevice &operator=(const FreshDevice &) = delete;
};

// Owns a layer record (host and device arrays) for the length of a test.
struct DeviceLayer {
    layer l;
    explicit DeviceLayer(layer built) : l(built) {}
    DeviceLayer(const DeviceLayer &) = delete;
    DeviceLayer &operator=(const DeviceLayer &) = delete;
    ~DeviceLayer() { free_layer(l); }
    layer *operator->() { return &l; }
};

// The layer made by `make` on the CPU path (no device arrays) or on device 0.
template <typename Make>
layer build(bool gpu, Make &&make) {
    const int saved = current_gpu_index.load();
    if (gpu) cuda_set_device(0);
    else current_gpu_index.store(-1);
    ::testing::internal::CaptureStderr();
    layer l = std::forward<Make>(make)();
    ::testing::internal::GetCapturedStderr();
    current_gpu_index.store(saved);
    return l;
}

inline std::vector<float> pull(const float *p_gpu, std::size_t n) {
    std::vector<float> v(n);
    if (n) cuda_pull_array(const_cast<float *>(p_gpu), v.data(), n);
    return v;
}

inline void push(float *p_gpu, const std::vector<float> &v) { cuda_push_array(p_gpu, v.data(), v.size()); }

inline network_state device_state(float *input, float *delta, float *truth, int train, const network &net = network{}) {
    network_state s{};
    s.input = input;
    s.delta = delta;
    s.truth = truth;
    s.train = train;
    s.net = net;
    return s;
}

// Every test starts and ends on the back end's defaults and on the CPU path.
class GpuLayerTest : public gpu_twin::GpuTwinTest {
protected:
    void SetUp() override {
        saved_ = current_gpu_index.load();
        gpu_twin::GpuTwinTest::SetUp();
    }
    void TearDown() override {
        gpu_twin::GpuTwinTest::TearDown();
        current_gpu_index.store(saved_);
    }

private:
    int saved_ = -1;
};

// One forward and backward pass over a network (on its device when gpu): every layer's output and gradient
// and the input gradient; seed is the last layer's gradient.
struct NetworkPass {
    std::vector<std::vector<float>> outputs, deltas;
    std::vector<float> input_delta;
};

inline NetworkPass run_network_pass(network &net, const std::vector<float> &input, const std::vector<float> &seed, bool gpu) {
    NetworkPass r;
    std::vector<float> in = input, dx(input.size(), 0.f);
    gpu_twin::DeviceVector in_gpu(input), dx_gpu(dx);
    network_state s = device_state(gpu ? in_gpu.get() : in.data(), gpu ? dx_gpu.get() : dx.data(), nullptr, 1, net);
    s.workspace = net.workspace;
    auto count = [](const layer &l) { return static_cast<std::size_t>(l.outputs) * l.batch; };
    if (gpu) {
        for (int i = 0; i < net.n; ++i) {
            layer &l = net.layers[i];
            push(l.delta_gpu, std::vector<float>(count(l), 0.f));
            s.index = i;
            l.forward_gpu(l, s);
            s.input = l.output_gpu;
        }
        push(net.layers[net.n - 1].delta_gpu, seed);
        for (int i = net.n - 1; i >= 0; --i) {
            s.input = i ? net.layers[i - 1].output_gpu : in_gpu.get();
            s.delta = i ? net.layers[i - 1].delta_gpu : dx_gpu.get();
            net.layers[i].backward_gpu(net.layers[i], s);
        }
        for (int i = 0; i < net.n; ++i) {
            r.outputs.push_back(pull(net.layers[i].output_gpu, count(net.layers[i])));
            r.deltas.push_back(pull(net.layers[i].delta_gpu, count(net.layers[i])));
        }
        r.input_delta = dx_gpu.pull();
    } else {
        forward_network(net, s);
        std::copy(seed.begin(), seed.end(), net.layers[net.n - 1].delta);
        backward_network(net, s);
        for (int i = 0; i < net.n; ++i) {
            const layer &l = net.layers[i];
            r.outputs.emplace_back(l.output, l.output + count(l));
            r.deltas.emplace_back(l.delta, l.delta + count(l));
        }
        r.input_delta = dx;
    }
    return r;
}

}  // namespace qxgpu
#endif
