// CUDA runtime support: devices, the per-device stream, cuBLAS handle and cuRAND generator, the switch
// streams and their events, device and pinned arrays, the pinned pool, status checks and launch geometry.
// Every other module reaches the CUDA runtime, cuBLAS and cuRAND through this one (kernel launches aside).
#pragma once

#include <atomic>
#include <cstddef>

#include "gpu/gpu.h"
#include "quillax/cuda.h"
#include "core/utils.h"

// Device last passed to cuda_set_device; negative selects the CPU path everywhere.
extern std::atomic<int> current_gpu_index;
// Set by the first status check and never cleared: every check waits for the whole device.
extern std::atomic<int> cuda_debug_sync;

// Threads per block of every one-dimensional launch.
constexpr int BLOCK = 512;
// Per-device tables and the switch streams hold this many entries.
constexpr int QX_MAX_GPUS = 16;
constexpr int QX_SWITCH_STREAMS = 16;
constexpr int QX_MAX_EVENTS = 1024;

// Compile date and time as "Mmm dd yyyy - hh:mm:ss".
#define QX_BUILD_TIME __DATE__ " - " __TIME__
// Status checks with the caller's location: any CUDA error ends the process.
#define CHECK_CUDA(status) check_cuda_status((status), QX_FILE, __func__, __LINE__, QX_BUILD_TIME)
#define CHECK_CUBLAS(status) check_cublas_status((status), QX_FILE, __func__, __LINE__, QX_BUILD_TIME)
// After a launch: the runtime's last error, read without clearing it.
#define CHECK_LAUNCH() CHECK_CUDA(cudaPeekAtLastError())

void check_cuda_status(cudaError_t status, const char *file, const char *func, int line, const char *build_time);
void check_error(cudaError_t status);
void check_cublas_status(cublasStatus_t status, const char *file, const char *func, int line, const char *build_time);
void check_cublas_error(cublasStatus_t status);

// Launch geometry: blocks of BLOCK threads; x * y * BLOCK >= n with y <= 65535 (n > 0).
dim3 cuda_grid_dims(std::size_t n);
int cuda_block_count(int n, int block);

// Devices.
int cuda_get_device();
// Devices a network can run on: 0 when the count cannot be read (no device, a driver older than the runtime).
int cuda_usable_device_count();
int get_gpu_compute_capability(int device, char *name, std::size_t name_size);
void show_cuda_cudnn_info();
// The devices the quillax command may run on: the usable devices of a CUDA build. The host back end's emulated
// devices are far slower than the CPU path and serve tests: the command counts none of them unless its environment
// holds QX_EMULATED_GPUS=1 (set by the tests of the command's device paths).
int cuda_command_device_count();
// The command's device line on standard error: show_cuda_cudnn_info where the command may run on devices, else
// that this build has no CUDA device and runs on the CPU.
void show_command_device_info();

// Streams, handles and random numbers of the calling thread's device.
cudaStream_t get_cuda_stream();
cudaStream_t switch_stream(int i);
void wait_stream(int i);
void reset_wait_stream_events();
cublasHandle_t blas_handle();
void cuda_random(float *x_gpu, std::size_t n);

// Memory. Counts are in elements.
float *cuda_make_array(float *x, std::size_t n);
int *cuda_make_int_array(std::size_t n);
int *cuda_make_int_array_new_api(int *x, std::size_t n);
void **cuda_make_array_pointers(void **x, std::size_t n);
float *cuda_make_array_pinned(float *x, std::size_t n);
float *cuda_make_array_pinned_preallocated(float *x, std::size_t n);
void pre_allocate_pinned_memory(std::size_t size);
void release_pinned_blocks();
void cuda_free(void *x_gpu);
void cuda_free_host(void *x_cpu);
void cuda_push_array(float *x_gpu, const float *x, std::size_t n);
float cuda_compare(float *x_gpu, const float *x, std::size_t n, const char *label);

// State of the pinned pool, for tests and reports.
struct pinned_pool_state {
    std::size_t block_count;
    std::size_t current_block;
    std::size_t fill;  // bytes used in the current block
    std::size_t bypass_count;
};
pinned_pool_state get_pinned_pool_state();
