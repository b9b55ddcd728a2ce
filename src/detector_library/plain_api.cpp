// The plain entry points: one process-wide Detector for callers that cannot use the class. No exception leaves
// these functions: C callers cannot catch one.
#include "quillax/plain_api.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "gpu/gpu.h"
#include "quillax/detector.hpp"

namespace {

// Holds the process-wide detector. Its teardown at unload frees the network through the detector's own
// deleter, which ignores device errors: the CUDA runtime may already be going away then.
struct process_detector {
    // Empty until init succeeds and again after dispose, so its users must check it for null.
    std::unique_ptr<Detector> detector;
    ~process_detector() {
        try {
            detector.reset();
        } catch (...) {
        }
    }
};

process_detector &holder() {
    static process_detector instance;
    return instance;
}

}  // namespace

extern "C" {

int init(const char *configurationFilename, const char *weightsFilename, int gpu, int batch_size) {
    try {
        // The new detector is complete before it replaces the old one: if construction throws, the
        // previous detector stays in service. During a second init both therefore exist at once
        // and need memory for two. A null name is passed on as an empty string.
        auto detector = std::make_unique<Detector>(configurationFilename ? configurationFilename : "",
                                                   weightsFilename ? weightsFilename : "", gpu, batch_size);
        holder().detector = std::move(detector);
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "init: the detector cannot be built: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "init: the detector cannot be built\n");
    }
    return 0;
}

int detect_image(const char *filename, bbox_t_container *container) {
    // A borrowed pointer: the holder keeps ownership, so init and dispose must not run while a
    // detection is in progress.
    Detector *detector = holder().detector.get();
    if (!detector) {
        std::fprintf(stderr, "detect_image: no detector (init first)\n");
        return -1;
    }
    if (!filename || !container) {
        std::fprintf(stderr, "detect_image: a file name and a container are needed\n");
        return -1;
    }
    try {
        std::vector<bbox_t> boxes = detector->detect(std::string(filename), 0.2f, false);
        // Only the copy is capped. The return value is the number found, so with five boxes more
        // than QX_MAX_PLAIN_OBJECTS the container is filled and the result is still five higher; a
        // caller must clamp it before indexing candidates.
        const std::size_t n = std::min<std::size_t>(boxes.size(), QX_MAX_PLAIN_OBJECTS);
        std::copy(boxes.begin(), boxes.begin() + static_cast<std::ptrdiff_t>(n), container->candidates);
        return static_cast<int>(std::min<std::size_t>(boxes.size(), static_cast<std::size_t>(INT32_MAX)));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "detect_image: %s: %s\n", filename, e.what());
    } catch (...) {
        std::fprintf(stderr, "detect_image: %s: the detection failed\n", filename);
    }
    return -1;
}

int detect_mat(const uint8_t *, const size_t, bbox_t_container *) { return -1; }

int dispose(void) {
    // Resetting an empty holder does nothing, so repeated calls are harmless; detect_image returns
    // -1 until the next init.
    holder().detector.reset();
    return 1;
}

int get_device_count(void) {
    int count = 0;
    // A failed query is reported as zero devices.
    if (cudaGetDeviceCount(&count) != cudaSuccess) return 0;
    return count;
}

int get_device_name(int gpu, char *deviceName) {
    if (!deviceName) return 1;
    // Emptied before any query, because every path returns 1: an empty string is how the caller
    // sees that no name was obtained.
    deviceName[0] = '\0';
    int count = 0;
    if (gpu < 0 || cudaGetDeviceCount(&count) != cudaSuccess || gpu >= count) return 1;
    cudaDeviceProp prop;
    std::memset(&prop, 0, sizeof prop);
    if (cudaGetDeviceProperties(&prop, gpu) != cudaSuccess) return 1;
    // At most 255 characters are copied and the terminator follows, so a caller's buffer of 256
    // bytes is always enough.
    const std::size_t limit = std::min<std::size_t>(sizeof prop.name, 256) - 1;
    const std::size_t n = strnlen(prop.name, limit);
    std::memcpy(deviceName, prop.name, n);
    deviceName[n] = '\0';
    return 1;
}

bool built_with_cuda(void) { return true; }
bool built_with_cudnn(void) { return false; }
bool built_with_opencv(void) { return false; }

}  // extern "C"
