// Shared internals of the host back end.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "gpu/host/device.h"
#include "gpu/host/runtime.h"

namespace gpu_host {
// Start of every runtime call: an injected failure, the driver and device state, or a sticky error; recorded
// as the thread's last error when nonzero.
cudaError_t enter(const char *call);
cudaError_t record(cudaError_t error);
// Makes an error sticky: every later call returns it.
void set_sticky(cudaError_t error);
// Pointer p (with `bytes` bytes after it, or just p itself when bytes is 0, one-past-the-end allowed) lies
// in device memory or pinned host memory.
bool device_range(const void *p, std::size_t bytes);
// For work that runs later than it was issued (graph replays): true when the range is still device memory;
// otherwise reports it and makes an illegal-address error sticky, as a fault of the work would.
bool fault_unless_device(const void *p, std::size_t bytes, const char *what);
// A call that issues work to a stream failed: records the error, and invalidates the capture the stream takes
// part in (an error during a capture spoils it).
cudaError_t fail_on_stream(cudaStream_t stream, cudaError_t error);
// Issues work to a stream: runs it now, or records it into the graph the stream captures.
cudaError_t submit(cudaStream_t stream, std::function<void()> work, bool legacy_allowed = false);
// Runs a grid of a kernel on the thread pool.
void run_grid(const void *kernel, dim3 grid, dim3 block, std::size_t shared, const KernelBody &body);
void count_kernel_run();
// Forgets the injected cuBLAS and cuRAND statuses.
void clear_status_injections();
[[noreturn]] void host_fatal(const char *message);
}  // namespace gpu_host
