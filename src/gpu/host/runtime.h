// The host back end's stand-in for the CUDA runtime interface: the calls, types and error codes the system uses,
// with the documented names and values, executed on the CPU. Kernels run synchronously when they are issued
// (a legal schedule of every stream), except that work issued to a capturing stream is recorded into its graph.
#pragma once

#include <cstddef>
#include <cstdint>

// The enum is unscoped with cudaSuccess at 0, so a plain test such as if (err) catches failures.
// The values have gaps and must be written out: an enumerator added without one would take its
// neighbour's number plus one.
enum cudaError_t : int {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidHostPointer = 16,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInsufficientDriver = 35,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorIllegalState = 401,
    // Not a failure in CUDA's terms: cudaStreamQuery and cudaEventQuery use it to say that work is
    // still pending, so a polling loop must tell it apart from the other nonzero codes.
    cudaErrorNotReady = 600,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchFailure = 719,
    cudaErrorStreamCaptureUnsupported = 900,
    cudaErrorStreamCaptureInvalidated = 901,
    cudaErrorStreamCaptureUnmatched = 903,
    cudaErrorStreamCaptureImplicit = 906,
    cudaErrorUnknown = 999,
};

enum cudaMemcpyKind : int {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    // Leaves the direction to be worked out from the two pointers instead of being named by the
    // caller.
    cudaMemcpyDefault = 4,
};

enum cudaStreamCaptureMode : int {
    cudaStreamCaptureModeGlobal = 0,
    cudaStreamCaptureModeThreadLocal = 1,
    cudaStreamCaptureModeRelaxed = 2,
};

enum cudaStreamCaptureStatus : int {
    cudaStreamCaptureStatusNone = 0,
    cudaStreamCaptureStatusActive = 1,
    cudaStreamCaptureStatusInvalidated = 2,
};

// Omitted extents default to 1, not 0, so the product x * y * z stays right: dim3(128) is 128 x 1
// x 1, and dim3(4, 2) gives 8. The constructor is not explicit, so a bare integer converts where a
// dim3 is expected, and a negative one wraps to a huge extent.
struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
};
// A plain aggregate without dim3's defaults: uint3{5} is 5, 0, 0 where dim3{5} is 5, 1, 1, and a
// local uint3 declared without braces is uninitialised.
struct uint3 {
    unsigned int x, y, z;
};

namespace gpu_host {
// Only declared here, so users of this header can hold and pass pointers to these types but cannot
// look inside them.
struct Stream;
struct Event;
struct Graph;
struct GraphExec;
}  // namespace gpu_host
// Each handle is a pointer to a different type, so passing an event where a stream is wanted fails
// to compile.
typedef gpu_host::Stream *cudaStream_t;
typedef gpu_host::Event *cudaEvent_t;
typedef gpu_host::Graph *cudaGraph_t;
typedef gpu_host::GraphExec *cudaGraphExec_t;

// The legacy default stream is 0 (or this handle); the per-thread default stream has its own handle.
#define cudaStreamLegacy (reinterpret_cast<cudaStream_t>(0x1))
// The values 0x1 and 0x2 are markers, not addresses of Stream objects. Code that takes a
// cudaStream_t must compare against them, and against null, before dereferencing it.
#define cudaStreamPerThread (reinterpret_cast<cudaStream_t>(0x2))

// Each family of flags has its own numbering, so a constant means something only to its own call:
// 0x4 is write-combined for cudaHostAlloc but blocking sync for cudaSetDeviceFlags. The nonzero
// flags within a family are separate bits and combine with |, as portable and mapped give 0x3. The
// zero defaults cannot be tested with &.
constexpr unsigned int cudaStreamDefault = 0x0;
constexpr unsigned int cudaStreamNonBlocking = 0x1;
constexpr unsigned int cudaEventDefault = 0x0;
constexpr unsigned int cudaEventBlockingSync = 0x1;
constexpr unsigned int cudaEventDisableTiming = 0x2;
constexpr unsigned int cudaHostAllocDefault = 0x0;
constexpr unsigned int cudaHostAllocPortable = 0x1;
constexpr unsigned int cudaHostAllocMapped = 0x2;
constexpr unsigned int cudaHostAllocWriteCombined = 0x4;
constexpr unsigned int cudaDeviceScheduleAuto = 0x0;
constexpr unsigned int cudaDeviceScheduleBlockingSync = 0x4;
constexpr unsigned int cudaDeviceMapHost = 0x8;

struct cudaDeviceProp {
    // Stored inside the struct, so a name holds at most 255 characters plus its terminator.
    char name[256];
    std::size_t totalGlobalMem;
    std::size_t sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;
    int major;
    int minor;
    int multiProcessorCount;
    int integrated;
    int canMapHostMemory;
    int computeMode;
    int concurrentKernels;
    int pciBusID;
    int pciDeviceID;
    int unifiedAddressing;
    int memoryBusWidth;
    int l2CacheSize;
    int maxThreadsPerMultiProcessor;
};

// Devices.
cudaError_t cudaGetDeviceCount(int *count);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDevice(int *device);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp *prop, int device);
cudaError_t cudaSetDeviceFlags(unsigned int flags);
cudaError_t cudaGetDeviceFlags(unsigned int *flags);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaDeviceReset();
cudaError_t cudaRuntimeGetVersion(int *version);
cudaError_t cudaDriverGetVersion(int *version);
cudaError_t cudaMemGetInfo(std::size_t *free_bytes, std::size_t *total_bytes);

// Errors: the last error is per host thread; sticky errors (an illegal address, a launch failure) stay until
// the device is reset and are returned by every later call.
cudaError_t cudaGetLastError();
// Leaves the stored error in place, whereas cudaGetLastError also resets a non-sticky one to
// cudaSuccess, so a second read no longer sees it.
cudaError_t cudaPeekAtLastError();
const char *cudaGetErrorString(cudaError_t error);
const char *cudaGetErrorName(cudaError_t error);

// Memory.
cudaError_t cudaMalloc(void **ptr, std::size_t size);
cudaError_t cudaFree(void *ptr);
cudaError_t cudaHostAlloc(void **ptr, std::size_t size, unsigned int flags);
cudaError_t cudaMallocHost(void **ptr, std::size_t size);
// Releases memory from cudaHostAlloc and cudaMallocHost; cudaFree is the partner of cudaMalloc.
cudaError_t cudaFreeHost(void *ptr);
cudaError_t cudaHostGetDevicePointer(void **device_ptr, void *host_ptr, unsigned int flags);
cudaError_t cudaMemcpy(void *dst, const void *src, std::size_t count, cudaMemcpyKind kind);
// On a capturing stream the copy is recorded, not performed, so dst is not filled when the call
// returns.
cudaError_t cudaMemcpyAsync(void *dst, const void *src, std::size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream = nullptr);
// Sets bytes, not elements: value 1 over a 4-byte int gives 0x01010101, which is 16843009. For
// whole integers, 0 and -1 come out as written.
cudaError_t cudaMemset(void *ptr, int value, std::size_t count);
cudaError_t cudaMemsetAsync(void *ptr, int value, std::size_t count, cudaStream_t stream = nullptr);

// Spares callers the cast to void **. The size is still in bytes: 256 floats need 1024. The inner
// call picks the non-template overload because that wins over a template on an equal match; it
// must stay declared above, or this function would call itself.
template <typename T>
inline cudaError_t cudaMalloc(T **ptr, std::size_t size) {
    return cudaMalloc(reinterpret_cast<void **>(ptr), size);
}
template <typename T>
inline cudaError_t cudaHostAlloc(T **ptr, std::size_t size, unsigned int flags) {
    return cudaHostAlloc(reinterpret_cast<void **>(ptr), size, flags);
}
template <typename T>
inline cudaError_t cudaMallocHost(T **ptr, std::size_t size) {
    return cudaMallocHost(reinterpret_cast<void **>(ptr), size);
}

// Streams and events.
cudaError_t cudaStreamCreate(cudaStream_t *stream);
cudaError_t cudaStreamCreateWithFlags(cudaStream_t *stream, unsigned int flags);
cudaError_t cudaStreamGetFlags(cudaStream_t stream, unsigned int *flags);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaStreamQuery(cudaStream_t stream);
// The wait concerns the event's latest cudaEventRecord at the time of this call, so record first;
// waiting on an event never recorded has no effect.
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags = 0);
cudaError_t cudaEventCreate(cudaEvent_t *event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t *event, unsigned int flags);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = nullptr);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventQuery(cudaEvent_t event);
cudaError_t cudaEventDestroy(cudaEvent_t event);

// Stream capture and graphs.
cudaError_t cudaStreamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode);
// Hands the recorded graph to the caller. The order is begin, issue work, end, instantiate, then
// launch as often as needed.
cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t *graph);
// The answer arrives through status; the return value tells only whether the query itself
// succeeded.
cudaError_t cudaStreamIsCapturing(cudaStream_t stream, cudaStreamCaptureStatus *status);
cudaError_t cudaGraphInstantiate(cudaGraphExec_t *exec, cudaGraph_t graph, unsigned long long flags = 0);
// Replays the work with the arguments it was recorded with, so new input has to be placed in the
// same buffers, which must still be allocated.
cudaError_t cudaGraphLaunch(cudaGraphExec_t exec, cudaStream_t stream);
// The executable and the graph it came from are separate handles, each needing its own destroy
// call.
cudaError_t cudaGraphExecDestroy(cudaGraphExec_t exec);
cudaError_t cudaGraphDestroy(cudaGraph_t graph);
