// CUDA runtime support.
#include "gpu/quil_cuda.h"

#include "math/blas.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#if defined(QX_GPU_CUDA)
#include <dlfcn.h>
#endif

// A CUDA build starts on device 0. The host back end emulates devices for testing the GPU paths, far slower than
// the CPU path: a process there starts on the CPU and runs on an emulated device only when asked.
#if defined(QX_GPU_CUDA)
constexpr int kDefaultDevice = 0;
#else
constexpr int kDefaultDevice = -1;
#endif
std::atomic<int> current_gpu_index{kDefaultDevice};

extern "C" int cuda_default_device() { return kDefaultDevice; }
std::atomic<int> cuda_debug_sync{0};

namespace {

// Per-device handles. A handle, once published, never changes except the stream (replaced by switch_stream);
// creation happens under the lock, reads of published handles need none.
struct DeviceSlot {
    std::atomic<cudaStream_t> stream{nullptr};
    std::atomic<bool> stream_made{false};
    std::atomic<cublasHandle_t> blas{nullptr};
    std::atomic<curandGenerator_t> generator{nullptr};
};
std::mutex tables_mutex;
DeviceSlot slots[QX_MAX_GPUS];
cudaStream_t switch_streams[QX_SWITCH_STREAMS];
bool switch_made[QX_SWITCH_STREAMS];

std::mutex events_mutex;
cudaEvent_t events[QX_MAX_EVENTS];
int event_count = 0;

constexpr std::size_t pinned_block_size = 1073741824;  // 1 GiB
std::mutex pinned_mutex;
struct PinnedPool {
    bool exists = false;
    std::vector<char *> blocks;
    std::size_t current = 0;
    std::size_t fill = 0;
    std::vector<void *> bypass;  // arrays too large for a block, freed with the pool
} pool;

DeviceSlot &slot_of_current_device() {
    int d = cuda_get_device();
    if (d < 0 || d >= QX_MAX_GPUS) {
        char message[96];
        std::snprintf(message, sizeof message, "CUDA device %d is beyond the %d devices this build supports", d,
                      QX_MAX_GPUS);
        QX_FATAL(message);
    }
    return slots[d];
}

void check_stream_number(int i, const char *func) {
    if (i >= 0 && i < QX_SWITCH_STREAMS) return;
    char message[96];
    std::snprintf(message, sizeof message, "stream number %d is outside 0..%d", i, QX_SWITCH_STREAMS - 1);
    fatal_error(message, QX_FILE, func, __LINE__);
}

// The stream a check would wait for is capturing: waiting for the device would break the capture, so the
// wait is left to the check after the capture ends.
bool current_stream_captures() {
    int d = 0;
    if (cudaGetDevice(&d) != cudaSuccess || d < 0 || d >= QX_MAX_GPUS) return false;
    if (!slots[d].stream_made.load()) return false;
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
    if (cudaStreamIsCapturing(slots[d].stream.load(), &status) != cudaSuccess) return false;
    return status != cudaStreamCaptureStatusNone;
}

cudaError_t wait_for_device() { return current_stream_captures() ? cudaSuccess : cudaDeviceSynchronize(); }

// One character from standard input before a fatal exit, so that a console window stays readable; never
// blocks a process whose input is not a terminal.
void wait_for_key() {
    if (isatty(STDIN_FILENO)) (void)std::getchar();
}

cudaStream_t switch_stream_handle(int i) {
    std::lock_guard<std::mutex> lock(tables_mutex);
    if (!switch_made[i]) {
        CHECK_CUDA(cudaStreamCreateWithFlags(&switch_streams[i], cudaStreamNonBlocking));
        std::printf(" Create stream %d \n", i);
        switch_made[i] = true;
    }
    return switch_streams[i];
}

}  // namespace

// ---- Status checks.

void check_error(cudaError_t status) {
    cudaError_t last = cudaGetLastError();
    const char *prefix = nullptr;
    cudaError_t shown = cudaSuccess;
    if (status != cudaSuccess) {
        prefix = "CUDA Error";
        shown = status;
    } else if (last != cudaSuccess) {
        prefix = "CUDA Error Prev";
        shown = last;
    } else {
        return;
    }
    const char *text = cudaGetErrorString(shown);
    std::printf("\n %s: %s\n", prefix, text);
    std::fflush(stdout);
    char message[256];
    std::snprintf(message, sizeof message, "%s: %s", prefix, text);
    wait_for_key();
    fatal_error(message, QX_FILE, "check_error", __LINE__);
}

void check_cuda_status(cudaError_t status, const char *file, const char *func, int line, const char *build_time) {
    if (status != cudaSuccess) {
        std::printf("CUDA status Error: file: %s : %s() : line: %d : build time: %s \n", file, func, line, build_time);
        check_error(status);
    }
    cuda_debug_sync.store(1);
    if (cuda_debug_sync.load()) {
        status = wait_for_device();
        if (status != cudaSuccess)
            std::printf("CUDA status = cudaDeviceSynchronize() Error: file: %s : %s() : line: %d : build time: %s \n",
                        file, func, line, build_time);
    }
    check_error(status);
}

void check_cublas_error(cublasStatus_t status) {
    (void)wait_for_device();
    if (cuda_debug_sync.load()) (void)wait_for_device();
    if (status == CUBLAS_STATUS_SUCCESS) return;
    std::printf("cuBLAS Error\n");
    std::fflush(stdout);
    // A failed cuBLAS call leaves its result unwritten: going on would compute with garbage.
    char message[256];
    std::snprintf(message, sizeof message, "cuBLAS Error: %s", cublasGetStatusString(status));
    fatal_error(message, QX_FILE, "check_cublas_error", __LINE__);
}

void check_cublas_status(cublasStatus_t status, const char *file, const char *func, int line, const char *build_time) {
    if (status != CUBLAS_STATUS_SUCCESS)
        std::printf("\n cuBLAS status Error in: file: %s : %s() : line: %d : build time: %s \n", file, func, line,
                    build_time);
    cuda_debug_sync.store(1);
    if (wait_for_device() != cudaSuccess)
        std::printf("\n cudaError_t status = cudaDeviceSynchronize() Error in: file: %s : %s() : line: %d : build "
                    "time: %s \n",
                    file, func, line, build_time);
    check_cublas_error(status);
}

// ---- Launch geometry.

dim3 cuda_grid_dims(std::size_t n) {
    std::size_t k = (n - 1) / BLOCK + 1;
    std::size_t x = k;
    std::size_t y = 1;
    if (k > 65535) {
        x = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(k))));
        y = (n - 1) / (x * BLOCK) + 1;
    }
    return dim3(static_cast<unsigned>(static_cast<int>(x)), static_cast<unsigned>(static_cast<int>(y)), 1);
}

int cuda_block_count(int n, int block) { return n / block + (n % block > 0 ? 1 : 0); }

// ---- Devices.

extern "C" void cuda_set_device(int n) {
    if (n < 0 || n >= QX_MAX_GPUS) {
        char message[96];
        std::snprintf(message, sizeof message, "CUDA device %d is outside 0..%d", n, QX_MAX_GPUS - 1);
        QX_FATAL(message);
    }
    current_gpu_index.store(n);
    CHECK_CUDA(cudaSetDevice(n));
}

int cuda_get_device() {
    int n = 0;
    CHECK_CUDA(cudaGetDevice(&n));
    return n;
}

extern "C" void *cuda_get_context() {
    CUcontext context = nullptr;
    bool ok = false;
#if defined(QX_GPU_CUDA)
    // The driver library is looked up, not linked, so that the library loads where no driver is installed.
    using query_t = int (*)(CUcontext *);
    static query_t query = [] {
        void *driver = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
        return driver ? reinterpret_cast<query_t>(dlsym(driver, "cuCtxGetCurrent")) : nullptr;
    }();
    ok = query && query(&context) == 0;
#else
    ok = cuCtxGetCurrent(&context) == CUDA_SUCCESS;
#endif
    if (!ok) {
        std::fprintf(stderr, " Error: cuCtxGetCurrent() is failed \n");
        return nullptr;
    }
    return context;
}

int get_gpu_compute_capability(int device, char *name, std::size_t name_size) {
    cudaDeviceProp prop;
    CHECK_CUDA(cudaGetDeviceProperties(&prop, device));
    if (name && name_size > 0) std::snprintf(name, name_size, "%s", prop.name);
    return prop.major * 100 + prop.minor * 10;
}

int cuda_usable_device_count() {
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
        (void)cudaGetLastError();
        return 0;
    }
    return count;
}

void show_cuda_cudnn_info() {
    // Only information is shown here: a machine without a usable GPU (no device, or a driver older than the
    // runtime) has a GPU count of 0, and the queries are not checked, since a check would wait for a device.
    int runtime_version = 0, driver_version = 0, count = 0;
    cudaError_t count_status = cudaGetDeviceCount(&count);
    bool usable = count_status != cudaErrorNoDevice && count_status != cudaErrorInsufficientDriver;
    if (usable) CHECK_CUDA(count_status);
    cudaError_t status = cudaRuntimeGetVersion(&runtime_version);
    if (usable) CHECK_CUDA(status);
    status = cudaDriverGetVersion(&driver_version);
    if (usable) CHECK_CUDA(status);
    if (!usable) {
        (void)cudaGetLastError();
        count = 0;
    }
    std::fprintf(stderr, " CUDA-version: %d (%d)", runtime_version, driver_version);
    if (driver_version < runtime_version) std::fprintf(stderr, "\n Warning: CUDA-version is higher than Driver-version! \n");
    std::fprintf(stderr, ", GPU count: %d ", count);
    std::fprintf(stderr, " \n");
}

namespace {
bool command_sees_devices() {
#if defined(QX_GPU_CUDA)
    return true;
#else
    const char *emulated = std::getenv("QX_EMULATED_GPUS");
    return emulated && std::strcmp(emulated, "1") == 0;
#endif
}
}  // namespace

int cuda_command_device_count() { return command_sees_devices() ? cuda_usable_device_count() : 0; }

void show_command_device_info() {
    if (command_sees_devices()) show_cuda_cudnn_info();
    else std::fprintf(stderr, " No CUDA device: a build without CUDA runs on the CPU \n");
}

// ---- Streams, handles and random numbers.

cudaStream_t get_cuda_stream() {
    DeviceSlot &slot = slot_of_current_device();
    if (slot.stream_made.load()) return slot.stream.load();
    std::lock_guard<std::mutex> lock(tables_mutex);
    if (slot.stream_made.load()) return slot.stream.load();
    std::printf("Create CUDA-stream - %d \n", cuda_get_device());
    cudaStream_t stream = nullptr;
    cudaError_t status = cudaStreamCreate(&stream);
    if (status != cudaSuccess) {
        std::printf(" cudaStreamCreate error: %d \n", static_cast<int>(status));
        std::printf("CUDA Error: %s\n", cudaGetErrorString(status));
        (void)cudaGetLastError();
        CHECK_CUDA(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
    }
    slot.stream.store(stream);
    slot.stream_made.store(true);
    return stream;
}

cudaStream_t switch_stream(int i) {
    check_stream_number(i, __func__);
    cudaStream_t stream = switch_stream_handle(i);
    DeviceSlot &slot = slot_of_current_device();
    std::lock_guard<std::mutex> lock(tables_mutex);
    slot.stream.store(stream);
    slot.stream_made.store(true);
    return stream;
}

void wait_stream(int i) {
    check_stream_number(i, __func__);
    cudaStream_t source = switch_stream_handle(i);
    cudaStream_t target = get_cuda_stream();
    std::lock_guard<std::mutex> lock(events_mutex);
    if (event_count >= QX_MAX_EVENTS) QX_FATAL("CUDA max_events exceeded");
    cudaEvent_t event = nullptr;
    CHECK_CUDA(cudaEventCreateWithFlags(&event, cudaEventDisableTiming));
    CHECK_CUDA(cudaEventRecord(event, source));
    CHECK_CUDA(cudaStreamWaitEvent(target, event, 0));
    events[event_count++] = event;
}

void reset_wait_stream_events() {
    std::lock_guard<std::mutex> lock(events_mutex);
    for (int i = 0; i < event_count; ++i) CHECK_CUDA(cudaEventDestroy(events[i]));
    event_count = 0;
}

cublasHandle_t blas_handle() {
    DeviceSlot &slot = slot_of_current_device();
    if (cublasHandle_t h = slot.blas.load()) return h;
    cudaStream_t stream = get_cuda_stream();
    std::lock_guard<std::mutex> lock(tables_mutex);
    if (cublasHandle_t h = slot.blas.load()) return h;
    cublasHandle_t handle = nullptr;
    CHECK_CUBLAS(cublasCreate(&handle));
    CHECK_CUBLAS(cublasSetStream(handle, stream));
    slot.blas.store(handle);
    return handle;
}

void cuda_random(float *x_gpu, std::size_t n) {
    DeviceSlot &slot = slot_of_current_device();
    curandGenerator_t generator = slot.generator.load();
    if (!generator) {
        std::lock_guard<std::mutex> lock(tables_mutex);
        generator = slot.generator.load();
        if (!generator) {
            if (curandCreateGenerator(&generator, CURAND_RNG_PSEUDO_DEFAULT) != CURAND_STATUS_SUCCESS)
                QX_FATAL("cuRAND generator creation failed");
            curandSetPseudoRandomGeneratorSeed(generator, static_cast<unsigned long long>(std::time(nullptr)));
            slot.generator.store(generator);
        }
    }
    if (curandGenerateUniform(generator, x_gpu, n) != CURAND_STATUS_SUCCESS) QX_FATAL("cuRAND generation failed");
    CHECK_CUDA(cudaPeekAtLastError());
}

// ---- Memory.

float *cuda_make_array(float *x, std::size_t n) {
    float *x_gpu = nullptr;
    std::size_t size = sizeof(float) * n;
    cudaError_t status = cudaMalloc(&x_gpu, size);
    if (status != cudaSuccess) std::fprintf(stderr, " Try to set subdivisions=64 in your cfg-file. \n");
    CHECK_CUDA(status);
    if (x) CHECK_CUDA(cudaMemcpyAsync(x_gpu, x, size, cudaMemcpyDefault, get_cuda_stream()));
    if (!x_gpu) QX_FATAL("Cuda malloc failed");
    return x_gpu;
}

int *cuda_make_int_array(std::size_t n) {
    int *x_gpu = nullptr;
    cudaError_t status = cudaMalloc(&x_gpu, sizeof(int) * n);
    if (status != cudaSuccess) std::fprintf(stderr, " Try to set subdivisions=64 in your cfg-file. \n");
    CHECK_CUDA(status);
    return x_gpu;
}

int *cuda_make_int_array_new_api(int *x, std::size_t n) {
    int *x_gpu = nullptr;
    std::size_t size = sizeof(int) * n;
    CHECK_CUDA(cudaMalloc(&x_gpu, size));
    if (x) CHECK_CUDA(cudaMemcpyAsync(x_gpu, x, size, cudaMemcpyHostToDevice, get_cuda_stream()));
    if (!x_gpu) QX_FATAL("Cuda malloc failed");
    return x_gpu;
}

void **cuda_make_array_pointers(void **x, std::size_t n) {
    void **x_gpu = nullptr;
    std::size_t size = sizeof(void *) * n;
    cudaError_t status = cudaMalloc(&x_gpu, size);
    if (status != cudaSuccess) std::fprintf(stderr, " Try to set subdivisions=64 in your cfg-file. \n");
    CHECK_CUDA(status);
    if (x) CHECK_CUDA(cudaMemcpyAsync(x_gpu, x, size, cudaMemcpyDefault, get_cuda_stream()));
    if (!x_gpu) QX_FATAL("Cuda malloc failed");
    return x_gpu;
}

float *cuda_make_array_pinned(float *x, std::size_t n) {
    float *x_cpu = nullptr;
    std::size_t size = sizeof(float) * n;
    cudaError_t status = cudaHostAlloc(&x_cpu, size, cudaHostAllocMapped);
    if (status != cudaSuccess) std::fprintf(stderr, " Can't allocate CUDA-pinned memory on CPU-RAM \n");
    CHECK_CUDA(status);
    if (x) CHECK_CUDA(cudaMemcpyAsync(x_cpu, x, size, cudaMemcpyDefault, get_cuda_stream()));
    if (!x_cpu) QX_FATAL("cudaHostAlloc failed");
    return x_cpu;
}

namespace {
char *allocate_pinned_block() {
    char *block = nullptr;
    cudaError_t status = cudaHostAlloc(&block, pinned_block_size, cudaHostAllocMapped);
    if (status != cudaSuccess) std::fprintf(stderr, " Can't pre-allocate CUDA-pinned buffer on CPU-RAM \n");
    CHECK_CUDA(status);
    if (!block) QX_FATAL("cudaHostAlloc failed");
    return block;
}
}  // namespace

void pre_allocate_pinned_memory(std::size_t size) {
    std::size_t count = size / pinned_block_size + (size % pinned_block_size ? 1 : 0);
    void *table = nullptr;
    {
        std::lock_guard<std::mutex> lock(pinned_mutex);
        table = pool.exists ? pool.blocks.data() : nullptr;
    }
    std::printf("pre_allocate... pinned_ptr = %p \n", table);
    std::lock_guard<std::mutex> lock(pinned_mutex);
    if (pool.exists) return;
    std::printf("pre_allocate: size = %zu MB, num_of_blocks = %zu, block_size = %zu MB \n", size / (1024 * 1024), count,
                static_cast<std::size_t>(1024));
    pool.blocks.clear();
    for (std::size_t k = 0; k < count; ++k) {
        pool.blocks.push_back(allocate_pinned_block());
        std::printf(" Allocated %zu pinned block \n", pinned_block_size);
    }
    pool.exists = true;
}

float *cuda_make_array_pinned_preallocated(float *x, std::size_t n) {
    std::lock_guard<std::mutex> lock(pinned_mutex);
    std::size_t bytes = sizeof(float) * n;
    std::size_t size = (bytes / 512 + 1) * 512;
    char *result = nullptr;
    if (pool.exists && pool.current < pool.blocks.size() && size < pinned_block_size / 2) {
        if (pool.fill + size > pinned_block_size) {
            std::printf("\n Pinned block_id = %zu, filled = %f %% \n", pool.current,
                        static_cast<double>(100.0f * static_cast<float>(pool.fill) / static_cast<float>(pinned_block_size)));
            ++pool.current;
            pool.fill = 0;
        }
        if (pool.fill + size < pinned_block_size && pool.current < pool.blocks.size()) {
            result = pool.blocks[pool.current] + pool.fill;
            pool.fill += size;
        }
    }
    if (!result) {
        if (size <= pinned_block_size / 2) {
            // A new block at the end of the table becomes the current one and counts as a block of the pool,
            // so that the next small requests are carved from it.
            std::printf("Try to allocate new pinned BLOCK, size = %zu MB \n", bytes / (1024 * 1024));
            pool.blocks.push_back(allocate_pinned_block());
            pool.exists = true;
            pool.current = pool.blocks.size() - 1;
            result = pool.blocks.back();
            pool.fill = size;
        } else {
            std::printf("Try to allocate new pinned memory, size = %zu MB \n", bytes / (1024 * 1024));
            cudaError_t status = cudaHostAlloc(&result, bytes, cudaHostAllocMapped);
            if (status != cudaSuccess)
                std::fprintf(stderr, " Can't allocate CUDA-pinned memory on CPU-RAM (pre-allocated memory is over too) \n");
            CHECK_CUDA(status);
            if (!result) QX_FATAL("cudaHostAlloc failed");
            pool.bypass.push_back(result);
        }
    }
    if (x) CHECK_CUDA(cudaMemcpyAsync(result, x, bytes, cudaMemcpyDefault, get_cuda_stream()));
    return reinterpret_cast<float *>(result);
}

void release_pinned_blocks() {
    std::lock_guard<std::mutex> lock(pinned_mutex);
    for (char *block : pool.blocks) cuda_free_host(block);
    for (void *array : pool.bypass) cuda_free_host(array);
    pool = PinnedPool{};
}

pinned_pool_state get_pinned_pool_state() {
    std::lock_guard<std::mutex> lock(pinned_mutex);
    return pinned_pool_state{pool.blocks.size(), pool.current, pool.fill, pool.bypass.size()};
}

void cuda_free(void *x_gpu) { CHECK_CUDA(cudaFree(x_gpu)); }

void cuda_free_host(void *x_cpu) { CHECK_CUDA(cudaFreeHost(x_cpu)); }

void cuda_push_array(float *x_gpu, const float *x, std::size_t n) {
    CHECK_CUDA(cudaMemcpyAsync(x_gpu, x, sizeof(float) * n, cudaMemcpyHostToDevice, get_cuda_stream()));
}

extern "C" void cuda_pull_array(float *x_gpu, float *x, size_t n) {
    cudaStream_t stream = get_cuda_stream();
    CHECK_CUDA(cudaMemcpyAsync(x, x_gpu, sizeof(float) * n, cudaMemcpyDeviceToHost, stream));
    CHECK_CUDA(cudaStreamSynchronize(stream));
}

extern "C" void cuda_pull_array_async(float *x_gpu, float *x, size_t n) {
    check_error(cudaMemcpyAsync(x, x_gpu, sizeof(float) * n, cudaMemcpyDefault, get_cuda_stream()));
}

float cuda_compare(float *x_gpu, const float *x, std::size_t n, const char *label) {
    std::vector<float> tmp(n);
    cuda_pull_array(x_gpu, tmp.data(), n);
    axpy_cpu(static_cast<int>(n), -1, x, 1, tmp.data(), 1);
    float sum = dot_cpu(static_cast<int>(n), tmp.data(), 1, tmp.data(), 1);
    std::printf("Error %s: %f\n", label, static_cast<double>(std::sqrt(sum / static_cast<float>(n))));
    return sum;
}
