// Helpers of the layer tests that build layers on device 0 of the host back end: the device choice for one
// construction, an owning record freed through free_layer (device arrays included), and copies both ways.
#pragma once

#if QX_GPU_HOST
#include <gtest/gtest.h>

#include <vector>

#include "gpu/host/testing.h"
#include "gpu/quil_cuda.h"
#include "quillax/network.h"
#include "test_gpu_twin_util.h"

namespace gpulayer {

// Device 0 is selected for the lifetime of the object; the CPU path (index -1) afterwards.
class OnDevice {
public:
    OnDevice() {
        gpu_host::reset_for_tests();
        cuda_set_device(0);
    }
    ~OnDevice() {
        current_gpu_index.store(-1);
        gpu_host::reset_for_tests();
    }
    OnDevice(const OnDevice &) = delete;
    OnDevice &operator=(const OnDevice &) = delete;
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

inline std::vector<float> pull(const float *p_gpu, std::size_t n) {
    std::vector<float> v(n);
    cuda_pull_array(const_cast<float *>(p_gpu), v.data(), n);
    return v;
}

inline void push(float *p_gpu, const std::vector<float> &v) { cuda_push_array(p_gpu, v.data(), v.size()); }

}  // namespace gpulayer
#endif
