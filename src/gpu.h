// The CUDA interface of the system's modules, from whichever back end the build chose: NVIDIA's runtime,
// cuBLAS and cuRAND under nvcc, or our host layer (src/gpu_host) that runs the same kernels on the CPU.
// Kernels are launched only through launch_kernel, and use only what both back ends provide.
#pragma once

#include <cstddef>
#include <utility>

#if defined(QX_GPU_CUDA)
#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <curand.h>

// The driver's context handle; the driver call itself is looked up at run time, never linked.
typedef struct CUctx_st *CUcontext;

// Dynamic shared memory of the launch as an array of T (one raw array for every kernel of a module).
#define QX_DYNAMIC_SHARED(T, name)                                          \
    extern __shared__ __align__(16) unsigned char qx_dynamic_shared_raw[]; \
    T *name = reinterpret_cast<T *>(qx_dynamic_shared_raw)

#if defined(__CUDACC__)
template <typename... P, typename... A>
inline void launch_kernel(void (*kernel)(P...), dim3 grid, dim3 block, std::size_t shared, cudaStream_t stream,
                          A &&...args) {
    kernel<<<grid, block, shared, stream>>>(std::forward<A>(args)...);
}
#endif

#else
#include "gpu_host/device.h"
#include "gpu_host/libraries.h"
#include "gpu_host/runtime.h"

using gpu_host::launch_kernel;
#endif
