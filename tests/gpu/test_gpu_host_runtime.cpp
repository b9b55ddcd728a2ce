// Runtime, cuBLAS and cuRAND of the host back end: errors, memory and its limit, copies, streams, events,
// capture and replay.
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <cmath>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "math/gemm.h"
#include "gpu/gpu.h"
#include "gpu/host/testing.h"

namespace {
namespace qxt_gpu_test_gpu_host_runtime {

// Tests here leave the back end changed on purpose, for instance with two devices or an
// insufficient driver, and rely on the reset on both sides instead of undoing it themselves. A
// setting that the reset does not cover would leak into whichever test runs next.
class GpuHostRuntime : public ::testing::Test {
protected:
    void SetUp() override { gpu_host::reset_for_tests(); }
    void TearDown() override { gpu_host::reset_for_tests(); }
};

// Counts floats, not bytes. A failed allocation is only recorded as a test failure, because a
// fatal ASSERT cannot be used in a function that returns a value, so the caller goes on with
// whatever pointer came back. The caller frees the array.
float *device_floats(std::size_t n) {
    float *p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, n * sizeof(float)), cudaSuccess);
    return p;
}

// The index runs over all threads of all blocks, and the grid is rounded up to whole blocks, so
// the bound check is needed. With n = 1000 and two blocks of 512, threads 488 to 511 of block 1
// get indices 1000 to 1023 and must not write.
__global__ void add_one_kernel(float *x, int n) {
    int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) x[i] += 1.0f;
}

TEST_F(GpuHostRuntime, LastErrorIsPerThreadAndPeekKeepsIt) {
    EXPECT_EQ(cudaSetDevice(5), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
    // Starts at a value the thread should not report, so a thread that wrote nothing would fail
    // the check below.
    cudaError_t other = cudaErrorUnknown;
    std::thread([&] { other = cudaPeekAtLastError(); }).join();
    EXPECT_EQ(other, cudaSuccess);
    // The first read returns the error and clears it, so the second finds success. The peeks above
    // must therefore come before it.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
}

TEST_F(GpuHostRuntime, DeviceMemoryLimitGivesOutOfMemory) {
    // Whatever device memory the process already holds counts against the limit: the limit sits 1 MiB above it.
    const std::size_t held = gpu_host::device_memory_in_use(0);
    gpu_host::set_device_memory_limit(held + (std::size_t{1} << 20));
    float *a = device_floats(128 * 1024);  // 512 KiB
    // A non-null start value shows that the failing call itself writes null.
    void *b = reinterpret_cast<void *>(0x1);
    // 512 KiB of the 1 MiB is taken, so 600 KiB does not fit. The same request succeeds further
    // down, once the first array is freed.
    EXPECT_EQ(cudaMalloc(&b, 600 * 1024), cudaErrorMemoryAllocation);
    EXPECT_EQ(b, nullptr);
    std::size_t free_bytes = 0, total = 0;
    EXPECT_EQ(cudaMemGetInfo(&free_bytes, &total), cudaSuccess);  // not sticky
    EXPECT_EQ(total, held + (std::size_t{1} << 20));
    // 1024 KiB less the 512 KiB array: the refused request was charged nothing.
    EXPECT_EQ(free_bytes, std::size_t{512} * 1024);
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&b, 600 * 1024), cudaSuccess);
    EXPECT_EQ(gpu_host::device_memory_in_use(0), held + std::size_t{600} * 1024);
    EXPECT_EQ(cudaFree(b), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaErrorInvalidDevicePointer);  // twice
    // Pinned memory has a limit of its own, set here in bytes, and a request one byte above it is
    // refused.
    gpu_host::set_pinned_memory_limit(100);
    void *pinned = nullptr;
    EXPECT_EQ(cudaHostAlloc(&pinned, 101, cudaHostAllocMapped), cudaErrorMemoryAllocation);
}

TEST_F(GpuHostRuntime, DevicesAndDriverState) {
    gpu_host::set_device_count(2);
    int count = 0, device = -1;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(cudaSetDevice(1), cudaSuccess);
    // The new thread never chose a device, so it reports 0 although this thread has just switched
    // to 1.
    std::thread([&] { cudaGetDevice(&device); }).join();
    EXPECT_EQ(device, 0);  // the current device belongs to the thread
    cudaGetDevice(&device);
    EXPECT_EQ(device, 1);
    float *p = device_floats(4);
    // Four floats are 16 bytes, charged to device 1 because that is the current device of the
    // allocating thread.
    EXPECT_EQ(gpu_host::device_memory_in_use(1), 16u);
    cudaFree(p);
    cudaDeviceProp prop;
    EXPECT_EQ(cudaGetDeviceProperties(&prop, 1), cudaSuccess);
    // The compute capability is 8.6, folded into one number. The next query uses index 2, the
    // first one out of range with two devices.
    EXPECT_EQ(prop.major * 10 + prop.minor, 86);
    EXPECT_EQ(cudaGetDeviceProperties(&prop, 2), cudaErrorInvalidDevice);

    // With no device the call returns an error and still writes the count, which was 2 before.
    gpu_host::set_device_count(0);
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
    EXPECT_EQ(count, 0);
    // One device is put back first, so the errors that follow can come only from the driver state
    // and not from a missing device.
    gpu_host::set_device_count(1);
    gpu_host::set_insufficient_driver(true);
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorInsufficientDriver);
    EXPECT_EQ(cudaMalloc(&p, 4), cudaErrorInsufficientDriver);
}

TEST_F(GpuHostRuntime, CopiesAreCheckedAgainstTheirKind) {
    float *dev = device_floats(8);
    float *pinned = nullptr;
    ASSERT_EQ(cudaHostAlloc(&pinned, 8 * sizeof(float), cudaHostAllocMapped), cudaSuccess);
    std::vector<float> host(8, 3.0f), back(8, 0.0f);
    // One copy with the status it must return. Sizes are in bytes, and the arrays hold 8 floats,
    // so 32 bytes is a whole array.
    struct Case {
        void *dst;
        const void *src;
        std::size_t bytes;
        cudaMemcpyKind kind;
        cudaError_t expect;
    };
    // The order of the rows matters: the accepted ones carry the 3.0 values from host to dev, on
    // to pinned and then to back, which is compared with host after the loop. A refused copy that
    // wrote anyway could break that chain. The row with dev + 1 and 32 bytes starts one float in
    // and so ends 4 bytes past the array.
    const Case cases[] = {
        {dev, host.data(), 32, cudaMemcpyHostToDevice, cudaSuccess},
        {host.data(), dev, 32, cudaMemcpyHostToDevice, cudaErrorInvalidValue},  // directions swapped
        {back.data(), dev, 36, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},  // past the end of the array
        {back.data(), dev + 1, 32, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
        {pinned, dev, 32, cudaMemcpyDeviceToDevice, cudaSuccess},  // pinned memory is a device side too
        {back.data(), pinned, 32, cudaMemcpyDefault, cudaSuccess},
        {host.data(), dev, 32, cudaMemcpyHostToHost, cudaErrorInvalidValue},
        {dev, host.data(), 0, cudaMemcpyDeviceToHost, cudaSuccess},  // nothing to copy
        {dev, nullptr, 4, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cudaMemcpy(c.dst, c.src, c.bytes, c.kind), c.expect) << c.kind << " " << c.bytes;
        (void)cudaGetLastError();
    }
    // The default kind: a host buffer that begins right where a device array ends (allocators without
    // chunk headers place them so) is host memory.
    EXPECT_TRUE(gpu_host::is_device_side(dev));
    EXPECT_TRUE(gpu_host::is_device_side(dev + 7));
    // The pinned block may happen to start exactly where dev ends. That address is then rightly a
    // device side, so the check is skipped.
    if (dev + 8 != pinned) {
        EXPECT_FALSE(gpu_host::is_device_side(dev + 8));
    }
    EXPECT_FALSE(gpu_host::is_device_side(host.data()));
    EXPECT_TRUE(gpu_host::is_device_side(pinned));
    EXPECT_EQ(back, host);
    EXPECT_EQ(cudaMemset(dev, 0, 32), cudaSuccess);
    // One byte more than the array holds. The copy below then finds zeros in back, which held 3.0
    // until then, so the accepted memset did its work.
    EXPECT_EQ(cudaMemset(dev, 0, 33), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(back.data(), dev, 32, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(back, std::vector<float>(8, 0.0f));
    void *mapped = nullptr;
    EXPECT_EQ(cudaHostGetDevicePointer(&mapped, pinned, 0), cudaSuccess);
    // The device address of pinned memory is the host address itself in this back end. An ordinary
    // device array is refused by the same query.
    EXPECT_EQ(mapped, pinned);
    EXPECT_EQ(cudaHostGetDevicePointer(&mapped, dev, 0), cudaErrorInvalidValue);
    // Each kind of memory has its own release call, and handing it to the other one is refused.
    // Both blocks stay allocated until the matching calls below.
    EXPECT_EQ(cudaFree(pinned), cudaErrorInvalidDevicePointer);
    EXPECT_EQ(cudaFreeHost(dev), cudaErrorInvalidValue);
    cudaFreeHost(pinned);
    cudaFree(dev);
}

TEST_F(GpuHostRuntime, CapturedWorkRunsOnlyWhenTheGraphIsLaunched) {
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    const int n = 1000;
    std::vector<float> zero(n, 0.0f), out(n);
    float *x = device_floats(n), *y = device_floats(n);
    cudaMemcpy(x, zero.data(), n * sizeof(float), cudaMemcpyHostToDevice);
    // The counter is compared as a difference, so kernels run earlier do not matter.
    unsigned long long before = gpu_host::kernels_run();
    // Starts as the opposite of the expected answer, so the query has to write it.
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusActive;
    EXPECT_EQ(cudaStreamIsCapturing(s, &status), cudaSuccess);
    EXPECT_EQ(status, cudaStreamCaptureStatusNone);
    ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
    EXPECT_EQ(cudaStreamIsCapturing(s, &status), cudaSuccess);
    EXPECT_EQ(status, cudaStreamCaptureStatusActive);
    // 1000 elements need (1000 + 511) / 512 = 2 blocks. The stream is capturing, so this launch
    // and the copy after it are only recorded.
    launch_kernel(add_one_kernel, dim3((n + 511) / 512), dim3(512), 0, s, x, n);
    EXPECT_EQ(cudaMemcpyAsync(y, x, n * sizeof(float), cudaMemcpyDeviceToDevice, s), cudaSuccess);
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(s, &graph), cudaSuccess);
    EXPECT_EQ(gpu_host::kernels_run(), before);
    // Reads x after the capture has ended, since a synchronous copy during a capture is refused
    // and spoils it. The zeros confirm that the recorded kernel has not touched the array.
    cudaMemcpy(out.data(), x, n * sizeof(float), cudaMemcpyDeviceToHost);
    EXPECT_EQ(out, zero);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    // Nothing resets x between launches, so replay 1 leaves 1.0, replay 2 leaves 2.0 and replay 3
    // leaves 3.0. The result is read from y, which holds these values only if the recorded copy
    // runs after the recorded kernel.
    for (int replay = 1; replay <= 3; ++replay) {
        ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
        cudaMemcpy(out.data(), y, n * sizeof(float), cudaMemcpyDeviceToHost);
        EXPECT_EQ(out, std::vector<float>(n, static_cast<float>(replay)));
    }
    cudaGraphExecDestroy(exec);
    cudaGraphDestroy(graph);
    cudaStreamDestroy(s);
    cudaFree(x);
    cudaFree(y);
}

TEST_F(GpuHostRuntime, CaptureRefusesDeviceWaitsAndTheLegacyStreamAndEndsAtAnError) {
    float *x = device_floats(4);
    std::vector<float> host(4, 0.0f);
    // One call made while a stream captures. It receives that stream and returns the status to
    // compare, and every row must also leave the capture invalidated.
    struct Case {
        const char *name;
        std::function<cudaError_t(cudaStream_t)> call;
        cudaError_t expect;
    };
    // x holds 4 floats, 16 bytes. The copy from x + 1 therefore reads 4 bytes too far, and the
    // memset of 17 bytes writes one too many.
    const Case cases[] = {
        {"device sync", [](cudaStream_t) { return cudaDeviceSynchronize(); }, cudaErrorStreamCaptureUnsupported},
        {"stream sync", [](cudaStream_t s) { return cudaStreamSynchronize(s); }, cudaErrorStreamCaptureUnsupported},
        {"legacy launch",
         [x](cudaStream_t) {
             // A launch returns no status, so the error is fetched from the thread's last error.
             // The null stream is the legacy default stream, not the capturing one.
             launch_kernel(add_one_kernel, dim3(1), dim3(4), 0, nullptr, x, 4);
             return cudaGetLastError();
         },
         cudaErrorStreamCaptureImplicit},
        {"synchronous copy",
         [&](cudaStream_t) { return cudaMemcpy(x, host.data(), 16, cudaMemcpyHostToDevice); },
         cudaErrorStreamCaptureImplicit},
        {"copy from pageable memory",
         [&](cudaStream_t s) { return cudaMemcpyAsync(x, host.data(), 16, cudaMemcpyHostToDevice, s); },
         cudaErrorStreamCaptureUnsupported},
        {"allocation",
         [](cudaStream_t) {
             void *p = nullptr;
             return cudaMalloc(&p, 16);
         },
         cudaErrorStreamCaptureUnsupported},
        {"freeing", [x](cudaStream_t) { return cudaFree(x); }, cudaErrorStreamCaptureUnsupported},
        // An error in the capturing stream spoils the capture too.
        {"bad launch configuration",
         [x](cudaStream_t s) {
             // 2048 threads in one block is above the limit of 1024, so the launch itself is
             // refused.
             launch_kernel(add_one_kernel, dim3(1), dim3(2048), 0, s, x, 4);
             return cudaGetLastError();
         },
         cudaErrorInvalidConfiguration},
        {"copy past the end of an array",
         [x](cudaStream_t s) { return cudaMemcpyAsync(x, x + 1, 16, cudaMemcpyDeviceToDevice, s); },
         cudaErrorInvalidValue},
        {"memset past the end of an array", [x](cudaStream_t s) { return cudaMemsetAsync(x, 0, 17, s); },
         cudaErrorInvalidValue},
    };
    for (const Case &c : cases) {
        // Each case gets its own stream and capture, because the call under test ruins the capture
        // it runs in.
        cudaStream_t s = nullptr;
        cudaStreamCreate(&s);
        ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
        EXPECT_EQ(c.call(s), c.expect) << c.name;
        // A non-null start value shows that ending a spoiled capture writes null.
        cudaGraph_t graph = reinterpret_cast<cudaGraph_t>(0x1);
        EXPECT_EQ(cudaStreamEndCapture(s, &graph), cudaErrorStreamCaptureInvalidated) << c.name;
        EXPECT_EQ(graph, nullptr);
        (void)cudaGetLastError();
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.name;  // the failure is over with the capture
        cudaStreamDestroy(s);
    }
    cudaFree(x);
}

// A graph replayed after an array it recorded was freed faults as a GPU would (an illegal address, sticky),
// instead of touching freed host memory.
TEST_F(GpuHostRuntime, ReplayAfterFreeingARecordedArrayFaults) {
    cublasHandle_t h = nullptr;
    ASSERT_EQ(cublasCreate(&h), CUBLAS_STATUS_SUCCESS);
    // Static storage lets the sgemm lambda below use it without capturing it, and keeps its
    // address valid for as long as the recorded call could need it.
    static const float one = 1;
    struct Case {
        const char *name;
        // Records a single operation on the two arrays, x before y. Both are 16 floats, so 64
        // bytes or a 4 by 4 matrix covers one exactly.
        std::function<void(cudaStream_t, float *, float *)> record;
        // True frees x and false frees y. The freed one must be an array that the operation uses,
        // or no fault would follow.
        bool free_first;  // which of the two arrays goes before the replay
    };
    const Case cases[] = {
        {"copy destination",
         [](cudaStream_t s, float *x, float *y) { cudaMemcpyAsync(x, y, 64, cudaMemcpyDeviceToDevice, s); }, true},
        {"copy source", [](cudaStream_t s, float *x, float *y) { cudaMemcpyAsync(x, y, 64, cudaMemcpyDeviceToDevice, s); },
         false},
        {"memset", [](cudaStream_t s, float *x, float *) { cudaMemsetAsync(x, 0, 64, s); }, true},
        {"kernel argument",
         [](cudaStream_t s, float *x, float *) { launch_kernel(add_one_kernel, dim3(1), dim3(16), 0, s, x, 16); }, true},
        {"sgemm result",
         [h](cudaStream_t s, float *x, float *y) {
             // cuBLAS works on the stream set in its handle, so without this the multiply would
             // not be recorded in the capturing stream.
             cublasSetStream(h, s);
             cublasSgemm(h, CUBLAS_OP_N, CUBLAS_OP_N, 4, 4, 4, &one, y, 4, y, 4, &one, x, 4);
         },
         true},
    };
    for (const Case &c : cases) {
        cudaStream_t s = nullptr;
        cudaStreamCreate(&s);
        float *x = device_floats(16), *y = device_floats(16);
        cudaMemset(x, 0, 64);
        cudaMemset(y, 0, 64);
        ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
        c.record(s, x, y);
        cudaGraph_t graph = nullptr;
        ASSERT_EQ(cudaStreamEndCapture(s, &graph), cudaSuccess) << c.name;
        cudaGraphExec_t exec = nullptr;
        ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
        // This first launch shows that the graph itself works, so the later fault can be put down
        // to the freed array alone.
        ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess) << c.name;  // while the arrays live: fine
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.name;
        cudaFree(c.free_first ? x : y);
        EXPECT_EQ(cudaGraphLaunch(exec, s), cudaSuccess) << c.name;  // the fault comes when the work runs
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress) << c.name;
        // Clears the sticky error. Otherwise the free of the remaining array would be refused and
        // the next case would start in the failed state.
        cudaDeviceReset();
        cudaFree(c.free_first ? y : x);
        cudaGraphExecDestroy(exec);
        cudaGraphDestroy(graph);
        cudaStreamDestroy(s);
    }
    cublasDestroy(h);
}

TEST_F(GpuHostRuntime, ReplayStopsAtTheFirstFault) {
    cudaStream_t s = nullptr;
    cudaStreamCreate(&s);
    // Two separate arrays, one for each recorded kernel. The kernel on victim is recorded first,
    // so its fault comes before the one on later is reached.
    float *victim = device_floats(16), *later = device_floats(16);
    cudaMemset(later, 0, 64);
    ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
    launch_kernel(add_one_kernel, dim3(1), dim3(16), 0, s, victim, 16);
    launch_kernel(add_one_kernel, dim3(1), dim3(16), 0, s, later, 16);
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(s, &graph), cudaSuccess);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    cudaFree(victim);
    cudaGraphLaunch(exec, s);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorIllegalAddress);
    // The sticky error has to go before the copy below can work. The contents of later survive the
    // reset, which is what makes the check possible.
    cudaDeviceReset();
    std::vector<float> out(16);
    cudaMemcpy(out.data(), later, 64, cudaMemcpyDeviceToHost);
    EXPECT_EQ(out, std::vector<float>(16, 0.0f));  // the node after the fault did not run
    cudaGraphExecDestroy(exec);
    cudaGraphDestroy(graph);
    cudaStreamDestroy(s);
    cudaFree(later);
}

// Which threads a capture forbids allocation: the global mode every thread, the thread-local mode only the
// capturing one, the relaxed mode none.
TEST_F(GpuHostRuntime, CaptureModeDecidesWhoMayAllocate) {
    // A capture mode with the result of cudaMalloc on the capturing thread and on another one.
    struct Case {
        cudaStreamCaptureMode mode;
        cudaError_t same_thread, other_thread;
    };
    const Case cases[] = {
        {cudaStreamCaptureModeGlobal, cudaErrorStreamCaptureUnsupported, cudaErrorStreamCaptureUnsupported},
        {cudaStreamCaptureModeThreadLocal, cudaErrorStreamCaptureUnsupported, cudaSuccess},
        {cudaStreamCaptureModeRelaxed, cudaSuccess, cudaSuccess},
    };
    for (const Case &c : cases) {
        cudaStream_t s = nullptr;
        cudaStreamCreate(&s);
        ASSERT_EQ(cudaStreamBeginCapture(s, c.mode), cudaSuccess);
        void *other = nullptr;
        cudaError_t other_result = cudaErrorUnknown;
        // Joined before this thread allocates, so the two calls never overlap and other_result is
        // complete when it is read.
        std::thread([&] { other_result = cudaMalloc(&other, 16); }).join();
        void *mine = nullptr;
        EXPECT_EQ(cudaMalloc(&mine, 16), c.same_thread) << c.mode;
        EXPECT_EQ(other_result, c.other_thread) << c.mode;
        cudaGraph_t graph = nullptr;
        // A single refused allocation spoils the capture. In the thread-local mode the other
        // thread succeeds but this one is refused, so of the three modes only the relaxed one
        // yields a graph.
        bool allowed = c.same_thread == cudaSuccess && c.other_thread == cudaSuccess;
        EXPECT_EQ(cudaStreamEndCapture(s, &graph), allowed ? cudaSuccess : cudaErrorStreamCaptureInvalidated) << c.mode;
        (void)cudaGetLastError();
        cudaGraphDestroy(graph);
        // A refused allocation leaves its pointer null, and freeing null does nothing, so no case
        // distinction is needed.
        cudaFree(mine);
        cudaFree(other);
        cudaStreamDestroy(s);
    }
}

TEST_F(GpuHostRuntime, EventWaitBringsAnotherStreamIntoTheCapture) {
    // Only stream a begins a capture. Stream b is drawn in when it waits for an event recorded in
    // a.
    cudaStream_t a = nullptr, b = nullptr;
    cudaStreamCreate(&a);
    cudaStreamCreateWithFlags(&b, cudaStreamNonBlocking);
    cudaEvent_t fork = nullptr, join = nullptr;
    ASSERT_EQ(cudaEventCreateWithFlags(&fork, cudaEventDisableTiming), cudaSuccess);
    ASSERT_EQ(cudaEventCreateWithFlags(&join, cudaEventDisableTiming), cudaSuccess);
    float *x = device_floats(1);
    cudaMemset(x, 0, 4);
    ASSERT_EQ(cudaStreamBeginCapture(a, cudaStreamCaptureModeGlobal), cudaSuccess);
    EXPECT_EQ(cudaEventRecord(fork, a), cudaSuccess);
    EXPECT_EQ(cudaStreamWaitEvent(b, fork, 0), cudaSuccess);
    // Runs in b, which by now belongs to the capture, so the kernel is recorded and x stays 0 for
    // the moment.
    launch_kernel(add_one_kernel, dim3(1), dim3(1), 0, b, x, 1);
    // The way back: a waits for this event, which ties the work of b into a before the capture
    // ends.
    EXPECT_EQ(cudaEventRecord(join, b), cudaSuccess);
    EXPECT_EQ(cudaStreamWaitEvent(a, join, 0), cudaSuccess);
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
    cudaStreamIsCapturing(b, &status);
    EXPECT_EQ(status, cudaStreamCaptureStatusActive);
    cudaGraph_t graph = nullptr;
    // The refused call must leave the capture intact, since the next line ends it properly through
    // a.
    EXPECT_EQ(cudaStreamEndCapture(b, &graph), cudaErrorStreamCaptureUnmatched);  // only the origin ends it
    ASSERT_EQ(cudaStreamEndCapture(a, &graph), cudaSuccess);
    // Ending the capture through a releases b as well.
    cudaStreamIsCapturing(b, &status);
    EXPECT_EQ(status, cudaStreamCaptureStatusNone);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    cudaGraphLaunch(exec, a);
    float v = 0;
    // x started at 0 and the graph ran once, so 1.0 shows that the kernel recorded through b is
    // part of the graph launched in a.
    cudaMemcpy(&v, x, 4, cudaMemcpyDeviceToHost);
    EXPECT_EQ(v, 1.0f);
    EXPECT_EQ(cudaEventDestroy(fork), cudaSuccess);
    // A destroyed handle is recognised and refused. The same is checked for stream b below.
    EXPECT_EQ(cudaEventDestroy(fork), cudaErrorInvalidResourceHandle);
    cudaEventDestroy(join);
    cudaGraphExecDestroy(exec);
    cudaGraphDestroy(graph);
    cudaStreamDestroy(a);
    EXPECT_EQ(cudaStreamDestroy(b), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(b), cudaErrorInvalidResourceHandle);
    cudaFree(x);
}

TEST_F(GpuHostRuntime, CallsAreCounted) {
    // Calls made before this point, including those of the fixture, drop out because only the
    // difference is checked.
    unsigned long long before = gpu_host::runtime_calls();
    int version = 0, device = 0;
    cudaRuntimeGetVersion(&version);
    cudaGetDevice(&device);
    (void)cudaGetLastError();  // error queries are not counted
    EXPECT_EQ(gpu_host::runtime_calls() - before, 2u);
}

TEST_F(GpuHostRuntime, InjectedFailureHitsTheNamedCallOnce) {
    // The last argument is the number of matching calls to let through first. With 1, the first
    // allocation succeeds, the second fails and the third succeeds again, so b is never allocated
    // and needs no free.
    gpu_host::inject_error("cudaMalloc", cudaErrorMemoryAllocation, 1);
    void *a = nullptr, *b = nullptr, *c = nullptr;
    EXPECT_EQ(cudaMalloc(&a, 4), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&b, 4), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&c, 4), cudaSuccess);
    cudaFree(a);
    cudaFree(c);
}

// ---- cuBLAS: column-major, against a plain reference on integers (exact).
void reference_sgemm(bool ta, bool tb, int m, int n, int k, float alpha, const std::vector<float> &A, int lda,
                     const std::vector<float> &B, int ldb, float beta, std::vector<float> &C, int ldc) {
    // Computes C = alpha * op(A) * op(B) + beta * C. Only the first m rows of each column are
    // written, so the padding up to ldc keeps its old values, and comparing whole buffers also
    // catches stray writes there.
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < m; ++i) {
            float sum = 0;
            // Element (i, l) of op(A) sits at i + l * lda, or at l + i * lda when A is transposed;
            // B follows the same pattern with l and j.
            for (int l = 0; l < k; ++l)
                sum += (ta ? A[l + i * lda] : A[i + l * lda]) * (tb ? B[j + l * ldb] : B[l + j * ldb]);
            C[i + j * ldc] = alpha * sum + beta * C[i + j * ldc];
        }
}

// Allocates and fills a device copy that the caller must free. The copy is synchronous, so the
// vector may change or go away afterwards. Neither status is checked, so a failure shows only in
// the caller's results.
template <typename T>
T *to_device(const std::vector<T> &v) {
    T *p = nullptr;
    cudaMalloc(&p, v.size() * sizeof(T));
    cudaMemcpy(p, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice);
    return p;
}

TEST_F(GpuHostRuntime, SgemmIsColumnMajorForAllTransposePairs) {
    cublasHandle_t h = nullptr;
    ASSERT_EQ(cublasCreate(&h), CUBLAS_STATUS_SUCCESS);
    // The leading dimension is larger than m, n and k, which leaves padding in every column and
    // exposes code that mixes it up with a size. Seven columns are enough for A and B in either
    // orientation.
    const int m = 5, n = 4, k = 3, ld = 7;
    std::vector<float> A(ld * 7), B(ld * 7), C0(ld * n);
    // Small integers keep float arithmetic exact: A lies in -2..2, B in -3..3 and C in 0..2, so no
    // result exceeds 2 * (3 * 2 * 3) + 3 * 2 = 42 in size. That is why the results can be compared
    // without a tolerance.
    for (std::size_t i = 0; i < A.size(); ++i) A[i] = static_cast<float>(static_cast<int>(i % 5) - 2);
    for (std::size_t i = 0; i < B.size(); ++i) B[i] = static_cast<float>(static_cast<int>(i % 7) - 3);
    for (std::size_t i = 0; i < C0.size(); ++i) C0[i] = static_cast<float>(i % 3);
    float *dA = to_device(A), *dB = to_device(B), *dC = to_device(C0);
    for (int ta = 0; ta < 2; ++ta)
        for (int tb = 0; tb < 2; ++tb) {
            // The multiply overwrites C and beta is not zero, so each pass needs the starting
            // values again.
            cudaMemcpy(dC, C0.data(), C0.size() * 4, cudaMemcpyHostToDevice);
            float alpha = 2, beta = 3;
            ASSERT_EQ(cublasSgemm(h, ta ? CUBLAS_OP_T : CUBLAS_OP_N, tb ? CUBLAS_OP_T : CUBLAS_OP_N, m, n, k, &alpha, dA,
                                  ld, dB, ld, &beta, dC, ld),
                      CUBLAS_STATUS_SUCCESS);
            std::vector<float> expect = C0, got(C0.size());
            reference_sgemm(ta, tb, m, n, k, alpha, A, ld, B, ld, beta, expect, ld);
            cudaMemcpy(got.data(), dC, got.size() * 4, cudaMemcpyDeviceToHost);
            EXPECT_EQ(got, expect) << "ta " << ta << " tb " << tb;
        }
    // beta 0 writes C without reading it: NaN there does not survive.
    std::vector<float> nan_c(ld * n, NAN);
    cudaMemcpy(dC, nan_c.data(), nan_c.size() * 4, cudaMemcpyHostToDevice);
    float one = 1, zero = 0;
    ASSERT_EQ(cublasSgemm(h, CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, &one, dA, ld, dB, ld, &zero, dC, ld), CUBLAS_STATUS_SUCCESS);
    std::vector<float> got(nan_c.size());
    cudaMemcpy(got.data(), dC, got.size() * 4, cudaMemcpyDeviceToHost);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < m; ++i) EXPECT_FALSE(std::isnan(got[i + j * ld]));
    // Index m is row 5 of column 0, the first padding element, and must still hold its NaN.
    EXPECT_TRUE(std::isnan(got[m]));  // rows beyond m are not touched
    cublasDestroy(h);
    cudaFree(dA);
    cudaFree(dB);
    cudaFree(dC);
}

// The row-major multiply through cuBLAS, as the system calls it (operands swapped), gives the host GEMM's
// values bit for bit.
TEST_F(GpuHostRuntime, SgemmOnRowMajorOperandsEqualsTheHostGemm) {
    cublasHandle_t h = nullptr;
    cublasCreate(&h);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // Three different sizes, so that a swapped dimension cannot go unnoticed.
    const int M = 37, N = 29, K = 43;
    for (int TA = 0; TA < 2; ++TA)
        for (int TB = 0; TB < 2; ++TB)
            for (float BETA : {1.0f, 0.5f}) {
                // In row-major storage the leading dimension is the row length. A is M by K and
                // has rows of K; stored transposed it is K by M and has rows of M. B works the
                // same way with K and N.
                int lda = TA ? M : K, ldb = TB ? K : N, ldc = N;
                std::vector<float> A(static_cast<std::size_t>(M) * K), B(static_cast<std::size_t>(K) * N),
                    C(static_cast<std::size_t>(M) * N);
                for (float &v : A) v = dist(rng);
                for (float &v : B) v = dist(rng);
                for (float &v : C) v = dist(rng);
                float *dA = to_device(A), *dB = to_device(B), *dC = to_device(C);
                float ALPHA = 0.75f;
                // A row-major C of M by N is, read by columns, its transpose of N by M, and the
                // transpose of A * B is the transpose of B times that of A. So B goes first, each
                // flag stays with its matrix, and N and M trade places while the leading
                // dimensions stay as they are.
                ASSERT_EQ(cublasSgemm(h, TB ? CUBLAS_OP_T : CUBLAS_OP_N, TA ? CUBLAS_OP_T : CUBLAS_OP_N, N, M, K, &ALPHA,
                                      dB, ldb, dA, lda, &BETA, dC, ldc),
                          CUBLAS_STATUS_SUCCESS);
                std::vector<float> got(C.size());
                cudaMemcpy(got.data(), dC, got.size() * 4, cudaMemcpyDeviceToHost);
                // Writes its result over the host C, which must happen after the device received
                // its copy of the starting values. C then serves as the expected result.
                gemm_cpu(TA, TB, M, N, K, ALPHA, A.data(), lda, B.data(), ldb, BETA, C.data(), ldc);
                // There is no tolerance although the inputs are random fractions, so a change in
                // the order of additions or in rounding on either side can fail this test.
                EXPECT_EQ(got, C) << TA << TB << " beta " << BETA;
                cudaFree(dA);
                cudaFree(dB);
                cudaFree(dC);
            }
    cublasDestroy(h);
}

TEST_F(GpuHostRuntime, SgemmChecksItsArguments) {
    cublasHandle_t h = nullptr;
    cublasCreate(&h);
    // Shared by all cases: A starts at 0, B at 16 and C at 32. The largest accepted case needs 4 *
    // 2 = 8 floats for each matrix.
    float *d = device_floats(64);
    float one = 1;
    struct Case {
        cublasOperation_t ta, tb;
        int m, n, k, lda, ldb, ldc;
        cublasStatus_t expect;
    };
    // A leading dimension must be at least the number of stored rows and at least 1, so the case
    // with m = 0 passes with lda and ldc of 1. It is an empty multiply and not an error.
    const Case cases[] = {
        {CUBLAS_OP_N, CUBLAS_OP_N, -1, 2, 2, 2, 2, 2, CUBLAS_STATUS_INVALID_VALUE},
        {CUBLAS_OP_N, CUBLAS_OP_N, 4, 2, 2, 3, 2, 4, CUBLAS_STATUS_INVALID_VALUE},  // lda < m
        {CUBLAS_OP_T, CUBLAS_OP_N, 4, 2, 3, 2, 3, 4, CUBLAS_STATUS_INVALID_VALUE},  // lda < k when transposed
        {CUBLAS_OP_N, CUBLAS_OP_T, 2, 4, 2, 2, 3, 2, CUBLAS_STATUS_INVALID_VALUE},  // ldb < n when transposed
        {CUBLAS_OP_N, CUBLAS_OP_N, 4, 2, 2, 4, 2, 3, CUBLAS_STATUS_INVALID_VALUE},  // ldc < m
        {static_cast<cublasOperation_t>(7), CUBLAS_OP_N, 2, 2, 2, 2, 2, 2, CUBLAS_STATUS_INVALID_VALUE},
        {CUBLAS_OP_N, CUBLAS_OP_N, 0, 2, 2, 1, 2, 1, CUBLAS_STATUS_SUCCESS},
        {CUBLAS_OP_N, CUBLAS_OP_N, 4, 2, 2, 4, 2, 4, CUBLAS_STATUS_SUCCESS},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cublasSgemm(h, c.ta, c.tb, c.m, c.n, c.k, &one, d, c.lda, d + 16, c.ldb, &one, d + 32, c.ldc), c.expect)
            << c.m << " " << c.lda << " " << c.ldb << " " << c.ldc;
    EXPECT_EQ(cublasSgemm(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, 1, 1, 1, &one, d, 1, d, 1, &one, d, 1),
              CUBLAS_STATUS_NOT_INITIALIZED);
    EXPECT_STREQ(cublasGetStatusString(CUBLAS_STATUS_INVALID_VALUE), "CUBLAS_STATUS_INVALID_VALUE");
    // The sizes are valid here but the result points to host memory. So the argument check passes,
    // the execution fails, and the device is left with a sticky illegal address error.
    std::vector<float> host(4);
    EXPECT_EQ(cublasSgemm(h, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &one, d, 2, d, 2, &one, host.data(), 2),
              CUBLAS_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    cublasDestroy(h);
    cudaDeviceReset();  // the sticky error would refuse the free
    // Success here also shows that the allocation outlived the device reset.
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(GpuHostRuntime, UniformNumbersAreSeededAndInTheOpenClosedUnitInterval) {
    const std::size_t n = 100000;
    float *d = device_floats(n);
    // Builds a new generator for each draw, so the sequence depends on the seed alone and not on
    // numbers drawn earlier. All draws share the device buffer d, which is copied out before the
    // next one overwrites it.
    auto draw = [&](unsigned long long seed) {
        curandGenerator_t g = nullptr;
        EXPECT_EQ(curandCreateGenerator(&g, CURAND_RNG_PSEUDO_DEFAULT), CURAND_STATUS_SUCCESS);
        curandSetPseudoRandomGeneratorSeed(g, seed);
        EXPECT_EQ(curandGenerateUniform(g, d, n), CURAND_STATUS_SUCCESS);
        curandDestroyGenerator(g);
        std::vector<float> v(n);
        cudaMemcpy(v.data(), d, n * 4, cudaMemcpyDeviceToHost);
        return v;
    };
    std::vector<float> a = draw(7), b = draw(7), c = draw(8);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // Summed in double, so that rounding over 100000 additions does not disturb the mean.
    double sum = 0;
    for (float v : a) {
        // Zero is excluded and one is allowed, so code that takes the logarithm of a number gets a
        // finite value.
        ASSERT_GT(v, 0.0f);
        ASSERT_LE(v, 1.0f);
        sum += v;
    }
    // The mean of 100000 uniform numbers has a standard deviation of about 0.29 / 316 = 0.0009, so
    // 0.01 leaves ample room. The fixed seed makes the outcome repeatable as well.
    EXPECT_NEAR(sum / n, 0.5, 0.01);
    cudaFree(d);
}

TEST_F(GpuHostRuntime, DriverContextFollowsTheDevice) {
    gpu_host::set_device_count(2);
    // Each device has its own driver context, and the query returns that of the thread's current
    // device: c0 is taken on device 0 and c1 after the switch to device 1.
    CUcontext c0 = nullptr, c1 = nullptr;
    EXPECT_EQ(cuCtxGetCurrent(&c0), CUDA_SUCCESS);
    cudaSetDevice(1);
    EXPECT_EQ(cuCtxGetCurrent(&c1), CUDA_SUCCESS);
    EXPECT_NE(c0, nullptr);
    EXPECT_NE(c0, c1);
    gpu_host::fail_context_query(true);
    EXPECT_NE(cuCtxGetCurrent(&c1), CUDA_SUCCESS);
    // c1 held a valid context from the query above, so null here shows that a failing query clears
    // its output.
    EXPECT_EQ(c1, nullptr);
    gpu_host::fail_context_query(false);
}

}  // namespace qxt_gpu_test_gpu_host_runtime
}  // namespace
#endif
