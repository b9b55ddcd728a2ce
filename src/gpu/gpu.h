// The CUDA interface of the system's modules, from whichever back end the build chose: NVIDIA's runtime,
// cuBLAS and cuRAND under nvcc, or our host layer (src/gpu/host) that runs the same kernels on the CPU.
// Kernels are launched only through launch_kernel, and use only what both back ends provide.
//
// Writing a kernel for both back ends:
// - launch_kernel(kernel, grid, block, shared_bytes, stream, args...) in place of <<<...>>>; then the
//   wrapper's CHECK_LAUNCH() (src/quil_cuda.h).
// - Dynamic shared memory: QX_DYNAMIC_SHARED(float, name); a shared array: QX_SHARED(float, name, count) in
//   place of `__shared__ float name[count]` (the host back end's race check watches only these two kinds).
// - On the host back end a kernel's first block shows whether it reaches a barrier or a warp operation;
//   later blocks and launches run as a plain loop when it did not. A kernel whose barriers or warp
//   operations depend on its data, its arguments or its block starts with QX_USES_BARRIERS().
// - A thread run as a fiber has about 170 KiB of stack (more under the sanitizers); an overflow ends the
//   process with a message.
// - Device memory there starts filled with 0xff bytes (NaN floats): clear what a kernel accumulates into.
// - Pointer arguments must be device or pinned memory (or null); anything else is an illegal address.
// - Kernels run when issued (or when their captured graph is launched); a thread of a block runs until it
//   waits at a barrier, so races between threads that a GPU would show may stay hidden here. The tests run
//   the GPU cases again with the threads of each block in other orders and with the shared-memory race check
//   (src/gpu/host/testing.h), which catch most of them.
#pragma once

#include <cstddef>
#include <utility>

#if defined(QX_GPU_CUDA)
#include <cublas_v2.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <curand.h>
#include <mma.h>

// The driver's context handle; the driver call itself is looked up at run time, never linked.
typedef struct CUctx_st *CUcontext;

// Dynamic shared memory of the launch as an array of T (one raw array for every kernel of a module).
#define QX_DYNAMIC_SHARED(T, name)                                          \
    extern __shared__ __align__(16) unsigned char qx_dynamic_shared_raw[]; \
    T *name = reinterpret_cast<T *>(qx_dynamic_shared_raw)

#define QX_SHARED(T, name, count) __shared__ T name[count]

#define QX_USES_BARRIERS() ((void)0)

#if defined(__CUDACC__)
template <typename... P, typename... A>
inline void launch_kernel(void (*kernel)(P...), dim3 grid, dim3 block, std::size_t shared, cudaStream_t stream,
                          A &&...args) {
    kernel<<<grid, block, shared, stream>>>(std::forward<A>(args)...);
}
#endif

#else
#include "gpu/host/device.h"
#include "gpu/host/libraries.h"
#include "gpu/host/runtime.h"
#include "gpu/host/wmma.h"

using gpu_host::launch_kernel;
#endif
