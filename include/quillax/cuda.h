/* CUDA runtime support: device selection, the driver context and copies from device arrays to the host. */
#ifndef QUILLAX_CUDA_H
#define QUILLAX_CUDA_H

#include <stddef.h>
#include "quillax/export.h"

QX_EXTERN_C_BEGIN

/* The device a process starts on: 0 in a build for NVIDIA GPUs; -1 (the CPU) in a build on the host back end,
   whose devices are an emulation for testing the GPU paths, far slower than the CPU path. */
QX_API int cuda_default_device(void);
/* Selects device n (0..15) for the calling thread and records it as the process's current GPU index. */
QX_API void cuda_set_device(int n);
/* The calling thread's current driver context, or null (with a message on standard error) when there is none. */
QX_API void *cuda_get_context(void);
/* Copies n floats from a device array to host memory and waits until they are there. */
QX_API void cuda_pull_array(float *x_gpu, float *x, size_t n);
/* Starts copying n floats from a device (or pinned) array to host memory; does not wait. */
QX_API void cuda_pull_array_async(float *x_gpu, float *x, size_t n);

QX_EXTERN_C_END

#endif
