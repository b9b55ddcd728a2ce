// The host back end's runtime: devices, errors, memory with a registry and limits, copies, streams, events,
// stream capture and graph replay.
#include "gpu/host/runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gpu/host/internal.h"
#include "gpu/host/testing.h"

namespace gpu_host {

// One recording in progress, shared by the stream that began it and the streams that joined it
// through cudaStreamWaitEvent. It lives from cudaStreamBeginCapture to cudaStreamEndCapture, or
// until reset_for_tests drops it.
struct Capture {
    // Owned by the capture until cudaStreamEndCapture either hands it to the caller or, for an
    // invalidated capture, deletes it.
    Graph *graph;
    cudaStreamCaptureMode mode;
    // Once true it stays true: later submissions are refused, and ending the capture gives an
    // error instead of a graph.
    bool invalidated;
    // Just this stream may end the capture; a stream that joined later is refused there as
    // unmatched.
    Stream *origin;
    std::thread::id thread;  // that began it
};
struct Stream {
    unsigned flags;
    int device;
    Capture *capture;  // the capture this stream takes part in, or null
};
struct Event {
    unsigned flags;
    // Ending a capture does not clear this pointer, so it must be looked up in State::captures
    // before it is followed.
    Capture *capture;  // set when recorded on a capturing stream
};
// The recorded work in the order it was issued. Replaying the nodes one after another keeps that
// order, so no dependencies between nodes are stored.
struct Graph {
    std::vector<std::function<void()>> nodes;
};
// Holds its own copy of a graph's nodes, which makes its lifetime independent of the graph it was
// made from.
struct GraphExec {
    std::vector<std::function<void()>> nodes;
};

namespace {

constexpr int max_devices = 16;
constexpr std::size_t default_device_memory = 8ull << 30;

// A registry entry; the base address is the key of State::allocations and so is not repeated here.
struct Allocation {
    std::size_t size;
    int device;            // -1 for pinned host memory
    std::uint64_t serial;  // unique per allocation, so that a later one at the same address is another
};

// A planned failure of one runtime call, queued by inject_error and used up in enter.
struct Injection {
    std::string call;
    cudaError_t error;
    // Matching calls still to let through: with 2, the next two calls pass this entry and the
    // third fails.
    int skip;
};

// Process-wide state. The mutex guards the other members, and also the capture pointers in streams
// and events and the contents of captures. It is not recursive, so a function that locks it must
// not be called with it held.
struct State {
    std::mutex m;
    // Ordered by base address, which lets find_allocation locate the block around an interior
    // pointer with one search.
    std::map<std::uintptr_t, Allocation> allocations;
    std::size_t device_in_use[max_devices] = {};
    std::size_t pinned_in_use = 0;
    std::size_t device_limit = default_device_memory;
    // All bits set means no practical limit on pinned memory.
    std::size_t pinned_limit = ~std::size_t{0};
    std::uint64_t last_serial = 0;
    int device_count = 1;
    bool insufficient_driver = false;
    int runtime_version = 11080;
    int driver_version = 12020;
    unsigned device_flags = 0;
    std::vector<Injection> injections;
    // The live handles. A handle from the caller is looked up in these sets before it is
    // dereferenced, so a destroyed or made-up one gives an error instead of a bad access.
    std::set<Stream *> streams;
    std::set<Event *> events;
    std::set<Capture *> captures;
    // One built-in stream per device, which stands behind the legacy and per-thread handles. It
    // has no initialiser of its own: the parentheses in new State() zero it, so its flags are 0
    // and its capture is null.
    Stream legacy[max_devices];
};

State &state() {
    static State *s = new State();  // outlives every static destructor that might still free device memory
    return *s;
}

// The first asynchronous fault of the process, 0 for none. It is atomic because enter and the
// error queries read it without the mutex.
std::atomic<int> sticky{0};
std::atomic<unsigned long long> call_count{0};
// Errors of synchronous calls are kept per OS thread, so one thread does not see or clear
// another's.
thread_local cudaError_t last_error = cudaSuccess;
thread_local int current_device = 0;

// Finds the allocation that holds p or ends at p, and stores its start in base. The first entry
// above p is found and the one before it is the candidate. For a block at 0x1000 of 0x100 bytes,
// 0x1100 still matches and 0x1101 does not; if another block starts at 0x1100, that one wins. The
// caller must hold the mutex, as for the other helpers that take a State.
const Allocation *find_allocation(State &s, std::uintptr_t p, std::uintptr_t *base) {
    auto it = s.allocations.upper_bound(p);
    if (it == s.allocations.begin()) return nullptr;
    --it;
    // Not >=, so that a pointer one past the end still finds its block; callers that need a real
    // byte check the end themselves.
    if (p > it->first + it->second.size) return nullptr;
    *base = it->first;
    return &it->second;
}

// p points at a byte of device or pinned memory (one past the end does not count: the next host buffer may
// start there).
bool inside(State &s, const void *p) {
    std::uintptr_t base = 0;
    const Allocation *a = find_allocation(s, reinterpret_cast<std::uintptr_t>(p), &base);
    return a && reinterpret_cast<std::uintptr_t>(p) < base + a->size;
}

// Pinned memory gives false here because its device is -1: the host may touch it, so it is valid
// as the host side of a copy.
bool is_device_only(State &s, const void *p) {
    std::uintptr_t base = 0;
    const Allocation *a = find_allocation(s, reinterpret_cast<std::uintptr_t>(p), &base);
    return a && a->device >= 0 && reinterpret_cast<std::uintptr_t>(p) < base + a->size;
}

// True when the whole range lies in one allocation, device or pinned. Bytes 100 to 163 of a
// 128-byte block fail, since 164 is past its end.
bool in_range(State &s, const void *p, std::size_t bytes) {
    if (!p) return false;
    std::uintptr_t base = 0;
    std::uintptr_t q = reinterpret_cast<std::uintptr_t>(p);
    const Allocation *a = find_allocation(s, q, &base);
    if (!a) return false;
    // An empty range is accepted even at the end pointer of a block, which find_allocation lets
    // through.
    if (bytes == 0) return true;
    // The second test rejects a length so large that the address wraps round, which would
    // otherwise pass the first one.
    return q + bytes <= base + a->size && q + bytes > q;
}

// The allocation a kernel's pointer argument belongs to when the launch is issued: the one it points into, else
// the one it ends (one past the end); serial 0 for none.
struct Owner {
    // Kept beside the serial so that still_owned can find the entry directly, even when the
    // argument points into the middle of the block.
    std::uintptr_t base;
    std::uint64_t serial;
};
Owner owner_of(State &s, const void *p) {
    std::uintptr_t base = 0;
    const Allocation *a = find_allocation(s, reinterpret_cast<std::uintptr_t>(p), &base);
    // Serials start at 1, because cudaMalloc and cudaHostAlloc increment before use, so 0 is free
    // to mean no owner.
    return a ? Owner{base, a->serial} : Owner{0, 0};
}

// The argument may still be used when the kernel runs: the allocation it belonged to is still there, or it points
// into live memory (a later allocation at that address). By address alone, an array freed before a graph replay
// that began where a live one ends would pass as that one's end pointer, and the kernel would write freed heap.
bool still_owned(State &s, const void *p, Owner owner) {
    // Matching the serial as well as the address tells a block that is still there from a new one
    // that malloc placed at the same base after a free.
    if (owner.serial != 0) {
        auto it = s.allocations.find(owner.base);
        if (it != s.allocations.end() && it->second.serial == owner.serial) return true;
    }
    // This fallback uses the strict test: an end pointer is accepted through its recorded owner,
    // not by address alone.
    return inside(s, p);
}

// An invalidated capture still counts until it is ended, since it stays in the set.
bool any_global_capture(State &s) {
    for (Capture *c : s.captures)
        if (c->mode == cudaStreamCaptureModeGlobal) return true;
    return false;
}

void invalidate_global_captures(State &s) {
    for (Capture *c : s.captures)
        if (c->mode == cudaStreamCaptureModeGlobal) c->invalidated = true;
}

// Calls that may synchronise with the device behind the captures' back (allocation, freeing, waiting for the
// whole device) are refused in a thread that captures (unless it chose the relaxed mode) and in every thread
// while any capture runs in the global mode; the captures that forbid them are invalidated.
cudaError_t refuse_unsafe_call(State &s) {
    // The loop does not stop at the first match, because each capture that forbids the call has to
    // be invalidated, not just one.
    bool refused = false;
    for (Capture *c : s.captures) {
        bool forbids = c->mode == cudaStreamCaptureModeGlobal ||
                       (c->mode == cudaStreamCaptureModeThreadLocal && c->thread == std::this_thread::get_id());
        if (forbids) c->invalidated = refused = true;
    }
    return refused ? record(cudaErrorStreamCaptureUnsupported) : cudaSuccess;
}

bool is_legacy(cudaStream_t stream) { return stream == nullptr || stream == cudaStreamLegacy; }

// The stream object behind a handle, or null for an unknown handle.
Stream *resolve(State &s, cudaStream_t stream) {
    // Depends on the calling thread's current device, so the same handle can mean different stream
    // objects in two threads.
    if (is_legacy(stream) || stream == cudaStreamPerThread) return &s.legacy[current_device];
    // The set compares pointer values, so looking up a stale handle does not read the memory
    // behind it.
    return s.streams.count(stream) ? stream : nullptr;
}

}  // namespace

// Used for broken assumptions of the back end itself, where no status could be returned; the flush
// gets the message out before abort ends the process.
[[noreturn]] void host_fatal(const char *message) {
    std::fprintf(stderr, "gpu_host: %s\n", message);
    std::fflush(stderr);
    std::abort();
}

// Passes the error through so that callers can return it in one expression. Success leaves an
// earlier error in place, to be picked up by cudaGetLastError. It touches thread-local data alone,
// so it may be called with or without the mutex.
cudaError_t record(cudaError_t error) {
    if (error != cudaSuccess) last_error = error;
    return error;
}

// The exchange succeeds only while the value is still 0, so the first fault is kept and later ones
// do not replace it.
void set_sticky(cudaError_t error) {
    int expected = 0;
    sticky.compare_exchange_strong(expected, error);
}

// The common gate at the start of most runtime calls: it counts the call, then lets an injected
// error, a missing driver or device, and a sticky fault refuse it, in that order. The name must
// equal the one given to inject_error. The mutex is released on return, so the caller can lock it
// again for its own work.
cudaError_t enter(const char *call) {
    call_count.fetch_add(1, std::memory_order_relaxed);
    State &s = state();
    {
        std::lock_guard<std::mutex> lock(s.m);
        for (auto it = s.injections.begin(); it != s.injections.end(); ++it) {
            if (it->call != call) continue;
            if (it->skip > 0) {
                --it->skip;
                // Only the first entry for a call is looked at. Two entries queued for one call
                // therefore act in turn: the second starts counting down after the first has fired
                // and been erased.
                break;
            }
            cudaError_t e = it->error;
            // Erasing makes the failure happen once. The iterator is invalid afterwards, which is
            // harmless as the function returns at once.
            s.injections.erase(it);
            return record(e);
        }
        if (s.insufficient_driver) return record(cudaErrorInsufficientDriver);
        if (s.device_count == 0) return record(cudaErrorNoDevice);
    }
    if (int e = sticky.load()) return record(static_cast<cudaError_t>(e));
    return cudaSuccess;
}

// Takes the mutex itself, unlike in_range, so it must be called without holding it.
bool device_range(const void *p, std::size_t bytes) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    return in_range(s, p, bytes);
}

// A length of 0 makes the end pointer of a block count as accessible; is_device_side below does
// not accept it.
bool is_device_accessible(const void *pointer) { return device_range(pointer, 0); }

bool is_device_side(const void *pointer) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    return inside(s, pointer);
}

// The check made when work runs rather than when it is issued, since a replayed graph may outlive
// its memory. A failure becomes the sticky error, as the call that issued the work has long
// returned its status.
bool fault_unless_device(const void *p, std::size_t bytes, const char *what) {
    if (device_range(p, bytes)) return true;
    std::fprintf(stderr, "gpu_host: %s at %p is no longer device memory when it runs\n", what, p);
    set_sticky(cudaErrorIllegalAddress);
    return false;
}

// A call that fails on a capturing stream leaves a gap in the recording, so the capture is spoiled
// as well. An unknown stream has nothing to invalidate and the given error is still the one
// reported.
cudaError_t fail_on_stream(cudaStream_t stream, cudaError_t error) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    Stream *st = resolve(s, stream);
    if (st && st->capture) st->capture->invalidated = true;
    return record(error);
}

// Either runs the work now, on the calling thread, or appends it to the graph of the stream's
// capture. Without a capture the work is complete when this returns, which is why the waiting
// calls have nothing to wait for.
cudaError_t submit(cudaStream_t stream, std::function<void()> work, bool legacy_allowed) {
    State &s = state();
    Capture *capture = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.m);
        Stream *st = resolve(s, stream);
        if (!st) return record(cudaErrorInvalidResourceHandle);
        // The legacy stream synchronises with every blocking stream, which a capture cannot express.
        if (is_legacy(stream) && !legacy_allowed && any_global_capture(s)) {
            invalidate_global_captures(s);
            return record(cudaErrorStreamCaptureImplicit);
        }
        capture = st->capture;
        if (capture) {
            // Refusing here keeps nodes from being added to a graph that cudaStreamEndCapture will
            // discard.
            if (capture->invalidated) return record(cudaErrorStreamCaptureInvalidated);
            capture->graph->nodes.push_back(std::move(work));
            return cudaSuccess;
        }
    }
    // Runs with the mutex released: the work itself locks it, in fault_unless_device and in the
    // stale argument check, and would deadlock otherwise.
    work();
    return cudaSuccess;
}

// Checks a kernel launch, notes who owns each pointer argument, and submits the run. There is no
// return value, so failures are found through cudaGetLastError.
void launch(const void *kernel, dim3 grid, dim3 block, std::size_t shared, cudaStream_t stream, const BodyRef &body,
            const void *const *pointers, std::size_t pointer_count) {
    if (enter("cudaLaunchKernel")) return;
    // Multiplied in 64 bits: 65536 x 65536 x 1 would come to 0 in 32 bits.
    unsigned long long threads = static_cast<unsigned long long>(block.x) * block.y * block.z;
    // The limits per axis and the limit on the product are both needed: 32 x 32 x 2 is within each
    // axis but makes 2048 threads, over the 1024 allowed. They must agree with what
    // cudaGetDeviceProperties reports.
    if (block.x == 0 || block.y == 0 || block.z == 0 || grid.x == 0 || grid.y == 0 || grid.z == 0 ||
        threads > 1024 || block.x > 1024 || block.y > 1024 || block.z > 64 || grid.x > 0x7fffffffu ||
        grid.y > 65535 || grid.z > 65535) {
        fail_on_stream(stream, cudaErrorInvalidConfiguration);
        return;
    }
    if (shared > 48 * 1024) {
        fail_on_stream(stream, cudaErrorInvalidValue);
        return;
    }
    // Owners are taken at issue time, while the caller's arrays should still exist; looking them
    // up at replay could find an unrelated later block. Null arguments are left out, so they are
    // never reported as stale.
    std::vector<std::pair<const void *, Owner>> args;
    {
        State &s = state();
        std::lock_guard<std::mutex> lock(s.m);
        for (std::size_t i = 0; i < pointer_count; ++i)
            if (pointers[i]) args.emplace_back(pointers[i], owner_of(s, pointers[i]));
    }
    // Everything is captured by value because a recorded launch runs after this function and its
    // arguments are gone.
    submit(stream, [kernel, grid, block, shared, body, args] {
        const void *stale = nullptr;
        {
            State &s = state();
            std::lock_guard<std::mutex> lock(s.m);
            for (const auto &[p, owner] : args)
                if (!still_owned(s, p, owner)) {
                    stale = p;
                    break;
                }
        }
        // Tested after the lock scope has closed, so neither the report nor the kernel runs with
        // the mutex held.
        if (stale) {
            // On a GPU the kernel would fault on the first access: an asynchronous, sticky error.
            std::fprintf(stderr, "gpu_host: kernel argument %p is not device memory\n", stale);
            set_sticky(cudaErrorIllegalAddress);
            return;
        }
        run_grid(kernel, grid, block, shared, *body);
    });
}

}  // namespace gpu_host

using namespace gpu_host;

// ---- Devices.

cudaError_t cudaGetDeviceCount(int *count) {
    // Argument checks placed before enter neither count the call nor use up an injected error. The
    // count is then set to 0 first, so a refused call still leaves a defined value.
    if (!count) return record(cudaErrorInvalidValue);
    *count = 0;
    if (cudaError_t e = enter("cudaGetDeviceCount")) return e;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    *count = s.device_count;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    if (cudaError_t e = enter("cudaSetDevice")) return e;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    if (device < 0 || device >= s.device_count) return record(cudaErrorInvalidDevice);
    // Thread-local: other threads keep their own device, and new threads start on device 0.
    current_device = device;
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int *device) {
    if (!device) return record(cudaErrorInvalidValue);
    if (cudaError_t e = enter("cudaGetDevice")) return e;
    *device = current_device;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp *prop, int device) {
    if (!prop) return record(cudaErrorInvalidValue);
    if (cudaError_t e = enter("cudaGetDeviceProperties")) return e;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    if (device < 0 || device >= s.device_count) return record(cudaErrorInvalidDevice);
    // Fields not set below read as 0 rather than as whatever the caller's struct held.
    std::memset(prop, 0, sizeof *prop);
    std::snprintf(prop->name, sizeof prop->name, "Quillax host device %d", device);
    // Follows set_device_memory_limit, so a test that lowers the limit also sees a smaller device.
    prop->totalGlobalMem = s.device_limit;
    prop->sharedMemPerBlock = 48 * 1024;
    prop->regsPerBlock = 65536;
    prop->warpSize = 32;
    // This and the shared memory, block and grid limits repeat the numbers that launch enforces;
    // change both together.
    prop->maxThreadsPerBlock = 1024;
    prop->maxThreadsDim[0] = 1024;
    prop->maxThreadsDim[1] = 1024;
    prop->maxThreadsDim[2] = 64;
    prop->maxGridSize[0] = 0x7fffffff;
    prop->maxGridSize[1] = 65535;
    prop->maxGridSize[2] = 65535;
    prop->clockRate = 1000000;
    prop->major = 8;
    prop->minor = 6;
    // hardware_concurrency may return 0 when the number is unknown, hence the lower bound of 1.
    prop->multiProcessorCount = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    prop->canMapHostMemory = 1;
    prop->concurrentKernels = 1;
    prop->pciBusID = device + 1;
    prop->unifiedAddressing = 1;
    prop->memoryBusWidth = 256;
    prop->l2CacheSize = 4 << 20;
    prop->maxThreadsPerMultiProcessor = 1536;
    return cudaSuccess;
}

cudaError_t cudaSetDeviceFlags(unsigned int flags) {
    if (cudaError_t e = enter("cudaSetDeviceFlags")) return e;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    // One value for the whole process, not one per device; it is stored and returned but changes
    // nothing else here.
    s.device_flags = flags;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceFlags(unsigned int *flags) {
    if (!flags) return record(cudaErrorInvalidValue);
    if (cudaError_t e = enter("cudaGetDeviceFlags")) return e;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    *flags = s.device_flags;
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
    if (cudaError_t e = enter("cudaDeviceSynchronize")) return e;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    // Work has already run when it was issued, so there is nothing to wait for and just the
    // capture rules remain to be checked.
    return refuse_unsafe_call(s);
}

// Does not go through enter, which would return the sticky error and so refuse the very call that
// clears it.
cudaError_t cudaDeviceReset() {
    call_count.fetch_add(1, std::memory_order_relaxed);
    // Clears a sticky error; allocations, streams and events of the process are kept.
    sticky.store(0);
    // Clears the calling thread's error alone; other threads keep theirs until they read it.
    last_error = cudaSuccess;
    return cudaSuccess;
}

namespace {
// The two version queries: counted, never refused, a null out-pointer is the only error.
template <typename Read>
cudaError_t read_version(int *version, Read read) {
    // Counted directly instead of through enter, so the versions can still be read with no device,
    // an insufficient driver or a sticky fault.
    call_count.fetch_add(1, std::memory_order_relaxed);
    if (!version) return record(cudaErrorInvalidValue);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    *version = read(s);
    return cudaSuccess;
}
}  // namespace

cudaError_t cudaRuntimeGetVersion(int *version) {
    return read_version(version, [](const State &s) { return s.runtime_version; });
}

cudaError_t cudaDriverGetVersion(int *version) {
    // The configured version is not overwritten: it is reported again once the insufficient-driver
    // setting is turned off.
    return read_version(version, [](const State &s) { return s.insufficient_driver ? 0 : s.driver_version; });
}

// Free memory is the limit less what the current device has in use. If the limit was lowered below
// that, for example to 100 with 150 in use, the minimum makes the result 0 instead of letting the
// subtraction wrap.
cudaError_t cudaMemGetInfo(std::size_t *free_bytes, std::size_t *total_bytes) {
    if (!free_bytes || !total_bytes) return record(cudaErrorInvalidValue);
    if (cudaError_t e = enter("cudaMemGetInfo")) return e;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    *total_bytes = s.device_limit;
    *free_bytes = s.device_limit - std::min(s.device_limit, s.device_in_use[current_device]);
    return cudaSuccess;
}

// ---- Errors.

cudaError_t cudaGetLastError() {
    // The thread's own error is cleared even when a sticky one is returned in its place. The
    // sticky error itself survives and comes back on each call until cudaDeviceReset or a test
    // reset.
    cudaError_t e = last_error;
    last_error = cudaSuccess;
    if (int st = sticky.load()) return static_cast<cudaError_t>(st);
    return e;
}

cudaError_t cudaPeekAtLastError() {
    if (int st = sticky.load()) return static_cast<cudaError_t>(st);
    return last_error;
}

const char *cudaGetErrorName(cudaError_t error) {
    // Values that are not listed leave the switch and reach the final return, so the result is
    // never null. The strings are literals, and callers must not free them.
    switch (error) {
        case cudaSuccess: return "cudaSuccess";
        case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
        case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
        case cudaErrorInitializationError: return "cudaErrorInitializationError";
        case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
        case cudaErrorInvalidHostPointer: return "cudaErrorInvalidHostPointer";
        case cudaErrorInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
        case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
        case cudaErrorInsufficientDriver: return "cudaErrorInsufficientDriver";
        case cudaErrorNoDevice: return "cudaErrorNoDevice";
        case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
        case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
        case cudaErrorIllegalState: return "cudaErrorIllegalState";
        case cudaErrorNotReady: return "cudaErrorNotReady";
        case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
        case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
        case cudaErrorStreamCaptureUnsupported: return "cudaErrorStreamCaptureUnsupported";
        case cudaErrorStreamCaptureInvalidated: return "cudaErrorStreamCaptureInvalidated";
        case cudaErrorStreamCaptureUnmatched: return "cudaErrorStreamCaptureUnmatched";
        case cudaErrorStreamCaptureImplicit: return "cudaErrorStreamCaptureImplicit";
        case cudaErrorUnknown: return "cudaErrorUnknown";
    }
    return "unrecognized error code";
}

const char *cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInitializationError: return "initialization error";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInvalidHostPointer: return "invalid host pointer";
        case cudaErrorInvalidDevicePointer: return "invalid device pointer";
        case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
        case cudaErrorInsufficientDriver: return "CUDA driver version is insufficient for CUDA runtime version";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
        case cudaErrorIllegalState: return "the operation cannot be performed in the present state";
        case cudaErrorNotReady: return "device not ready";
        case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
        case cudaErrorLaunchFailure: return "unspecified launch failure";
        case cudaErrorStreamCaptureUnsupported: return "operation not permitted when stream is capturing";
        case cudaErrorStreamCaptureInvalidated: return "operation failed due to a previous error during capture";
        case cudaErrorStreamCaptureUnmatched: return "capture was not initiated in this stream";
        case cudaErrorStreamCaptureImplicit:
            return "operation would make the legacy stream depend on a capturing blocking stream";
        case cudaErrorUnknown: return "unknown error";
    }
    return "unrecognized error code";
}

// ---- Memory.

cudaError_t cudaMalloc(void **ptr, std::size_t size) {
    if (!ptr) return record(cudaErrorInvalidValue);
    *ptr = nullptr;
    if (cudaError_t e = enter("cudaMalloc")) return e;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    // Comes before the size test, so even an empty allocation invalidates the captures that forbid
    // it.
    if (cudaError_t e = refuse_unsafe_call(s)) return e;
    if (size == 0) return cudaSuccess;
    std::size_t &used = s.device_in_use[current_device];
    // Compared against what is left rather than by adding, so a huge size cannot overflow. With a
    // limit of 8 GiB and 6 GiB used, 3 GiB exceeds the remaining 2 GiB and is refused.
    if (size > s.device_limit - std::min(s.device_limit, used)) return record(cudaErrorMemoryAllocation);
    void *p = std::malloc(size);
    if (!p) return record(cudaErrorMemoryAllocation);
    // Device memory starts with no defined contents: a pattern (NaN floats, -1 ints) makes reads of it show.
    std::memset(p, 0xff, size);
    // A new serial each time lets still_owned tell this block from an earlier one at the same
    // address.
    s.allocations[reinterpret_cast<std::uintptr_t>(p)] = Allocation{size, current_device, ++s.last_serial};
    // The reference still names the counter of the device that was current at the top of the call.
    used += size;
    *ptr = p;
    return cudaSuccess;
}

namespace {
// Shared by cudaFree and cudaFreeHost. The pointer must be the exact start of a block of the
// matching kind; an interior pointer, a second free or the other kind's pointer gives an error and
// frees nothing. Null succeeds, but only after the capture rules have been applied.
cudaError_t release(void *ptr, bool pinned) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    if (cudaError_t e = refuse_unsafe_call(s)) return e;
    if (!ptr) return cudaSuccess;
    auto it = s.allocations.find(reinterpret_cast<std::uintptr_t>(ptr));
    if (it == s.allocations.end() || (it->second.device < 0) != pinned)
        return record(pinned ? cudaErrorInvalidValue : cudaErrorInvalidDevicePointer);
    // A device block is credited to the device stored with it, as the thread may have switched
    // devices since allocating.
    if (pinned)
        s.pinned_in_use -= it->second.size;
    else
        s.device_in_use[it->second.device] -= it->second.size;
    // Removed before the heap block is freed, both under the lock, so that another thread cannot
    // be given the same address while the old entry is still registered.
    s.allocations.erase(it);
    std::free(ptr);
    return cudaSuccess;
}
}  // namespace

cudaError_t cudaFree(void *ptr) {
    if (cudaError_t e = enter("cudaFree")) return e;
    return release(ptr, false);
}

cudaError_t cudaHostAlloc(void **ptr, std::size_t size, unsigned int flags) {
    if (!ptr) return record(cudaErrorInvalidValue);
    *ptr = nullptr;
    if (cudaError_t e = enter("cudaHostAlloc")) return e;
    // Accepts any mix of the three lowest flag bits and refuses others; 0x8, for example, is
    // invalid. The flags have no further effect here.
    if (flags & ~0x7u) return record(cudaErrorInvalidValue);
    if (size == 0) return cudaSuccess;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    if (size > s.pinned_limit - std::min(s.pinned_limit, s.pinned_in_use)) return record(cudaErrorMemoryAllocation);
    // Pinned blocks can be large and mostly unused: the memory is neither filled nor touched here.
    void *p = std::malloc(size);
    if (!p) return record(cudaErrorMemoryAllocation);
    // The -1 marks the block as pinned, so release credits it to the pinned total and copies may
    // treat it as either host or device memory.
    s.allocations[reinterpret_cast<std::uintptr_t>(p)] = Allocation{size, -1, ++s.last_serial};
    s.pinned_in_use += size;
    *ptr = p;
    return cudaSuccess;
}

cudaError_t cudaMallocHost(void **ptr, std::size_t size) { return cudaHostAlloc(ptr, size, cudaHostAllocDefault); }

cudaError_t cudaFreeHost(void *ptr) {
    if (cudaError_t e = enter("cudaFreeHost")) return e;
    return release(ptr, true);
}

cudaError_t cudaHostGetDevicePointer(void **device_ptr, void *host_ptr, unsigned int flags) {
    if (!device_ptr || flags != 0) return record(cudaErrorInvalidValue);
    *device_ptr = nullptr;
    if (cudaError_t e = enter("cudaHostGetDevicePointer")) return e;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    std::uintptr_t base = 0;
    const Allocation *a = find_allocation(s, reinterpret_cast<std::uintptr_t>(host_ptr), &base);
    // The call to inside is needed as well, because find_allocation also accepts the end pointer.
    // An address in the middle of a pinned block is fine and maps to itself.
    if (!a || a->device >= 0 || !inside(s, host_ptr)) return record(cudaErrorInvalidValue);
    *device_ptr = host_ptr;  // unified addressing: the mapped address is the host address
    return cudaSuccess;
}

namespace {
// Checks both ends of a copy against its kind: device sides must lie inside device or pinned memory, host
// sides must not be device memory.
cudaError_t check_copy(void *dst, const void *src, std::size_t count, cudaMemcpyKind kind) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    bool dst_device = false, src_device = false;
    switch (kind) {
        case cudaMemcpyHostToHost: break;
        case cudaMemcpyHostToDevice: dst_device = true; break;
        case cudaMemcpyDeviceToHost: src_device = true; break;
        case cudaMemcpyDeviceToDevice: dst_device = src_device = true; break;
        // The direction is worked out from the registry: a side inside device or pinned memory
        // gets the range check, any other is taken as host memory.
        case cudaMemcpyDefault:
            dst_device = inside(s, dst);
            src_device = inside(s, src);
            break;
        default: return record(cudaErrorInvalidMemcpyDirection);
    }
    // After the switch, so an invalid direction is reported in preference to a null pointer.
    if (!dst || !src) return record(cudaErrorInvalidValue);
    // A device side must fit in its allocation for the full length. For a host side the length
    // cannot be checked, as ordinary host buffers are not registered; it merely must not be device
    // memory.
    if (dst_device ? !in_range(s, dst, count) : is_device_only(s, dst)) return record(cudaErrorInvalidValue);
    if (src_device ? !in_range(s, src, count) : is_device_only(s, src)) return record(cudaErrorInvalidValue);
    return cudaSuccess;
}
}  // namespace

cudaError_t cudaMemcpy(void *dst, const void *src, std::size_t count, cudaMemcpyKind kind) {
    if (cudaError_t e = enter("cudaMemcpy")) return e;
    // An empty copy succeeds before the pointers, the direction or the stream are looked at.
    if (count == 0) return cudaSuccess;
    if (cudaError_t e = check_copy(dst, src, count, kind)) return e;
    // Goes to the legacy stream, and memmove allows the two ranges to overlap.
    return submit(nullptr, [=] { std::memmove(dst, src, count); });
}

cudaError_t cudaMemcpyAsync(void *dst, const void *src, std::size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
    if (cudaError_t e = enter("cudaMemcpyAsync")) return e;
    if (count == 0) return cudaSuccess;
    // Unlike in cudaMemcpy, a bad argument also invalidates the capture of the stream that was
    // named.
    if (cudaError_t e = check_copy(dst, src, count, kind)) return fail_on_stream(stream, e);
    {
        // A copy from or to pageable host memory is staged by the host at issue time: a capture cannot
        // record it (captured copies go through pinned memory).
        State &s = state();
        std::lock_guard<std::mutex> lock(s.m);
        Stream *st = resolve(s, stream);
        // An unknown stream is left alone here because submit reports it.
        if (st && st->capture && (!inside(s, dst) || !inside(s, src))) {
            st->capture->invalidated = true;
            return record(cudaErrorStreamCaptureUnsupported);
        }
    }
    // Done after the scope above has released the mutex, which device_range takes itself. The
    // answers are stored with the work, so a replay checks again just those sides that were
    // registered memory at issue time.
    bool dst_device = device_range(dst, count), src_device = device_range(src, count);
    return submit(stream, [=] {
        // A replayed graph may run after the memory it recorded was freed.
        if (dst_device && !fault_unless_device(dst, count, "a copy's destination")) return;
        if (src_device && !fault_unless_device(src, count, "a copy's source")) return;
        std::memmove(dst, src, count);
    });
}

cudaError_t cudaMemset(void *ptr, int value, std::size_t count) {
    return cudaMemsetAsync(ptr, value, count, nullptr);
}

cudaError_t cudaMemsetAsync(void *ptr, int value, std::size_t count, cudaStream_t stream) {
    // Both memset calls are counted and matched for injection as cudaMemset, since cudaMemset
    // forwards here with the null stream.
    if (cudaError_t e = enter("cudaMemset")) return e;
    if (count == 0) return cudaSuccess;
    // Registered pinned memory passes as well as device memory; ordinary host memory does not.
    if (!device_range(ptr, count)) return fail_on_stream(stream, cudaErrorInvalidValue);
    return submit(stream, [=] {
        if (fault_unless_device(ptr, count, "a memset's array")) std::memset(ptr, value, count);
    });
}

// ---- Streams and events.

cudaError_t cudaStreamCreate(cudaStream_t *stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamCreateWithFlags(cudaStream_t *stream, unsigned int flags) {
    if (!stream || flags > cudaStreamNonBlocking) return record(cudaErrorInvalidValue);
    // The name follows the flags, not the function called: an injection for
    // cudaStreamCreateWithFlags acts on nonzero flags alone.
    if (cudaError_t e = enter(flags ? "cudaStreamCreateWithFlags" : "cudaStreamCreate")) return e;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    // Tied to the device current at creation, and not yet part of a capture.
    Stream *st = new Stream{flags, current_device, nullptr};
    s.streams.insert(st);
    *stream = st;
    return cudaSuccess;
}

cudaError_t cudaStreamGetFlags(cudaStream_t stream, unsigned int *flags) {
    if (!flags) return record(cudaErrorInvalidValue);
    if (cudaError_t e = enter("cudaStreamGetFlags")) return e;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    Stream *st = resolve(s, stream);
    if (!st) return record(cudaErrorInvalidResourceHandle);
    *flags = st->flags;
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    if (cudaError_t e = enter("cudaStreamDestroy")) return e;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    // Checked before the handle is dereferenced. The legacy and per-thread handles are not in the
    // set, so they cannot be destroyed.
    if (!s.streams.count(stream)) return record(cudaErrorInvalidResourceHandle);
    // The capture may still use this stream as its origin, so it has to be ended first.
    if (stream->capture) return record(cudaErrorStreamCaptureUnsupported);
    s.streams.erase(stream);
    delete stream;
    return cudaSuccess;
}

namespace {
// Waiting for a stream that captures cannot work: the capture is invalidated.
cudaError_t wait_for(cudaStream_t stream, const char *call) {
    if (cudaError_t e = enter(call)) return e;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    Stream *st = resolve(s, stream);
    if (!st) return record(cudaErrorInvalidResourceHandle);
    // A recorded stream's work has not run, so waiting could not give the caller the results it
    // expects.
    if (st->capture) {
        st->capture->invalidated = true;
        return record(cudaErrorStreamCaptureUnsupported);
    }
    if (is_legacy(stream) && any_global_capture(s)) {
        invalidate_global_captures(s);
        return record(cudaErrorStreamCaptureImplicit);
    }
    return cudaSuccess;
}
}  // namespace

cudaError_t cudaStreamSynchronize(cudaStream_t stream) { return wait_for(stream, "cudaStreamSynchronize"); }
// Gives the same answer as waiting: submitted work has finished by the time submit returns, so
// cudaErrorNotReady does not arise.
cudaError_t cudaStreamQuery(cudaStream_t stream) { return wait_for(stream, "cudaStreamQuery"); }

// Mainly matters for capture, where it is how a second stream joins a recording. The event must
// have been recorded on a capturing stream and that capture must still be running; a stream
// already in a capture stays in its own.
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
    if (cudaError_t e = enter("cudaStreamWaitEvent")) return e;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    Stream *st = resolve(s, stream);
    if (flags != 0) return record(cudaErrorInvalidValue);
    if (!st || !s.events.count(event)) return record(cudaErrorInvalidResourceHandle);
    // Work runs when issued, so the wait is already satisfied; a wait on an event of a capture makes the
    // waiting stream join that capture.
    if (event->capture && s.captures.count(event->capture) && !st->capture) {
        if (is_legacy(stream)) return record(cudaErrorStreamCaptureImplicit);
        // From here on the stream's work goes into the same graph, until the origin stream ends
        // the capture.
        st->capture = event->capture;
    }
    return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t *event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t *event, unsigned int flags) {
    if (!event || flags > 0x7u) return record(cudaErrorInvalidValue);
    // Both ways of creating an event use this one name for counting and injection.
    if (cudaError_t e = enter("cudaEventCreate")) return e;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    Event *ev = new Event{flags, nullptr};
    s.events.insert(ev);
    *event = ev;
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    if (cudaError_t e = enter("cudaEventRecord")) return e;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    Stream *st = resolve(s, stream);
    if (!st || !s.events.count(event)) return record(cudaErrorInvalidResourceHandle);
    if (is_legacy(stream) && any_global_capture(s)) {
        invalidate_global_captures(s);
        return record(cudaErrorStreamCaptureImplicit);
    }
    // Recording again replaces the earlier link: on a stream that does not capture, the event
    // becomes an ordinary one.
    event->capture = st->capture;
    return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    if (cudaError_t e = enter("cudaEventSynchronize")) return e;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    if (!s.events.count(event)) return record(cudaErrorInvalidResourceHandle);
    // Refused while the event's capture is running; once that has ended, the old pointer is no
    // longer in the set and the call succeeds.
    if (event->capture && s.captures.count(event->capture)) return record(cudaErrorStreamCaptureUnsupported);
    return cudaSuccess;
}

// Counts as cudaEventSynchronize, so an injection has to use that name to make a query fail.
cudaError_t cudaEventQuery(cudaEvent_t event) { return cudaEventSynchronize(event); }

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    if (cudaError_t e = enter("cudaEventDestroy")) return e;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    // Erasing first makes a second destroy of the same handle find nothing and return an error
    // instead of deleting twice.
    if (!s.events.erase(event)) return record(cudaErrorInvalidResourceHandle);
    delete event;
    return cudaSuccess;
}

// ---- Capture and graphs.

cudaError_t cudaStreamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode) {
    if (cudaError_t e = enter("cudaStreamBeginCapture")) return e;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    if (is_legacy(stream) || stream == cudaStreamPerThread) return record(cudaErrorStreamCaptureUnsupported);
    Stream *st = resolve(s, stream);
    if (!st) return record(cudaErrorInvalidResourceHandle);
    // A stream takes part in one capture at a time, whether it began it or joined it.
    if (st->capture) return record(cudaErrorIllegalState);
    if (mode != cudaStreamCaptureModeGlobal && mode != cudaStreamCaptureModeThreadLocal &&
        mode != cudaStreamCaptureModeRelaxed)
        return record(cudaErrorInvalidValue);
    // The thread is stored for the thread-local mode, where refuse_unsafe_call refuses calls made
    // by this thread and lets those of others through.
    Capture *c = new Capture{new Graph{}, mode, false, st, std::this_thread::get_id()};
    s.captures.insert(c);
    st->capture = c;
    return cudaSuccess;
}

cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t *graph) {
    // Counted without enter, so a sticky fault or a missing device does not keep an open capture
    // from being closed.
    call_count.fetch_add(1, std::memory_order_relaxed);
    if (!graph) return record(cudaErrorInvalidValue);
    *graph = nullptr;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    Stream *st = resolve(s, stream);
    if (!st) return record(cudaErrorInvalidResourceHandle);
    Capture *c = st->capture;
    if (!c || c->origin != st) return record(cudaErrorStreamCaptureUnmatched);
    // Streams that joined must let go too, or they would keep a pointer to the capture deleted
    // below.
    for (Stream *other : s.streams)
        if (other->capture == c) other->capture = nullptr;
    s.captures.erase(c);
    // Copied out because the capture is deleted before the return needs it.
    bool invalidated = c->invalidated;
    // On success the caller owns the graph and gives it back with cudaGraphDestroy; after an error
    // the out-pointer stays null.
    if (invalidated)
        delete c->graph;
    else
        *graph = c->graph;
    delete c;
    return invalidated ? record(cudaErrorStreamCaptureInvalidated) : cudaSuccess;
}

cudaError_t cudaStreamIsCapturing(cudaStream_t stream, cudaStreamCaptureStatus *status) {
    if (!status) return record(cudaErrorInvalidValue);
    if (cudaError_t e = enter("cudaStreamIsCapturing")) return e;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    Stream *st = resolve(s, stream);
    if (!st) return record(cudaErrorInvalidResourceHandle);
    // Reports the conflict without invalidating the global captures, unlike wait_for and
    // cudaEventRecord: a query changes nothing.
    if (is_legacy(stream) && any_global_capture(s)) return record(cudaErrorStreamCaptureImplicit);
    *status = !st->capture ? cudaStreamCaptureStatusNone
                           : (st->capture->invalidated ? cudaStreamCaptureStatusInvalidated
                                                       : cudaStreamCaptureStatusActive);
    return cudaSuccess;
}

// The nodes are copied, so the graph may be destroyed, or instantiated again, without affecting
// this executable.
cudaError_t cudaGraphInstantiate(cudaGraphExec_t *exec, cudaGraph_t graph, unsigned long long flags) {
    if (!exec || !graph || flags != 0) return record(cudaErrorInvalidValue);
    if (cudaError_t e = enter("cudaGraphInstantiate")) return e;
    *exec = new GraphExec{graph->nodes};
    return cudaSuccess;
}

cudaError_t cudaGraphLaunch(cudaGraphExec_t exec, cudaStream_t stream) {
    if (!exec) return record(cudaErrorInvalidValue);
    if (cudaError_t e = enter("cudaGraphLaunch")) return e;
    // The whole replay is one piece of work. On a capturing stream it becomes a single node that
    // refers to the executable by pointer, which must then live as long as that node may run.
    return submit(stream, [exec] {
        // After a fault the device runs nothing more, the rest of the graph included.
        for (const auto &node : exec->nodes) {
            // Tested before each node, so a node that finds its memory gone stops the ones after
            // it.
            if (sticky.load()) return;
            node();
        }
    });
}

cudaError_t cudaGraphExecDestroy(cudaGraphExec_t exec) {
    call_count.fetch_add(1, std::memory_order_relaxed);
    // Deleting null does nothing, so a null handle succeeds; the same holds for cudaGraphDestroy.
    delete exec;
    return cudaSuccess;
}

cudaError_t cudaGraphDestroy(cudaGraph_t graph) {
    call_count.fetch_add(1, std::memory_order_relaxed);
    delete graph;
    return cudaSuccess;
}

// ---- Test controls.

namespace gpu_host {

// Puts settings, injections, captures and errors back between tests. Allocations, streams, events
// and the call counter stay as they are, so handles held by a test remain valid.
void reset_for_tests() {
    State &s = state();
    {
        std::lock_guard<std::mutex> lock(s.m);
        // These values repeat the initialisers in State; a changed default has to be changed in
        // both places.
        s.device_count = 1;
        s.insufficient_driver = false;
        s.runtime_version = 11080;
        s.driver_version = 12020;
        s.device_limit = default_device_memory;
        s.pinned_limit = ~std::size_t{0};
        s.injections.clear();
        // Streams are detached before their capture is deleted, and the unfinished graph goes with
        // it, as nobody else owns it yet.
        for (Capture *c : s.captures) {
            for (Stream *other : s.streams)
                if (other->capture == c) other->capture = nullptr;
            delete c->graph;
            delete c;
        }
        s.captures.clear();
    }
    sticky.store(0);
    // This and the next line reach the calling thread alone, as both variables are thread-local.
    last_error = cudaSuccess;
    current_device = 0;
    fail_context_query(false);
    clear_status_injections();
    reset_checks();
}

// The counter is not reset, so a test should compare the values before and after the calls it
// watches.
unsigned long long runtime_calls() { return call_count.load(); }

void set_device_count(int count) {
    // The upper bound is the size of the per-device arrays in State. A count of 0 is allowed and
    // makes enter answer cudaErrorNoDevice.
    if (count < 0 || count > max_devices) host_fatal("device count out of range");
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    s.device_count = count;
}

void set_insufficient_driver(bool insufficient) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    s.insufficient_driver = insufficient;
}

void set_versions(int runtime_version, int driver_version) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    s.runtime_version = runtime_version;
    s.driver_version = driver_version;
}

void set_device_memory_limit(std::size_t bytes) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    // May be set below what is already in use: existing blocks stay, and new allocations fail
    // until enough has been freed.
    s.device_limit = bytes;
}

void set_pinned_memory_limit(std::size_t bytes) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    s.pinned_limit = bytes;
}

std::size_t device_memory_in_use(int device) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    // The sum of the sizes asked for, without any overhead of the heap.
    return s.device_in_use[device];
}

std::size_t pinned_memory_in_use() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    return s.pinned_in_use;
}

// Queues a failure that happens once; with skip 0 the next matching call fails. The name must be
// the string that call passes to enter, which for some functions is a sibling's name, such as
// cudaMemset for cudaMemsetAsync.
void inject_error(const char *call, cudaError_t error, int skip) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.m);
    s.injections.push_back(Injection{call, error, skip});
}

}  // namespace gpu_host
