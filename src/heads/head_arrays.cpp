// The output and delta arrays of the detection heads on the host and, on a GPU network, on the device.
#include "heads/head_arrays.h"

#include <cstdlib>
#include <cstring>

#include "core/utils.h"
#include "gpu/quil_cuda.h"

namespace {
// Widened before multiplying, so a large batch does not overflow int.
size_t per_batch(const layer &l) { return static_cast<size_t>(l.batch) * l.outputs; }

void make_device_arrays(layer &l) {
    l.output_gpu = cuda_make_array(l.output, per_batch(l));
    l.delta_gpu = cuda_make_array(l.delta, per_batch(l));
}
}  // namespace

float *pinned_or_plain(size_t n, int *pinned) {
    void *p = nullptr;
    if (cudaHostAlloc(&p, n * sizeof(float), cudaHostAllocMapped) == cudaSuccess && p) {
        // cudaHostAlloc leaves the memory uninitialised, so it is cleared to match the calloc
        // path.
        std::memset(p, 0, n * sizeof(float));
        *pinned = 1;
        return static_cast<float *>(p);
    }
    (void)cudaGetLastError();
    *pinned = 0;
    return xcalloc_t(float, n);
}

float *resize_host_array(float *p, size_t n, int *pinned) {
    // Pinned memory comes from the CUDA driver and cannot go through realloc. The old values are
    // not carried over, and the flag may change if the new allocation falls back to ordinary
    // memory.
    if (*pinned) {
        CHECK_CUDA(cudaFreeHost(p));
        return pinned_or_plain(n, pinned);
    }
    return static_cast<float *>(xrealloc(p, n * sizeof(float)));
}

void make_head_arrays(layer &l, bool pinned) {
    l.delta = xcalloc_t(float, per_batch(l));
    l.output = xcalloc_t(float, per_batch(l));
    if (current_gpu_index < 0) return;
    // The device twins are made while the zeroed plain arrays still exist; those are freed only
    // afterwards.
    make_device_arrays(l);
    if (!pinned) return;
    std::free(l.output);
    std::free(l.delta);
    l.output = pinned_or_plain(per_batch(l), &l.output_pinned);
    l.delta = pinned_or_plain(per_batch(l), &l.delta_pinned);
}

void resize_head(layer &l, int w, int h, int cell_values) {
    l.w = l.out_w = w;
    l.h = l.out_h = h;
    l.outputs = l.inputs = w * h * cell_values;
    // per_batch reads l.outputs, so the new sizes must be stored before this.
    l.output = resize_host_array(l.output, per_batch(l), &l.output_pinned);
    l.delta = resize_host_array(l.delta, per_batch(l), &l.delta_pinned);
    // Device twins have a fixed size, so they are released and rebuilt from the resized host
    // arrays.
    if (l.output_gpu) {
        cuda_free(l.delta_gpu);
        cuda_free(l.output_gpu);
        make_device_arrays(l);
    }
}
