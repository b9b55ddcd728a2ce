// Helpers for the layer tests that build a kind on device 0 of the host back end and compare its device passes
// with the host passes: a scoped device choice, pulls and the back end's reset around each test.
#pragma once

#include "test_gpu_twin_util.h"

#if QX_GPU_HOST
#include <cstddef>
#include <utility>
#include <vector>

#include "gpu/quil_cuda.h"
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

}  // namespace qxgpu
#endif
